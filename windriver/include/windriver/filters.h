// The video filters' descriptors. The capture filter registers the board's device interface; both carry
// the shared property table. Pins come with the streaming steps.
#pragma once

#include "nt/ks.h"

extern const GUID KSCATEGORY_VIDEO_GUID;
extern const GUID KSCATEGORY_CAPTURE_GUID;
extern const GUID KSCATEGORY_RENDER_GUID;

const KSFILTER_DESCRIPTOR* GetVideoCaptureFilterDescriptor();
const KSFILTER_DESCRIPTOR* GetVideoRenderFilterDescriptor();
