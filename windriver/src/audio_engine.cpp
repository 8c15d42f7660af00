#include "windriver/audio_engine.h"

// The audio engine is not built yet: it never runs, so it owns no engine and its DPCs have no work.
void AudioInterruptService(COrx2Device*) {}
bool AudioEngineTakesDma(COrx2Device*, ULONG) { return false; }
void AudioPlaybackDpc(PKDPC, PVOID, PVOID, PVOID) {}
void AudioCaptureDpc(PKDPC, PVOID, PVOID, PVOID) {}
