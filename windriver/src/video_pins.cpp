// What the capture and render pins share, and how the device's interrupt paths and playback-delay timer
// reach them.
#include "windriver/video_pins.h"

#include <cstring>

namespace {

// The free routine the pin's object bag calls for each format copy, using the tag that
// CopyPinFormat allocates with.
void FreeFormat(PVOID p) { ExFreePoolWithTag(p, kFormatTag); }

}  // namespace

// Copies the connection format's video info header into nonpaged pool and keeps it in the pin's
// bag, so the copy lives no longer than the pin; on any failure *format still points at the
// previous copy.
NTSTATUS CopyPinFormat(PKSPIN pin, KS_VIDEOINFOHEADER** format) {
  const KSDATAFORMAT* f = pin->ConnectionFormat;
  const auto* source = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(f);
  // The size is the bitmap header's own biSize plus the 48 bytes that come before bmiHeader in the
  // info header; for example, biSize 40 copies 88 bytes.
  const ULONGLONG size = static_cast<ULONGLONG>(source->VideoInfoHeader.bmiHeader.biSize) + 48;
  // The first test keeps the unsigned subtraction from wrapping when FormatSize is smaller than
  // the KSDATAFORMAT header.
  if (f->FormatSize < sizeof(KSDATAFORMAT) || size > f->FormatSize - sizeof(KSDATAFORMAT))
    return STATUS_INVALID_PARAMETER;
  auto* copy = static_cast<KS_VIDEOINFOHEADER*>(ExAllocatePoolWithTag(NonPagedPool, size, kFormatTag));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, &source->VideoInfoHeader, size);
  NTSTATUS s = KsAddItemToObjectBag(pin->Bag, copy, FreeFormat);
  // The bag did not take ownership, so the copy is freed here.
  if (!NT_SUCCESS(s)) {
    FreeFormat(copy);
    return s;
  }
  // The old copy is removed and freed only after the new one is safely in the bag.
  if (*format) KsRemoveItemFromObjectBag(pin->Bag, *format, TRUE);
  *format = copy;
  return STATUS_SUCCESS;
}

// KsEdit gives the pin its own writable copies, first of the descriptor and then of the framing it
// points to, before anything is changed; the framing then asks for 30 frames of exactly size_image
// bytes each.
NTSTATUS SetPinFraming(PKSPIN pin, ULONG size_image) {
  NTSTATUS s = KsEdit(pin, &pin->Descriptor, kEditTag);
  if (!NT_SUCCESS(s)) return s;
  auto* descriptor = const_cast<KSPIN_DESCRIPTOR_EX*>(pin->Descriptor);
  s = KsEdit(pin, &descriptor->AllocatorFraming, kEditTag);
  if (!NT_SUCCESS(s)) return s;
  KS_FRAMING_ITEM& item = const_cast<KSALLOCATOR_FRAMING_EX*>(descriptor->AllocatorFraming)->FramingItem[0];
  item.Frames = 30;
  item.PhysicalRange = {size_image, size_image, 0};
  item.FramingRange.Range = {size_image, size_image, 0};
  return STATUS_SUCCESS;
}

void RegisterVideoPin(COrx2Device* d, PVOID* slot, PVOID pin) {
  KIRQL old;
  KeAcquireSpinLock(&d->pin_lock, &old);
  // The flags are reset only when a different pin takes the slot, so registering the same pin
  // again keeps them; any slot other than the capture slot is treated as the render slot.
  if (*slot != pin) {
    // A pin newly in its slot starts with its own flags clear.
    if (slot == &d->video_capture_pin) {
      d->capture_flip = 0;
    } else {
      d->render_flip = 0;
      d->render_control = 0;
    }
  }
  *slot = pin;
  KeReleaseSpinLock(&d->pin_lock, old);
}

void UnregisterVideoPin(COrx2Device* d, PVOID* slot, PVOID pin) {
  KIRQL old;
  KeAcquireSpinLock(&d->pin_lock, &old);
  // Another pin may hold the slot: it stays.
  if (*slot == pin) *slot = nullptr;
  KeReleaseSpinLock(&d->pin_lock, old);
}

// Each pin is checked against the engine separately, so both pins are told when they share one
// engine.
void VideoPinsDmaDone(COrx2Device* d, ULONG engine) {
  if (auto* c = static_cast<CCapturePin*>(d->video_capture_pin); c && c->Engine() == engine) c->AddPendingCompletion();
  if (auto* r = static_cast<CRenderPin*>(d->video_render_pin); r && r->Engine() == engine) r->AddPendingCompletion();
}

void VideoPinsFinishFrames(COrx2Device* d, ULONG engine) {
  if (auto* c = static_cast<CCapturePin*>(d->video_capture_pin); c && c->Engine() == engine) c->CompleteFrames();
  if (auto* r = static_cast<CRenderPin*>(d->video_render_pin); r && r->Engine() == engine) r->ReleaseClones();
}

// Returns false when no pin is given; otherwise it returns whatever the render pin's delay change
// returns.
bool RenderPinAdjustFrames(PVOID pin, LONG frames) {
  return pin && static_cast<CRenderPin*>(pin)->AdjustPlaybackDelay(frames);
}
