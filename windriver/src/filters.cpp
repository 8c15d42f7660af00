// The video capture and render filters as far as this step needs them: the capture filter registers
// the board's device interface, both carry the shared property table; pin descriptors come later.
#include "windriver/filters.h"

#include "windriver/device.h"
#include "windriver/property_server.h"

const GUID KSCATEGORY_VIDEO_GUID = {0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID KSCATEGORY_CAPTURE_GUID = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID KSCATEGORY_RENDER_GUID = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

namespace {

constexpr ULONG kFilterContextTag = ryx::kernel::PoolTag("RyxF");

// Reference strings of the two filters' interfaces.
const GUID kCaptureFilterReference = {0x0C5A2E11, 0x5D3B, 0x4F0A, {0x9B, 0x61, 0x2E, 0x7C, 0x41, 0xD0, 0x8A, 0x13}};
const GUID kRenderFilterReference = {0x0C5A2E12, 0x5D3B, 0x4F0A, {0x9B, 0x61, 0x2E, 0x7C, 0x41, 0xD0, 0x8A, 0x13}};

void FreeFilterContext(PVOID context) { ExFreePoolWithTag(context, kFilterContextTag); }

NTSTATUS CreateFilterContext(PKSFILTER filter, ULONG kind) {
  auto* context = static_cast<VideoFilterContext*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(VideoFilterContext), kFilterContextTag));
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  context->filter = filter;
  context->kind = kind;
  NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, FreeFilterContext);
  if (!NT_SUCCESS(status)) {
    FreeFilterContext(context);
    return status;
  }
  filter->Context = context;
  return STATUS_SUCCESS;
}

NTSTATUS CaptureFilterCreate(PKSFILTER filter, PIRP) { return CreateFilterContext(filter, kFilterKindCapture); }
NTSTATUS RenderFilterCreate(PKSFILTER filter, PIRP) { return CreateFilterContext(filter, kFilterKindRender); }

// No close handler: subscriptions and device state outlive the client's handle.
const KSFILTER_DISPATCH kCaptureFilterDispatch = {.Create = CaptureFilterCreate};
const KSFILTER_DISPATCH kRenderFilterDispatch = {.Create = RenderFilterCreate};

const GUID kCaptureCategories[] = {kRyxCustomPropsGuid, KSCATEGORY_VIDEO_GUID, KSCATEGORY_CAPTURE_GUID};
const GUID kRenderCategories[] = {KSCATEGORY_VIDEO_GUID, KSCATEGORY_RENDER_GUID};

KSFILTER_DESCRIPTOR MakeDescriptor(const KSFILTER_DISPATCH* dispatch, const GUID* reference, const GUID* categories,
                                   ULONG category_count) {
  KSFILTER_DESCRIPTOR d{};
  d.Dispatch = dispatch;
  d.AutomationTable = GetVideoFilterAutomationTable();
  d.Version = 1;
  d.ReferenceGuid = reference;
  d.CategoriesCount = category_count;
  d.Categories = categories;
  return d;
}

}  // namespace

const KSFILTER_DESCRIPTOR* GetVideoCaptureFilterDescriptor() {
  static const KSFILTER_DESCRIPTOR descriptor =
      MakeDescriptor(&kCaptureFilterDispatch, &kCaptureFilterReference, kCaptureCategories, 3);
  return &descriptor;
}

const KSFILTER_DESCRIPTOR* GetVideoRenderFilterDescriptor() {
  static const KSFILTER_DESCRIPTOR descriptor =
      MakeDescriptor(&kRenderFilterDispatch, &kRenderFilterReference, kRenderCategories, 2);
  return &descriptor;
}
