#include "windriver/audio_engine.h"

#include "devlib/Registers.h"
#include "windriver/registers.h"

// The audio engine is not built yet: it never runs, so it owns no engine and its DPCs have no work.
void AudioInterruptService(COrx2Device*) {}
bool AudioEngineTakesDma(COrx2Device*, ULONG) { return false; }
void AudioPlaybackDpc(PKDPC, PVOID, PVOID, PVOID) {}
void AudioCaptureDpc(PKDPC, PVOID, PVOID, PVOID) {}

ULONGLONG GetAudioTime(COrx2Device* device) {
  // The extension (high word, last value) changes only by a compare-exchange against what this caller
  // read before it read the counter, so a caller that lost a race reads the counter again instead of
  // taking its older value for a wrap.
  for (;;) {
    const LONGLONG old = device->audio_time_counter;
    const ULONG value = ReadBoardRegister(device, RegAudCounter);
    ULONGLONG high = static_cast<ULONGLONG>(old) >> 32;
    if (value < static_cast<ULONG>(old)) ++high;
    const LONGLONG next = static_cast<LONGLONG>((high << 32) | value);
    if (InterlockedCompareExchange64(&device->audio_time_counter, next, old) == old)
      return static_cast<ULONGLONG>(next) * 10000 / 48;
  }
}
