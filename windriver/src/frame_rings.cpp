#include "windriver/frame_rings.h"

// The rings are not built yet: no pin starts one, so there is nothing to advance.
void AdvanceRing(COrx2Device*, ULONG) {}
