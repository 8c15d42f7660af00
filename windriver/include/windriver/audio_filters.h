// The three audio filters, one per audio system: sixteen pins (the capture and playback streams and the
// bridge pins of the card's connectors), the topology of MUTE, MUX and SUM nodes, the pin-name and node
// properties, and the data-range intersection of the two streaming pins.
#pragma once

#include "nt/ks.h"
#include "windriver/device.h"

inline constexpr ULONG kAudioPinCount = 16;
inline constexpr ULONG kAudioCapturePinId = 10;
inline constexpr ULONG kAudioPlaybackPinId = 11;
inline constexpr ULONG kAudioNodeCount = 15;
inline constexpr ULONG kAudioConnectionCount = 29;
inline constexpr ULONG kAudioRangeCount = 3;  // of each streaming pin

// The filter context (24 bytes, in the filter's object bag).
struct AudioFilterContext {
  PKSFILTER filter;
  COrx2Device* device;
  ULONG audio_system;
};

const KSFILTER_DESCRIPTOR* GetAudioFilterDescriptor(ULONG audio_system);

// The streaming pins' data ranges in their order: 16-bit, 24-bit, the wildcard.
const KSDATARANGE* AudioPinRange(ULONG index);

NTSTATUS AudioFilterCreate(PKSFILTER filter, PIRP irp, ULONG audio_system);
// Board IDs that have no audio filters.
bool BoardRefusesAudioFilters(ULONG board_id);
// The pin's name as the pin-name property gives it, for a filter of `audio_system`.
void AudioPinName(ULONG pin_id, ULONG audio_system, char* out, size_t size);

NTSTATUS AudioPinNameGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS AudioNodePropertyGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS AudioNodePropertySet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS AudioIntersectHandler(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE caller_range,
                               PKSDATARANGE matching_range, ULONG output_size, PVOID output, PULONG size_out);
