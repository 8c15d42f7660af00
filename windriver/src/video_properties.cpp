// The video filters' video-control and render-control sets, and the property table both filters carry.
#include <cstring>

#include "devlib/RyxCustomProps.h"
#include "ryx/byteorder.h"
#include "windriver/property_server.h"
#include "windriver/registers.h"
#include "windriver/video_pins.h"

// These three set identifiers key the property and event tables below.
const GUID kVideoControlSetGuid = {0x6A2E0670, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
const GUID kRenderControlSetGuid = {0xC830ACBD, 0xAB07, 0x492F, {0x88, 0x52, 0x45, 0xB6, 0x98, 0x7C, 0x29, 0x79}};
const GUID kRenderEventSetGuid = {0x87B2C128, 0x2609, 0x4485, {0x84, 0xBF, 0x39, 0x9C, 0xEB, 0x6C, 0xB3, 0x2B}};

namespace {

// Records of the video-control set (the platform's published layouts): the property header, then
// StreamIndex at 24 and the fields below.
constexpr size_t kStreamIndexOffset = 24;
// The caps and mode records both keep their flags word right after StreamIndex, so the two offsets
// are equal.
constexpr size_t kCapsOffset = 28;           // VideoControlCaps (32-byte record)
constexpr size_t kModeOffset = 28;           // Mode (32-byte record)
constexpr size_t kActualRateOffset = 40;     // CurrentActualFrameRate (56-byte record)
constexpr size_t kMaxRateOffset = 48;        // CurrentMaxAvailableFrameRate
constexpr size_t kCapsSize = 32;
constexpr size_t kActualRateSize = 56;
constexpr size_t kModeSize = 32;
// 8 bytes of header plus 7 durations of 8 bytes each comes to 64.
constexpr size_t kFrameRatesSize = 64;       // KSMULTIPLE_ITEM {size, count} and seven durations
constexpr ULONG kFlipVertical = 2;           // KS_VideoControlFlag_FlipVertical
constexpr LONGLONG kMaxAvailableFrameRate = 166667;

enum VideoControlId : ULONG { kCaps = 0, kActualFrameRate = 1, kFrameRates = 2, kMode = 3 };

using ryx::LoadLe32;
using ryx::StoreLe32;
using ryx::StoreLe64;

// Starts the output as a copy of the incoming record, so the header and StreamIndex go back as
// they came in, and only the fields stored afterwards change; memmove still works if the two
// buffers overlap.
bool CopyProperty(PropertyCall& call, size_t size) {
  if (call.property.size() < size || call.data.size() < size) return false;
  std::memmove(call.data.data(), call.property.data(), size);
  return true;
}

}  // namespace

NTSTATUS ServeVideoControlGet(PropertyCall& call) {
  // Cleared first, so every failing path reports no bytes returned.
  call.information = 0;
  COrx2Device* d = call.device;
  switch (call.id) {
    case kCaps:
      if (!CopyProperty(call, kCapsSize)) return STATUS_BUFFER_TOO_SMALL;
      StoreLe32(call.data, kCapsOffset, kFlipVertical);
      call.information = kCapsSize;
      return STATUS_SUCCESS;
    case kActualFrameRate:
      // The reply includes the current frame duration, so the device must be started.
      if (!d->IsStarted()) return STATUS_DEVICE_NOT_READY;
      if (!CopyProperty(call, kActualRateSize)) return STATUS_BUFFER_TOO_SMALL;
      StoreLe64(call.data, kActualRateOffset, GetFrameDuration(d));
      StoreLe64(call.data, kMaxRateOffset, kMaxAvailableFrameRate);
      call.information = kActualRateSize;
      return STATUS_SUCCESS;
    case kFrameRates: {
      // An empty output buffer is a size query: the caller learns that it needs 64 bytes.
      if (call.data.empty()) {
        call.information = kFrameRatesSize;
        return STATUS_BUFFER_OVERFLOW;
      }
      if (call.data.size() < kFrameRatesSize) return STATUS_BUFFER_TOO_SMALL;
      StoreLe32(call.data, 0, kFrameRatesSize);
      StoreLe32(call.data, 4, 7);
      // Code 1 goes at offset 8 and code 7 at offset 56, so the last duration ends exactly at 64.
      for (ULONG code = 1; code <= 7; ++code) StoreLe64(call.data, 8 * code, FrameDurationOfCode(code));
      call.information = kFrameRatesSize;
      return STATUS_SUCCESS;
    }
    case kMode: {
      if (!CopyProperty(call, kModeSize)) return STATUS_BUFFER_TOO_SMALL;
      ULONG mode = 0;
      KIRQL old;
      KeAcquireSpinLock(&d->pin_lock, &old);
      // Only stream 0 can report a flip, and only while the filter's pin is registered; pin_lock
      // makes the slot and its flag consistent with RegisterVideoPin and UnregisterVideoPin.
      if (LoadLe32(call.property, kStreamIndexOffset) == 0) {
        if (call.filter_kind == kFilterKindCapture && d->video_capture_pin && d->capture_flip) mode = kFlipVertical;
        if (call.filter_kind == kFilterKindRender && d->video_render_pin && d->render_flip) mode = kFlipVertical;
      }
      KeReleaseSpinLock(&d->pin_lock, old);
      StoreLe32(call.data, kModeOffset, mode);
      call.information = kModeSize;
      return STATUS_SUCCESS;
    }
    default: return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS ServeVideoControlSet(PropertyCall& call) {
  call.information = 0;
  if (call.id != kMode) return STATUS_NOT_SUPPORTED;
  if (call.property.size() < kModeSize) return STATUS_BUFFER_TOO_SMALL;
  COrx2Device* d = call.device;
  // The mode normally travels in the data; the property carries the same record.
  std::span<const uint8_t> record = call.data.size() >= kModeSize ? std::span<const uint8_t>(call.data) : call.property;
  // Takes bit 1, the vertical-flip flag, as 0 or 1; for example, a mode of 3 gives 1 and a mode of
  // 1 gives 0.
  LONG flip = (LoadLe32(record, kModeOffset) >> 1) & 1;
  KIRQL old;
  KeAcquireSpinLock(&d->pin_lock, &old);
  // Without a registered pin, or for any stream other than 0, nothing is stored, but the call
  // still succeeds.
  if (LoadLe32(call.property, kStreamIndexOffset) == 0) {
    if (call.filter_kind == kFilterKindCapture && d->video_capture_pin) d->capture_flip = flip;
    if (call.filter_kind == kFilterKindRender && d->video_render_pin) d->render_flip = flip;
  }
  KeReleaseSpinLock(&d->pin_lock, old);
  return STATUS_SUCCESS;
}

NTSTATUS ServeRenderControlGet(PropertyCall& call) {
  call.information = 0;
  switch (call.id) {
    // Ids 1, 3 and 4 succeed with no data returned; every other id, 2 included, is refused.
    case 1:
    case 3:
    case 4: return STATUS_SUCCESS;
    default: return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS ServeRenderControlSet(PropertyCall& call) {
  call.information = 0;
  COrx2Device* d = call.device;
  KIRQL old;
  switch (call.id) {
    // render_control is set only while a render pin is registered, but 4 bytes are reported in
    // either case; id 2 clears it whether or not a pin is present.
    case 1:
      KeAcquireSpinLock(&d->pin_lock, &old);
      if (d->video_render_pin) d->render_control = 1;
      KeReleaseSpinLock(&d->pin_lock, old);
      call.information = 4;
      return STATUS_SUCCESS;
    case 2:
      KeAcquireSpinLock(&d->pin_lock, &old);
      d->render_control = 0;
      KeReleaseSpinLock(&d->pin_lock, old);
      return STATUS_SUCCESS;
    case 3:
    case 4: return STATUS_SUCCESS;
    default: return STATUS_NOT_SUPPORTED;
  }
}

namespace {

// Every custom property uses the same get and set handlers; the two sizes are the smallest
// property and data buffers the framework lets through.
constexpr KSPROPERTY_ITEM CustomItem(ULONG id, ULONG min_property, ULONG min_data) {
  return {id, RyxCustomPropsGetHandler, min_property, min_data, RyxCustomPropsSetHandler, nullptr, 0, nullptr, nullptr, 0};
}

const KSPROPERTY_ITEM kCustomItems[] = {
    CustomItem(kPropRegister, 40, 40),
    CustomItem(kPropDebugLevel, 24, 4),
    CustomItem(kPropMapMemory, 40, 40),
    CustomItem(kPropInterruptEnable, 32, 32),
    CustomItem(kPropSubscribe, 40, 40),
    CustomItem(kPropDmaTransfer, 64, 64),
    CustomItem(kPropAutoCirculateControl, 56, 56),
    CustomItem(kPropAutoCirculateStatus, 112, 112),
    CustomItem(kPropAutoCirculateFrameStamp, 168, 168),
    CustomItem(kPropTransferAutoCirculate, 336, 160),
    CustomItem(kPropLogDirective, 24, 512),
    CustomItem(kPropSubscribeByHandle, 40, 40),
    CustomItem(kPropBitFileInformation, 1048, 1048),
    CustomItem(kPropLoadedBitfileKind, 24, 4),
    CustomItem(kPropReloadHDFirmware, 24, 4),
    CustomItem(kPropReloadSDFirmware, 24, 4),
    CustomItem(kPropVideoCapturePinConnected, 24, 4),
    CustomItem(kPropAudioCapturePinConnected, 24, 4),
    CustomItem(kPropAudioMultiplexorZero, 24, 4),
};

// The minimum sizes match the record sizes checked in ServeVideoControlGet; the frame-rates item
// accepts 0 data bytes, so the empty-buffer size query can reach the handler.
const KSPROPERTY_ITEM kVideoControlItems[] = {
    {kCaps, VideoControlGetHandler, 32, 32, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {kActualFrameRate, VideoControlGetHandler, 56, 56, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {kFrameRates, VideoControlGetHandler, 40, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {kMode, VideoControlGetHandler, 32, 32, VideoControlSetHandler, nullptr, 0, nullptr, nullptr, 0},
};

const KSPROPERTY_ITEM kRenderControlItems[] = {
    {1, RenderControlGetHandler, 24, 4, RenderControlSetHandler, nullptr, 0, nullptr, nullptr, 0},
    {2, RenderControlGetHandler, 24, 0, RenderControlSetHandler, nullptr, 0, nullptr, nullptr, 0},
    {3, RenderControlGetHandler, 24, 0, RenderControlSetHandler, nullptr, 0, nullptr, nullptr, 0},
    {4, RenderControlGetHandler, 24, 0, RenderControlSetHandler, nullptr, 0, nullptr, nullptr, 0},
};

// Derives an item count from the array itself, so the tables cannot fall out of step with their
// own counts.
template <typename T, size_t N>
constexpr ULONG CountOf(const T (&)[N]) {
  return static_cast<ULONG>(N);
}

const KSPROPERTY_SET kPropertySets[] = {
    {&kRyxCustomPropsGuid, CountOf(kCustomItems), kCustomItems, 0, nullptr},
    {&kVideoControlSetGuid, CountOf(kVideoControlItems), kVideoControlItems, 0, nullptr},
    {&kRenderControlSetGuid, CountOf(kRenderControlItems), kRenderControlItems, 0, nullptr},
};

// The render frame event: the framework's default add; removal unlinks the entry from its list.
void RemoveRenderEvent(PFILE_OBJECT, PKSEVENT_ENTRY entry) { RemoveEntryList(&entry->ListEntry); }

const KSEVENT_ITEM kRenderEventItems[] = {
    {1, 32, 0, KsDefaultAddEventHandler, RemoveRenderEvent, nullptr},
};
const KSEVENT_SET kEventSets[] = {
    {&kRenderEventSetGuid, CountOf(kRenderEventItems), kRenderEventItems},
};

// No method sets; the property and event sets above are all the filters expose.
const KSAUTOMATION_TABLE kAutomationTable = {
    CountOf(kPropertySets), sizeof(KSPROPERTY_ITEM), kPropertySets, 0, 0, nullptr,
    CountOf(kEventSets),    sizeof(KSEVENT_ITEM),    kEventSets,
};

}  // namespace

// Both video filters point at this one static table.
const KSAUTOMATION_TABLE* GetVideoFilterAutomationTable() { return &kAutomationTable; }

// Returns the same event-set array that the automation table carries.
const KSEVENT_SET* RenderFrameEventSets() { return kEventSets; }
