// The card's audio mixer as the device keeps it: monitor and tone switches, and per audio system a mute
// switch and an input multiplexer; programmed into RegAudControl and RegAudSourceSelect and remembered in
// the device's driver registry key across starts.
#pragma once

#include "windriver/device.h"

// The stored REG_DWORD of the device's driver key, or `fallback` when the key, the value, its type or
// its size is not right.
ULONG ReadAudioRegistryValue(COrx2Device* device, const char* name, ULONG fallback);
bool WriteAudioRegistryValue(COrx2Device* device, const char* name, ULONG value);

ULONG GetAudioMonitorState(COrx2Device* device);
ULONG GetAudioToneState(COrx2Device* device);
ULONG GetAudioMuteState(COrx2Device* device, ULONG audio_system);   // 0 above system 2
ULONG GetAudioMuxSetting(COrx2Device* device, ULONG audio_system);  // 1 above system 2

// `loading`: apply even when unchanged and do not write the registry. Monitor and tone exclude each
// other: turning one on turns the other off (and stores that). Systems above 2 are ignored.
void SetAudioMonitorState(COrx2Device* device, ULONG value, bool notify, bool loading);
void SetAudioToneState(COrx2Device* device, ULONG value, bool notify, bool loading);
void SetAudioMuteState(COrx2Device* device, ULONG audio_system, ULONG value, bool notify, bool loading);
void SetAudioMuxSetting(COrx2Device* device, ULONG audio_system, ULONG value, bool notify, bool loading);

// Raises the audio control-change event on the device's filters.
void NotifyAudioControlChange(COrx2Device* device);

// Loads the stored mixer state and applies it (board initialisation).
void LoadAndCommitAudioProperties(COrx2Device* device);

// Property 37 SET: the multiplexer of an audio system with its register and listeners, not the registry.
void ApplyAudioMultiplexor(COrx2Device* device, ULONG audio_system, ULONG source);
