// Pins: creation by data-range matching with instance limits, state changes one step at a time,
// processing serialised per pin, the connection properties the layer serves itself, the pin-factory
// properties of a filter (data ranges and their intersection), and the door's pin calls.
#include <algorithm>
#include <cstring>
#include <memory>

#include "ks_objects.h"
#include "ryx/byteorder.h"
#include "ryx/kernel/iomanager.h"

namespace ryx::kernel::ks {
namespace {

// This is the upper bound, in bytes, of a data format given at creation or through the data-format
// property.
constexpr size_t kMaxFormatSize = 0x10000;
// This is the most caller ranges one intersection request may carry.
constexpr ULONG kMaxIntersectionRanges = 64;

const KSPIN_DESCRIPTOR_EX* PinDescriptorAt(const KSFILTER_DESCRIPTOR* filter, ULONG id) {
  if (!filter || id >= filter->PinDescriptorsCount || !filter->PinDescriptors) return nullptr;
  // Descriptors lie PinDescriptorSize bytes apart, which may exceed KSPIN_DESCRIPTOR_EX; 0 means
  // the plain size. With a size of 200, pin id 2 starts 400 bytes in.
  const ULONG stride = filter->PinDescriptorSize ? filter->PinDescriptorSize : sizeof(KSPIN_DESCRIPTOR_EX);
  return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(reinterpret_cast<const char*>(filter->PinDescriptors) +
                                                      size_t{stride} * id);
}

bool Processes(const Pin& p) {
  const KSSTATE s = p.ks.DeviceState;
  if (s == KSSTATE_RUN) return true;
  // PAUSE processes too, unless the descriptor restricts processing to RUN.
  return s == KSSTATE_PAUSE && !(p.ks.Descriptor->Flags & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY);
}

void CallProcess(Pin& p) {
  const KSPIN_DISPATCH* d = p.ks.Descriptor->Dispatch;
  if (!d || !d->Process) return;
  KIRQL old = KeGetCurrentIrql();
  // IRQL is raised to DISPATCH_LEVEL only when the descriptor asks for it and the caller is below
  // that level. The old level is restored after Process returns.
  const bool raise = (p.ks.Descriptor->Flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING) && old < DISPATCH_LEVEL;
  if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
  d->Process(&p.ks);
  if (raise) KeLowerIrql(old);
}

// Runs Process while asked for and nobody else holds the pin; whoever holds it serves the request later.
void Drain(Pin& p) {
  // processing is 0 when idle, 1 while Drain runs Process, and 2 while HoldProcessing holds the
  // pin. If the swap from 0 fails, whoever holds the pin serves the pending request: a running
  // Drain through its loops, or a holder through ReleaseProcessing's DPC.
  while (p.again.load()) {
    int idle = 0;
    if (!p.processing.compare_exchange_strong(idle, 1)) return;
    // again is cleared before each Process call, so a request made during Process gets one more
    // pass instead of being lost.
    while (p.again.exchange(false)) {
      if (Processes(p)) CallProcess(p);
    }
    // After going idle, the outer loop checks again once more. A request set after the last
    // exchange, whose own attempt failed against 1, would otherwise wait for no one.
    p.processing.store(0);
    // This wakes any HoldProcessing waiting for Process to end.
    Clock::Get().Wake(p.processing_wake);
  }
}

void ProcessDpc(PKDPC, PVOID context, PVOID, PVOID) { Drain(*static_cast<Pin*>(context)); }

void Attempt(Pin& p, bool asynchronous) {
  // again is set before anything else, so a Drain or holder already on the pin sees the request.
  p.again.store(true);
  if (asynchronous) {
    // The DPC runs Drain later with the pin as its context, as set up by KeInitializeDpc in
    // OpenPin.
    KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
    return;
  }
  Drain(p);
}

// Keeps Process from running (state changes, reset, close); waits for a running one to return.
void HoldProcessing(Pin& p) {
  // This waits until the pin goes straight from idle to held (2); each wake from Drain or
  // ReleaseProcessing retries. While the pin is held, Drain's swap fails, so requests only set
  // again.
  Clock::Get().Wait({p.processing_wake}, kForever, [&] {
    int idle = 0;
    return p.processing.compare_exchange_strong(idle, 2);
  });
}

void ReleaseProcessing(Pin& p) {
  p.processing.store(0);
  Clock::Get().Wake(p.processing_wake);
  // A request made while the pin was held is served now, from a DPC.
  if (p.again.load()) KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
}

bool FormatFits(const KSDATARANGE& range, const KSDATAFORMAT& format) {
  return GuidFits(range.MajorFormat, format.MajorFormat) && GuidFits(range.SubFormat, format.SubFormat) &&
         GuidFits(range.Specifier, format.Specifier);
}

bool Wild(const GUID& g) { return g == GUID_NULL_VALUE; }
// GuidFits lets only the range's GUID be the wildcard, but here either side may be, since
// RangesMeet compares two ranges.
bool GuidsMeet(const GUID& a, const GUID& b) { return a == b || Wild(a) || Wild(b); }
bool RangesMeet(const KSDATARANGE& a, const KSDATARANGE& b) {
  return GuidsMeet(a.MajorFormat, b.MajorFormat) && GuidsMeet(a.SubFormat, b.SubFormat) &&
         GuidsMeet(a.Specifier, b.Specifier);
}

// Offers the pin's current ConnectionFormat to each range in turn; STATUS_NO_MATCH moves on.
NTSTATUS MatchFormat(Pin& p, PKSDATAFORMAT old_format, const KSDATARANGE** matched) {
  const KSPIN_DESCRIPTOR& pd = p.ks.Descriptor->PinDescriptor;
  const KSPIN_DISPATCH* dispatch = p.ks.Descriptor->Dispatch;
  for (ULONG i = 0; i < pd.DataRangesCount; ++i) {
    const KSDATARANGE* range = pd.DataRanges[i];
    // Ranges that cannot hold the format are skipped without asking the driver.
    if (!range || !FormatFits(*range, *p.ks.ConnectionFormat)) continue;
    NTSTATUS s = STATUS_SUCCESS;
    // Without a SetDataFormat handler, the first fitting range is accepted.
    if (dispatch && dispatch->SetDataFormat) s = dispatch->SetDataFormat(&p.ks, old_format, nullptr, range, nullptr);
    if (s == STATUS_NO_MATCH) continue;
    // Any answer but NO_MATCH ends the search. *matched is written only on success, so a failure
    // leaves it as it was.
    if (NT_SUCCESS(s)) *matched = range;
    return s;
  }
  return STATUS_NO_MATCH;
}

// A property answer of `size` bytes: the size alone for an empty buffer.
NTSTATUS Answer(std::vector<uint8_t>* out, uint64_t* information, const void* data, size_t size) {
  // An empty buffer is a size query: the needed size comes back with BUFFER_OVERFLOW.
  if (out->empty()) {
    *information = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  // A short buffer gets BUFFER_TOO_SMALL and no size.
  if (out->size() < size) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out->data(), data, size);
  *information = size;
  return STATUS_SUCCESS;
}

size_t FramingSize(const KSALLOCATOR_FRAMING_EX& f) {
  // The size is the fixed part up to the items plus CountItems items, with at least one item.
  // CountItems of 0 or 1 both give one item.
  return offsetof(KSALLOCATOR_FRAMING_EX, FramingItem) + size_t{std::max<ULONG>(f.CountItems, 1)} * sizeof(KS_FRAMING_ITEM);
}

NTSTATUS ServeIntersection(Filter& filter, PIRP irp, const KSPIN_DESCRIPTOR_EX& pd, std::vector<uint8_t>& property,
                           std::vector<uint8_t>* out, uint64_t* information) {
  constexpr size_t kItems = sizeof(KSP_PIN);
  if (property.size() < kItems + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
  // The multiple-item header follows the KSP_PIN. Its total counts from there, header included,
  // and must fit in the property. count is bounded before anything is copied.
  const ULONG total = LoadLe32(property, kItems);
  const ULONG count = LoadLe32(property, kItems + 4);
  if (total < sizeof(KSMULTIPLE_ITEM) || total > property.size() - kItems || count > kMaxIntersectionRanges)
    return STATUS_INVALID_PARAMETER;
  KSP_PIN pin_property;
  std::memcpy(&pin_property, property.data(), sizeof(pin_property));
  // The whole list is checked before any range is tried.
  std::vector<std::unique_ptr<uint64_t[]>> callers;
  size_t at = kItems + sizeof(KSMULTIPLE_ITEM);
  const size_t end = kItems + total;
  for (ULONG c = 0; c < count; ++c) {
    // Each range starts 8-aligned: a 44-byte range at offset 40 ends at 84, so the next one starts
    // at 88.
    at = (at + 7) & ~size_t{7};
    // Room for a range header is checked before its FormatSize, the first field, is read. The
    // range must then end within the total.
    if (at > end || end - at < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
    const ULONG size = LoadLe32(property, at);
    if (size < sizeof(KSDATARANGE) || size > end - at) return STATUS_INVALID_PARAMETER;
    // Each range is copied to aligned storage, and the driver's handler gets that copy, not a
    // pointer into the request.
    callers.emplace_back(CopyAligned(property.data() + at, size));
    at += size;
  }
  // Caller ranges are tried in their order, each against the pin's ranges in theirs. The first
  // pair that meets and is not refused with NO_MATCH decides the answer.
  for (auto& caller : callers) {
    auto* caller_range = reinterpret_cast<PKSDATARANGE>(caller.get());
    for (ULONG i = 0; i < pd.PinDescriptor.DataRangesCount; ++i) {
      const KSDATARANGE* mine = pd.PinDescriptor.DataRanges[i];
      if (!mine || !RangesMeet(*caller_range, *mine)) continue;
      ULONG produced = 0;
      NTSTATUS s;
      if (pd.IntersectHandler) {
        // The handler gets the buffer size, a null buffer for a size query, and a place to report
        // the bytes it produced.
        s = pd.IntersectHandler(&filter.ks, irp, &pin_property, caller_range, const_cast<PKSDATARANGE>(mine),
                                static_cast<ULONG>(out->size()), out->empty() ? nullptr : out->data(), &produced);
      } else {
        // Without a handler the matching range itself is the format.
        produced = mine->FormatSize;
        // The rules match Answer's: an empty buffer is a size query, and a short one is too small.
        s = out->empty() ? STATUS_BUFFER_OVERFLOW
                         : out->size() < produced ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
        if (s == STATUS_SUCCESS) std::memcpy(out->data(), mine, produced);
      }
      if (s == STATUS_NO_MATCH) continue;
      // The size comes back for a produced format and for a size query, but not for other
      // failures.
      if (NT_SUCCESS(s) || s == STATUS_BUFFER_OVERFLOW) *information = produced;
      return s;
    }
  }
  return STATUS_NO_MATCH;
}

}  // namespace

void AttemptProcessing(Pin& pin, bool asynchronous) { Attempt(pin, asynchronous); }

NTSTATUS ServePinFactory(Filter& filter, PIRP irp, ULONG id, std::vector<uint8_t>& property, std::vector<uint8_t>* out,
                         uint64_t* information) {
  const KSPROPERTY& header = *reinterpret_cast<const KSPROPERTY*>(property.data());
  // Only GET requests are served here.
  if (!(header.Flags & KSPROPERTY_TYPE_GET)) return STATUS_NOT_FOUND;
  const KSFILTER_DESCRIPTOR* fd = filter.ks.Descriptor;
  if (id == KSPROPERTY_PIN_CTYPES) {
    // The factory count needs no pin id; every other property reads one from a KSP_PIN.
    const ULONG n = fd->PinDescriptorsCount;
    return Answer(out, information, &n, sizeof(n));
  }
  if (property.size() < sizeof(KSP_PIN)) return STATUS_INVALID_BUFFER_SIZE;
  const ULONG pin_id = LoadLe32(property, offsetof(KSP_PIN, PinId));
  const KSPIN_DESCRIPTOR_EX* pd = PinDescriptorAt(fd, pin_id);
  if (!pd) return STATUS_INVALID_PARAMETER;
  switch (id) {
    case KSPROPERTY_PIN_CINSTANCES: {
      // The answer holds the possible instances and the pins of this factory id open now, counted
      // under pins_mu.
      ULONG counts[2] = {pd->InstancesPossible, 0};
      std::lock_guard<std::mutex> lk(filter.pins_mu);
      for (Pin* p : filter.pins) counts[1] += p->ks.Id == pin_id;
      return Answer(out, information, counts, sizeof(counts));
    }
    case KSPROPERTY_PIN_DATAFLOW: {
      const ULONG v = pd->PinDescriptor.DataFlow;
      return Answer(out, information, &v, sizeof(v));
    }
    case KSPROPERTY_PIN_COMMUNICATION: {
      const ULONG v = pd->PinDescriptor.Communication;
      return Answer(out, information, &v, sizeof(v));
    }
    case KSPROPERTY_PIN_CATEGORY:
      if (!pd->PinDescriptor.Category) return STATUS_NOT_FOUND;
      return Answer(out, information, pd->PinDescriptor.Category, sizeof(GUID));
    case KSPROPERTY_PIN_DATARANGES: {
      // The answer is a KSMULTIPLE_ITEM header, then each range at an 8-aligned offset. Ranges of
      // 44 and 40 bytes land at 8 and 56, after 4 padding bytes, and Size is 96.
      std::vector<uint8_t> all(sizeof(KSMULTIPLE_ITEM));
      for (ULONG i = 0; i < pd->PinDescriptor.DataRangesCount; ++i) {
        const KSDATARANGE* r = pd->PinDescriptor.DataRanges[i];
        all.resize((all.size() + 7) & ~size_t{7});
        const auto* bytes = reinterpret_cast<const uint8_t*>(r);
        all.insert(all.end(), bytes, bytes + r->FormatSize);
      }
      // Size counts the whole answer, header included; Count is the number of ranges.
      StoreLe32(all, 0, static_cast<uint32_t>(all.size()));
      StoreLe32(all, 4, pd->PinDescriptor.DataRangesCount);
      return Answer(out, information, all.data(), all.size());
    }
    case KSPROPERTY_PIN_DATAINTERSECTION:
      return ServeIntersection(filter, irp, *pd, property, out, information);
    default:
      return STATUS_NOT_FOUND;
  }
}

NTSTATUS OpenPin(const std::shared_ptr<Filter>& filter, ClientProcess& process, const std::vector<uint8_t>& create,
                 std::shared_ptr<Pin>* out) {
  const bool narrow = process.PointerWidth() == 32;
  // The connect record before the format is 64 bytes for a 32-bit process and 72 for a 64-bit one.
  // The pin id is at 48 in both, and the priority is at 56 or 64.
  const size_t connect_size = narrow ? 64 : 72;
  if (create.size() < connect_size + sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
  const ULONG format_size = LoadLe32(create, connect_size);
  // The format's own FormatSize must cover a KSDATAFORMAT, lie within the request and stay within
  // kMaxFormatSize.
  if (format_size < sizeof(KSDATAFORMAT) || format_size > create.size() - connect_size || format_size > kMaxFormatSize)
    return STATUS_INVALID_PARAMETER;
  Device* device = filter->device;
  // A filter whose device is gone takes no pins.
  if (!device) return STATUS_DEVICE_NOT_CONNECTED;
  const ULONG id = LoadLe32(create, 48);
  const KSPIN_DESCRIPTOR_EX* pd = PinDescriptorAt(filter->ks.Descriptor, id);
  if (!pd) return STATUS_INVALID_PARAMETER;

  auto pin = std::make_shared<Pin>();
  pin->filter = filter;
  pin->file.DeviceObject = &device->fdo;
  KSPIN& k = pin->ks;
  k.Descriptor = pd;
  k.Bag = &pin->bag;
  k.Id = id;
  k.Communication = pd->PinDescriptor.Communication;
  k.DataFlow = pd->PinDescriptor.DataFlow;
  std::memcpy(&k.ConnectionInterface, create.data(), sizeof(KSPIN_INTERFACE));
  std::memcpy(&k.ConnectionMedium, create.data() + 24, sizeof(KSPIN_MEDIUM));
  std::memcpy(&k.ConnectionPriority, create.data() + (narrow ? 56 : 64), sizeof(KSPRIORITY));
  k.DeviceState = KSSTATE_STOP;
  k.ClientState = KSSTATE_STOP;
  // The pin owns this 8-aligned copy until close, or until a new format replaces it.
  pin->format_storage = CopyAligned(create.data() + connect_size, format_size);
  k.ConnectionFormat = reinterpret_cast<PKSDATAFORMAT>(pin->format_storage);
  k.ConnectionFormat->FormatSize = format_size;
  // The leading stream pointer points back at the pin, with its own OffsetIn as its offset.
  pin->leading.ks.Pin = &k;
  pin->leading.ks.Offset = &pin->leading.ks.OffsetIn;
  pin->leading.pin = pin.get();
  pin->leading.leading = true;
  KeInitializeDpc(&pin->dpc, ProcessDpc, pin.get());

  // The instance is counted from here, so two creations cannot both take the last one.
  {
    std::lock_guard<std::mutex> lk(filter->pins_mu);
    ULONG instances = 0;
    for (Pin* p : filter->pins) instances += p->ks.Id == id;
    if (instances >= pd->InstancesPossible) {
      delete[] pin->format_storage;
      pin->format_storage = nullptr;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The pin is listed under the same lock as the count.
    filter->pins.push_back(pin.get());
  }
  // From here, PinOf and ObjectOf find the pin by its KSPIN. undo reverses this, then the list
  // entry, the bag and the format, in that order.
  RegisterObject(&k, pin.get());
  auto undo = [&](NTSTATUS status) {
    UnregisterObject(&k);
    {
      std::lock_guard<std::mutex> lk(filter->pins_mu);
      std::erase(filter->pins, pin.get());
    }
    pin->bag.FreeAll();
    delete[] pin->format_storage;
    pin->format_storage = nullptr;
    return status;
  };

  // The format must match one of the pin's ranges before the driver's Create sees the pin; there
  // is no old format yet.
  NTSTATUS s = MatchFormat(*pin, nullptr, &pin->range);
  if (!NT_SUCCESS(s)) return undo(s);
  if (pd->Dispatch && pd->Dispatch->Create) {
    IRP irp = MakeIrp(pin.get(), IRP_MJ_CREATE);
    // The creation request is marked as coming from user mode.
    irp.RequestorMode = UserMode;
    s = pd->Dispatch->Create(&k, &irp);
    if (!NT_SUCCESS(s)) return undo(s);
  }
  *out = pin;
  return STATUS_SUCCESS;
}

NTSTATUS ChangeState(Pin& p, KSSTATE target) {
  // Callers hold the pin's control mutex.
  if (p.closed) return STATUS_DEVICE_NOT_CONNECTED;
  if (target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  const KSPIN_DISPATCH* dispatch = p.ks.Descriptor->Dispatch;
  HoldProcessing(p);
  NTSTATUS s = STATUS_SUCCESS;
  while (p.ks.DeviceState != target) {
    const KSSTATE from = p.ks.DeviceState;
    // Each driver call covers one state step. STOP to RUN calls SetDeviceState for ACQUIRE, PAUSE
    // and RUN in turn, each time passing the state being left.
    const KSSTATE to = static_cast<KSSTATE>(from < target ? from + 1 : from - 1);
    if (dispatch && dispatch->SetDeviceState) s = dispatch->SetDeviceState(&p.ks, to, from);
    // A refused step stops the walk at the last state reached, and both DeviceState and
    // ClientState then show that state.
    if (!NT_SUCCESS(s)) break;
    p.ks.DeviceState = to;
    // Reaching STOP completes the frames the driver does not hold; clones it left stay.
    if (to == KSSTATE_STOP) FlushQueue(p, false);
  }
  p.ks.ClientState = p.ks.DeviceState;
  ReleaseProcessing(p);
  // Entering a processing state: frames already queued wait for no one.
  if (NT_SUCCESS(s) && Processes(p)) Attempt(p, true);
  return s;
}

void ClosePin(Pin& p) {
  std::lock_guard<ClockMutex> lk(p.control);
  // A second close does nothing.
  if (p.closed) return;
  p.closed = true;
  {
    std::lock_guard<std::mutex> q(p.queue_mu);
    // accepting is cleared under queue_mu before the teardown starts.
    p.accepting = false;
  }
  const KSPIN_DISPATCH* dispatch = p.ks.Descriptor->Dispatch;
  // The hold is never released: processing stays at 2, so no later Drain runs Process on this pin.
  HoldProcessing(p);
  // Down to STOP one step at a time, whatever a step answers: the pin goes regardless.
  while (p.ks.DeviceState != KSSTATE_STOP) {
    const KSSTATE from = p.ks.DeviceState;
    const KSSTATE to = static_cast<KSSTATE>(from - 1);
    if (dispatch && dispatch->SetDeviceState) dispatch->SetDeviceState(&p.ks, to, from);
    p.ks.DeviceState = to;
  }
  // With all set, clones the driver left behind are deleted too.
  FlushQueue(p, true);
  if (dispatch && dispatch->Close) {
    IRP irp = MakeIrp(&p, IRP_MJ_CLOSE);
    dispatch->Close(&p.ks, &irp);
  }
  // No processing DPC may run on a pin that is going.
  KeRemoveQueueDpc(&p.dpc);
  KeFlushQueuedDpcs();
  // After the driver's Close, the pin's events, its registration and its place in the filter's
  // list go, followed by the bag, the clock reference and the format.
  DisableFileEvents(p);
  UnregisterObject(&p.ks);
  {
    std::lock_guard<std::mutex> l(p.filter->pins_mu);
    std::erase(p.filter->pins, &p);
  }
  p.bag.FreeAll();
  if (p.clock) p.clock->Release();
  p.clock = nullptr;
  delete[] p.format_storage;
  p.format_storage = nullptr;
  p.ks.ConnectionFormat = nullptr;
}

NTSTATUS ResetPinState(Pin& p, ULONG reset) {
  std::lock_guard<ClockMutex> lk(p.control);
  if (p.closed) return STATUS_DEVICE_NOT_CONNECTED;
  // 0 begins a reset and 1 ends it; any other value is refused.
  if (reset > 1) return STATUS_INVALID_PARAMETER;
  if (reset == 1) {
    // Ending a reset restarts processing when the state processes.
    p.ks.ResetState = 0;
    if (Processes(p)) Attempt(p, true);
    return STATUS_SUCCESS;
  }
  // Beginning a reset holds processing while the driver resets and the unheld frames are
  // completed.
  HoldProcessing(p);
  p.ks.ResetState = 1;
  const KSPIN_DISPATCH* dispatch = p.ks.Descriptor->Dispatch;
  if (dispatch && dispatch->Reset) dispatch->Reset(&p.ks);
  FlushQueue(p, false);
  ReleaseProcessing(p);
  return STATUS_SUCCESS;
}

NTSTATUS AttachClock(Pin& p, ReferenceClock* clock) {
  std::lock_guard<ClockMutex> lk(p.control);
  if (p.closed) return STATUS_DEVICE_NOT_CONNECTED;
  // The clock can change only while the pin is stopped.
  if (p.ks.DeviceState != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  // AddRef comes before Release. Re-attaching the clock a pin already has, at one reference, goes
  // 1 to 2 and back to 1 instead of reaching 0. A null clock detaches.
  if (clock) clock->AddRef();
  if (p.clock) p.clock->Release();
  p.clock = clock;
  return STATUS_SUCCESS;
}

NTSTATUS ServePinConnection(Pin& p, ULONG id, bool get, std::vector<uint8_t>* out, uint64_t* information,
                            bool* served) {
  *served = true;
  // *served stays true for the properties served here; the default case sets it to false so the
  // pin's own table is asked.
  switch (id) {
    case KSPROPERTY_CONNECTION_STATE:
      if (get) {
        const ULONG state = p.ks.DeviceState;
        return Answer(out, information, &state, sizeof(state));
      }
      // A set carries the new state as a ULONG at the start of the buffer. ChangeState needs the
      // control mutex, which is held around it.
      if (out->size() < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
      {
        std::lock_guard<ClockMutex> lk(p.control);
        return ChangeState(p, static_cast<KSSTATE>(LoadLe32(*out, 0)));
      }
    case KSPROPERTY_CONNECTION_DATAFORMAT: {
      std::lock_guard<ClockMutex> lk(p.control);
      if (p.closed) return STATUS_DEVICE_NOT_CONNECTED;
      // A get returns the whole format, FormatSize bytes.
      if (get) return Answer(out, information, p.ks.ConnectionFormat, p.ks.ConnectionFormat->FormatSize);
      if (out->size() < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
      const ULONG size = LoadLe32(*out, 0);
      if (size < sizeof(KSDATAFORMAT) || size > out->size() || size > kMaxFormatSize) return STATUS_INVALID_PARAMETER;
      // The driver finds the new format on the pin and is shown the old one.
      uint64_t* old_storage = p.format_storage;
      PKSDATAFORMAT old_format = p.ks.ConnectionFormat;
      p.format_storage = CopyAligned(out->data(), size);
      p.ks.ConnectionFormat = reinterpret_cast<PKSDATAFORMAT>(p.format_storage);
      // Processing is held while the driver is shown the new format.
      HoldProcessing(p);
      const KSDATARANGE* range = nullptr;
      NTSTATUS s = MatchFormat(p, old_format, &range);
      ReleaseProcessing(p);
      // On success the old copy is freed. On failure the pin gets its old format and storage back,
      // and p.range is left unchanged.
      if (NT_SUCCESS(s)) {
        p.range = range;
        delete[] old_storage;
      } else {
        delete[] p.format_storage;
        p.format_storage = old_storage;
        p.ks.ConnectionFormat = old_format;
      }
      return s;
    }
    case KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX: {
      // This property is read-only, so a set is not served.
      if (!get) return STATUS_NOT_FOUND;
      const KSALLOCATOR_FRAMING_EX* framing = p.ks.Descriptor->AllocatorFraming;
      if (!framing) return STATUS_NOT_FOUND;
      return Answer(out, information, framing, FramingSize(*framing));
    }
    default:
      *served = false;
      return STATUS_NOT_FOUND;
  }
}

}  // namespace ryx::kernel::ks

// ---- the door

namespace ryx::kernel {

using ks::FileBase;
using ks::Filter;
using ks::Kind;
using ks::Pin;

namespace {

std::shared_ptr<Pin> FindPin(ClientProcess& process, uint64_t pin_file) {
  std::shared_ptr<FileBase> f = ks::FindFile(process, pin_file);
  // FindPin returns null for an unknown id or for a file that is not a pin.
  if (!f || f->kind != Kind::kPin) return nullptr;
  return std::static_pointer_cast<Pin>(f);
}

}  // namespace

NTSTATUS CreatePin(ClientProcess& process, uint64_t filter_file, const std::vector<uint8_t>& create,
                   uint64_t* pin_file) {
  std::shared_ptr<FileBase> f = ks::FindFile(process, filter_file);
  if (!f || f->kind != Kind::kFilter) return STATUS_INVALID_HANDLE;
  // The quota is charged before the pin exists and moves into it only once OpenPin succeeds.
  QuotaCharge charge = process.Charge(ProcessQuota::kFiles, kMaxFilesPerProcess);
  if (!charge) return STATUS_INSUFFICIENT_RESOURCES;
  std::shared_ptr<Pin> pin;
  NTSTATUS s = ks::OpenPin(std::static_pointer_cast<Filter>(f), process, create, &pin);
  if (!NT_SUCCESS(s)) return s;
  pin->charge = std::move(charge);
  *pin_file = ks::AddFile(process, pin);
  return STATUS_SUCCESS;
}

NTSTATUS SetPinState(ClientProcess& process, uint64_t pin_file, uint32_t state) {
  std::shared_ptr<Pin> pin = FindPin(process, pin_file);
  if (!pin) return STATUS_INVALID_HANDLE;
  // ChangeState needs the control mutex.
  std::lock_guard<ClockMutex> lk(pin->control);
  return ks::ChangeState(*pin, static_cast<KSSTATE>(state));
}

NTSTATUS GetPinState(ClientProcess& process, uint64_t pin_file, uint32_t* state) {
  std::shared_ptr<Pin> pin = FindPin(process, pin_file);
  if (!pin) return STATUS_INVALID_HANDLE;
  *state = pin->ks.DeviceState;
  return STATUS_SUCCESS;
}

NTSTATUS ResetPin(ClientProcess& process, uint64_t pin_file, uint32_t reset) {
  std::shared_ptr<Pin> pin = FindPin(process, pin_file);
  if (!pin) return STATUS_INVALID_HANDLE;
  // ResetPinState takes the control mutex itself.
  return ks::ResetPinState(*pin, reset);
}

NTSTATUS SubmitStream(ClientProcess& process, uint64_t pin_file, bool read, const std::vector<uint8_t>& headers,
                      StreamDone done) {
  std::shared_ptr<Pin> pin = FindPin(process, pin_file);
  if (!pin) return STATUS_INVALID_HANDLE;
  // Stream submission is refused for 32-bit processes.
  if (process.PointerWidth() == 32) return STATUS_NOT_SUPPORTED;
  return ks::QueueStream(*pin, read, headers, std::move(done));
}

}  // namespace ryx::kernel

// ---- the class layer's calls

void KsPinAttemptProcessing(PKSPIN Pin, BOOLEAN Asynchronous) {
  ryx::kernel::ks::Pin* p = ryx::kernel::ks::PinOf(Pin);
  // A KSPIN not registered to a live pin is ignored.
  if (p) ryx::kernel::ks::Attempt(*p, Asynchronous != FALSE);
}

NTSTATUS KsPinGetReferenceClockInterface(PKSPIN Pin, PIKSREFERENCECLOCK* Interface) {
  if (!Interface) return STATUS_INVALID_PARAMETER;
  *Interface = nullptr;
  // *Interface was cleared first, so every failure leaves it null.
  ryx::kernel::ks::Pin* p = ryx::kernel::ks::PinOf(Pin);
  if (!p || !p->clock) return STATUS_DEVICE_NOT_READY;
  // The driver gets its own reference and releases it when done.
  p->clock->AddRef();
  *Interface = p->clock;
  return STATUS_SUCCESS;
}
