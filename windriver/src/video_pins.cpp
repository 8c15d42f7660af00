#include "windriver/video_pins.h"

// The video pins are not built yet: no pin holds an engine, and no render pin takes a delay.
void VideoPinsDmaDone(COrx2Device*, ULONG) {}
void VideoPinsFinishFrames(COrx2Device*, ULONG) {}
bool RenderPinAdjustFrames(PVOID, LONG) { return false; }
