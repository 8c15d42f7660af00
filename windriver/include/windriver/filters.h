// The video capture and render filters: descriptors with their pins and data ranges, the intersection
// handler both pins share, the pins' property handlers, and the range and format dumps of the trace.
#pragma once

#include "nt/ks.h"

extern const GUID KSCATEGORY_VIDEO_GUID;
extern const GUID KSCATEGORY_CAPTURE_GUID;
extern const GUID KSCATEGORY_RENDER_GUID;

const KSFILTER_DESCRIPTOR* GetVideoCaptureFilterDescriptor();
const KSFILTER_DESCRIPTOR* GetVideoRenderFilterDescriptor();

// The 21 data ranges of each pin, in the pin's order.
inline constexpr ULONG kVideoRangeCount = 21;
const KS_DATARANGE_VIDEO* CaptureRange(ULONG index);
const KS_DATARANGE_VIDEO* RenderRange(ULONG index);

NTSTATUS VideoFilterCreate(PKSFILTER filter, ULONG kind);
NTSTATUS VideoIntersectHandler(PVOID Context, PIRP Irp, PKSP_PIN Pin, PKSDATARANGE CallerDataRange,
                               PKSDATARANGE DescriptorDataRange, ULONG BufferSize, PVOID Data, PULONG DataSize);

// Bytes of one line of the format as the board keeps it (for v210 groups of six pixels in 16 bytes,
// padded to 128 bytes; else the bits of a line rounded up to 32-bit words), and of one picture:
// |biHeight| such lines.
ULONG VideoLineBytes(const KS_BITMAPINFOHEADER& bmi);
ULONGLONG VideoImageSize(const KS_BITMAPINFOHEADER& bmi);
LONG Absolute(LONG v);

// Trace dumps (written only while the debug level is not 0): a data range under a label, and a
// connected format ("Connect  " line).
void DumpVideoRange(const char* label, const KS_DATARANGE_VIDEO& range);
void DumpVideoFormat(const KS_VIDEOINFOHEADER& format);
