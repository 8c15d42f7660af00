/*
 * Holds the audio mixer state: monitor, tone, and a mute flag and MUX source for each audio
 * system. Each setter stores the value in the device's atomic fields, programs the board's
 * audio-control or source-select register, saves the value as a REG_DWORD under the driver key,
 * and raises the control-change event on every filter. ApplySetting keeps that order for all
 * setters. Its loading flag lets LoadAndCommitAudioProperties reprogram the board from the
 * registry without writing the values back. Monitor and tone exclude each other: turning one on
 * turns the other off.
 */
#include "windriver/audio_mixer.h"

#include <cstring>

#include "devlib/Registers.h"
#include "nt/zwreg.h"
#include "windriver/registers.h"

namespace {

constexpr ULONG kToneBit = 0x2;
constexpr ULONG kMonitorBit = 0x8;
// Mute bits start at 0x10 and shift by the system number, so system 2 uses 0x40; they stay clear
// of tone 0x2 and monitor 0x8.
constexpr ULONG MuteBit(ULONG audio_system) { return 0x10u << audio_system; }
constexpr ULONG kDefaultMux = 1;

// A registry value name as a counted wide string (the names are short ASCII).
struct ValueName {
  // Copies at most 63 characters, then terminates the string. string points into chars, so a
  // ValueName must not be copied or moved while string is in use.
  explicit ValueName(const char* name) {
    size_t n = 0;
    for (; name[n] && n + 1 < sizeof(chars) / sizeof(chars[0]); ++n) chars[n] = static_cast<WCHAR>(name[n]);
    chars[n] = 0;
    RtlInitUnicodeString(&string, chars);
  }
  WCHAR chars[64];
  UNICODE_STRING string;
};

// "AudioMuteState%ld" and "AudioMuxSetting%ld" for an audio system.
struct SystemValueName {
  // For example, stem "AudioMuteState" with system 2 gives "AudioMuteState2". Callers hand text
  // from a temporary to ApplySetting, and that temporary lives until the end of the call's full
  // expression.
  SystemValueName(const char* stem, ULONG audio_system) {
    RtlStringCbPrintfA(text, sizeof(text), "%s%ld", stem, static_cast<LONG>(audio_system));
  }
  char text[32];
};

PDEVICE_OBJECT PhysicalDevice(COrx2Device* device) {
  return device->ks_device ? device->ks_device->PhysicalDeviceObject : nullptr;
}

// Sets `bits` when on, clears them when off, through the interrupt-register update.
void ProgramAudControl(COrx2Device* device, ULONG bits, bool on) {
  WriteInterruptRegister(device, RegisterAddress(device, RegAudControl), on ? bits : 0, on ? 0xFFFFFFFF : ~bits);
}

// The steps every setter takes: an unchanged value is left alone unless loading; the value is stored,
// `program` brings the board to it, and unless loading it is remembered; then the listeners are told.
template <class Program>
void ApplySetting(COrx2Device* device, std::atomic<ULONG>* stored, ULONG value, bool notify, bool loading,
                  const char* registry_name, Program program) {
  // With loading set, even an unchanged value is stored and reprogrammed, so after a load the
  // board matches the stored state.
  if (value == *stored && !loading) return;
  *stored = value;
  program();
  if (!loading) WriteAudioRegistryValue(device, registry_name, value);
  if (notify) NotifyAudioControlChange(device);
}

}  // namespace

ULONG ReadAudioRegistryValue(COrx2Device* device, const char* name, ULONG fallback) {
  PDEVICE_OBJECT pdo = PhysicalDevice(device);
  if (!pdo) return fallback;
  HANDLE key = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_QUERY_VALUE, &key))) return fallback;
  ValueName value_name(name);
  // Holds the header and exactly one ULONG. A longer value makes the query fail and the fallback
  // is returned, as it is for a missing value or anything other than a 4-byte REG_DWORD.
  alignas(ULONG) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  ULONG length = 0;
  NTSTATUS status =
      ZwQueryValueKey(key, &value_name.string, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
  // The key is closed before the result is checked, so every path that opened it also releases it.
  ZwClose(key);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  if (!NT_SUCCESS(status) || info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) return fallback;
  ULONG value;
  memcpy(&value, info->Data, sizeof(value));
  return value;
}

bool WriteAudioRegistryValue(COrx2Device* device, const char* name, ULONG value) {
  PDEVICE_OBJECT pdo = PhysicalDevice(device);
  if (!pdo) return false;
  HANDLE key = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_SET_VALUE, &key))) return false;
  ValueName value_name(name);
  NTSTATUS status = ZwSetValueKey(key, &value_name.string, 0, REG_DWORD, &value, sizeof(value));
  ZwClose(key);
  return NT_SUCCESS(status);
}

ULONG GetAudioMonitorState(COrx2Device* device) { return device->audio_monitor_state; }
ULONG GetAudioToneState(COrx2Device* device) { return device->audio_tone_state; }
ULONG GetAudioMuteState(COrx2Device* device, ULONG audio_system) {
  return audio_system < kAudioSystemCount ? device->audio_mute_state[audio_system].load() : 0;
}
ULONG GetAudioMuxSetting(COrx2Device* device, ULONG audio_system) {
  return audio_system < kAudioSystemCount ? device->audio_multiplexor[audio_system].load() : kDefaultMux;
}

void SetAudioMonitorState(COrx2Device* device, ULONG value, bool notify, bool loading) {
  ApplySetting(device, &device->audio_monitor_state, value, notify, loading, "AudioMonitorState", [&] {
    // The nested call always passes 0, so the tone setter never calls back here. It saves tone as
    // 0 in the registry but raises no event of its own.
    if (value) SetAudioToneState(device, 0, false, false);
    ProgramAudControl(device, kMonitorBit, value != 0);
  });
}

void SetAudioToneState(COrx2Device* device, ULONG value, bool notify, bool loading) {
  ApplySetting(device, &device->audio_tone_state, value, notify, loading, "AudioToneState", [&] {
    if (value) SetAudioMonitorState(device, 0, false, false);
    ProgramAudControl(device, kToneBit, value != 0);
  });
}

void SetAudioMuteState(COrx2Device* device, ULONG audio_system, ULONG value, bool notify, bool loading) {
  if (audio_system >= kAudioSystemCount) return;
  ApplySetting(device, &device->audio_mute_state[audio_system], value, notify, loading,
               SystemValueName("AudioMuteState", audio_system).text,
               [&] { ProgramAudControl(device, MuteBit(audio_system), value != 0); });
}

void SetAudioMuxSetting(COrx2Device* device, ULONG audio_system, ULONG value, bool notify, bool loading) {
  if (audio_system >= kAudioSystemCount) return;
  ApplySetting(device, &device->audio_multiplexor[audio_system], value, notify, loading,
               SystemValueName("AudioMuxSetting", audio_system).text, [&] {
                 const ULONG shift = 4 * audio_system;
                 // The board field is value - 1 in the system's four bits. System 1 with source 3
                 // writes 0x20 at shift 4, and source 0 wraps to 0xF.
                 const ULONG nibble = ((value - 1) & 0xF) << shift;
                 WriteInterruptRegister(device, RegisterAddress(device, RegAudSourceSelect), nibble,
                                        ~(0xFu << shift) | nibble);
               });
}

// Every filter of the device gets the event, the video filters too (they have no listeners for it).
void NotifyAudioControlChange(COrx2Device* device) {
  PKSDEVICE ks = device->ks_device;
  if (!ks) return;
  KsAcquireDevice(ks);
  // Walks the factories and then their filters under the device mutex, which KS requires while
  // traversing its object hierarchy.
  for (PVOID factory = KsGetFirstChild(ks); factory; factory = KsGetNextSibling(factory)) {
    for (PVOID filter = KsGetFirstChild(factory); filter; filter = KsGetNextSibling(filter))
      KsGenerateEvents(filter, &KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, nullptr, nullptr, nullptr);
  }
  KsReleaseDevice(ks);
}

void LoadAndCommitAudioProperties(COrx2Device* device) {
  // loading=true sends each value to the board without saving it back, and notify=false leaves one
  // event for the end. Any nonzero registry value counts as on for monitor, tone and mute.
  SetAudioMonitorState(device, ReadAudioRegistryValue(device, "AudioMonitorState", 0) ? 1 : 0, false, true);
  SetAudioToneState(device, ReadAudioRegistryValue(device, "AudioToneState", 0) ? 1 : 0, false, true);
  for (ULONG n = 0; n < kAudioSystemCount; ++n) {
    ULONG mute = ReadAudioRegistryValue(device, SystemValueName("AudioMuteState", n).text, 0) ? 1 : 0;
    SetAudioMuteState(device, n, mute, false, true);
    ULONG mux = ReadAudioRegistryValue(device, SystemValueName("AudioMuxSetting", n).text, kDefaultMux);
    SetAudioMuxSetting(device, n, mux, false, true);
  }
  NotifyAudioControlChange(device);
}

// Programs and announces a MUX source without saving it to the registry, even when it equals the
// stored source.
void ApplyAudioMultiplexor(COrx2Device* device, ULONG audio_system, ULONG source) {
  SetAudioMuxSetting(device, audio_system, source, true, true);
}
