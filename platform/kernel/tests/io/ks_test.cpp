// The streaming class layer's pin side against a small driver of its own: pin factories and data-range
// intersection, pin creation by range matching and instance limits, state steps, serialised processing,
// the stream queue with its leading edge and clones, reference clocks and events.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "nt/ks.h"
#include "ryx/byteorder.h"
#include "ryx/clock.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/kernel/pnp.h"
#include "ryx/kernel/services.h"
#include "ryx/kernel/streaming.h"

namespace {

using ryx::kernel::ClientProcess;

// These test GUIDs differ only in their first field.
constexpr GUID kCategory = {0x7E0D0F11, 0x1111, 0x4A4A, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kMajor = {0x7E0D0F12, 0x1111, 0x4A4A, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kSubA = {0x7E0D0F13, 0x1111, 0x4A4A, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kSubB = {0x7E0D0F14, 0x1111, 0x4A4A, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kSubOther = {0x7E0D0F15, 0x1111, 0x4A4A, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kSpecifier = {0x7E0D0F16, 0x1111, 0x4A4A, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kEventSet = {0x7E0D0F17, 0x1111, 0x4A4A, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kPinPropSet = {0x7E0D0F18, 0x1111, 0x4A4A, {1, 2, 3, 4, 5, 6, 7, 8}};

// What the driver saw, for the tests to read.
struct Journal {
  // Guards steps and calls, which the driver's callbacks and the test thread both touch.
  std::mutex mu;
  std::vector<std::pair<KSSTATE, KSSTATE>> steps;  // (to, from)
  std::vector<std::string> calls;
  // 99 is no state a pin steps to, so by default no step fails.
  KSSTATE fail_to = static_cast<KSSTATE>(99);  // a step to this state fails
  NTSTATUS set_format_answer_b = STATUS_SUCCESS;
  // How many Process calls are inside PinProcess right now; overlap counts each entry made while
  // another call was already inside.
  std::atomic<int> processing{0};
  std::atomic<int> overlap{0};
  std::atomic<int> processes{0};
  std::function<void(PKSPIN)> process;  // the test's Process body
  // Filled in by the bag's free callback, so a test can see what state the pin was in when its
  // context was freed.
  KSSTATE state_at_free = static_cast<KSSTATE>(99);
  PKSPIN last_pin = nullptr;
  void Call(const std::string& c) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(c);
  }
};
// Points at the running test's journal from SetUp to TearDown, and is null between tests.
Journal* g_journal = nullptr;

// Range A refuses formats whose SampleSize is 7, so that range B gets them.
KSDATARANGE g_range_a = {sizeof(KSDATARANGE), 0, 0, 0, kMajor, kSubA, kSpecifier};
// The null sub-format acts as the wildcard that lets range B answer callers which range A turns
// away.
KSDATARANGE g_range_b = {sizeof(KSDATARANGE), 0, 0, 0, kMajor, GUID_NULL_VALUE, kSpecifier};
const PKSDATARANGE g_ranges[] = {&g_range_a, &g_range_b};

struct PinContext {
  PKSPIN pin;
};

// Puts the context into the pin's object bag with a free callback. The context is thereby released
// together with the pin, and the callback records the pin's DeviceState at that moment.
NTSTATUS PinCreate(PKSPIN pin, PIRP) {
  auto* c = static_cast<PinContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PinContext), PoolTag("Test")));
  c->pin = pin;
  pin->Context = c;
  g_journal->last_pin = pin;
  g_journal->Call("create");
  return KsAddItemToObjectBag(pin->Bag, c, [](PVOID p) {
    g_journal->state_at_free = static_cast<PinContext*>(p)->pin->DeviceState;
    ExFreePoolWithTag(p, PoolTag("Test"));
  });
}

// Logs which range is tried, and whether this is a first format or a reformat. Range A refuses
// sample size 7 with STATUS_NO_MATCH, which makes creation go on to range B. Range B returns
// whatever the test set in set_format_answer_b.
NTSTATUS PinSetFormat(PKSPIN pin, PKSDATAFORMAT old, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                      const KSATTRIBUTE_LIST*) {
  g_journal->Call(std::string(old ? "reformat " : "format ") + (range == &g_range_a ? "A" : "B"));
  if (range == &g_range_a && pin->ConnectionFormat->SampleSize == 7) return STATUS_NO_MATCH;
  if (range == &g_range_b) return g_journal->set_format_answer_b;
  return STATUS_SUCCESS;
}

// Logs each single step and fails only the step whose target is fail_to.
NTSTATUS PinSetState(PKSPIN, KSSTATE to, KSSTATE from) {
  std::lock_guard<std::mutex> lk(g_journal->mu);
  g_journal->steps.emplace_back(to, from);
  return to == g_journal->fail_to ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS PinProcess(PKSPIN pin) {
  // fetch_add returns the count from before, so a nonzero value means another Process call was
  // already running.
  if (g_journal->processing.fetch_add(1) != 0) g_journal->overlap.fetch_add(1);
  g_journal->processes.fetch_add(1);
  if (g_journal->process) g_journal->process(pin);
  g_journal->processing.fetch_sub(1);
  return STATUS_SUCCESS;
}

// Writes 0x5150 only when the IRP leads back to a pin, so the tests can tell that a pin-table
// property really reached the pin.
NTSTATUS PinPropGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  *static_cast<ULONG*>(data) = KsGetPinFromIrp(irp) ? 0x5150 : 0;
  irp->IoStatus.Information = 4;
  return STATUS_SUCCESS;
}

// Reports 80 bytes before looking at the buffer. A zero-size buffer gives STATUS_BUFFER_OVERFLOW
// and one under 80 gives STATUS_BUFFER_TOO_SMALL. Otherwise it copies the caller's 64-byte range
// header, sets FormatSize to 80, and stores 0xA or 0xB in Reserved (offset 12) to show which range
// answered.
NTSTATUS Intersect(PVOID, PIRP, PKSP_PIN, PKSDATARANGE caller, PKSDATARANGE mine, ULONG size, PVOID data,
                   PULONG produced) {
  // Range A intersects only callers asking for sub-format A; the answer is 80 bytes.
  if (mine == &g_range_a && caller->SubFormat != kSubA) return STATUS_NO_MATCH;
  *produced = 80;
  if (size == 0) return STATUS_BUFFER_OVERFLOW;
  if (size < 80) return STATUS_BUFFER_TOO_SMALL;
  std::memset(data, 0, 80);
  std::memcpy(data, caller, sizeof(KSDATAFORMAT));
  static_cast<KSDATAFORMAT*>(data)->FormatSize = 80;
  static_cast<KSDATAFORMAT*>(data)->Reserved = mine == &g_range_a ? 0xA : 0xB;
  return STATUS_SUCCESS;
}

const KSPIN_DISPATCH kPinDispatch = {.Create = PinCreate,
                                     .Process = PinProcess,
                                     .SetDataFormat = PinSetFormat,
                                     .SetDeviceState = PinSetState};

// Property id 1 is get-only. It needs a 24-byte property and at least 4 bytes of data.
const KSPROPERTY_ITEM kPinItems[] = {{1, PinPropGet, 24, 4, nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kPinSets[] = {{&kPinPropSet, 1, kPinItems, 0, nullptr}};
const KSAUTOMATION_TABLE kPinTable = {1, sizeof(KSPROPERTY_ITEM), kPinSets, 0, 0, nullptr, 0, 0, nullptr};

// Event id 1 takes 32 bytes of event data.
const KSEVENT_ITEM kFilterEvents[] = {{1, 32, 0, nullptr, nullptr, nullptr}};
const KSEVENT_SET kFilterEventSets[] = {{&kEventSet, 1, kFilterEvents}};
const KSAUTOMATION_TABLE kFilterTable = {0, 0, nullptr, 0, 0, nullptr, 1, sizeof(KSEVENT_ITEM), kFilterEventSets};

// Every pin factory offers both ranges, allows one instance, and uses Intersect.
KSPIN_DESCRIPTOR_EX MakePin(KSPIN_DATAFLOW flow, ULONG flags) {
  KSPIN_DESCRIPTOR_EX d{};
  d.Dispatch = &kPinDispatch;
  d.AutomationTable = &kPinTable;
  d.PinDescriptor.DataRangesCount = 2;
  d.PinDescriptor.DataRanges = g_ranges;
  d.PinDescriptor.DataFlow = flow;
  d.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
  d.PinDescriptor.Category = &kCategory;
  d.Flags = flags;
  d.InstancesPossible = 1;
  d.IntersectHandler = Intersect;
  return d;
}

// Pin 0 flows out and processes in RUN only; pin 1 flows in and processes at DISPATCH_LEVEL.
const KSPIN_DESCRIPTOR_EX kPins[] = {MakePin(KSPIN_DATAFLOW_OUT, KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY),
                                      MakePin(KSPIN_DATAFLOW_IN, KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING)};
const GUID kCategories[] = {kCategory};
const KSFILTER_DESCRIPTOR kFilter = {.AutomationTable = &kFilterTable,
                                     .Version = 1,
                                     .PinDescriptorsCount = 2,
                                     .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                     .PinDescriptors = kPins,
                                     .CategoriesCount = 1,
                                     .Categories = kCategories};
const KSFILTER_DESCRIPTOR* const kFilters[] = {&kFilter};
const KSDEVICE_DESCRIPTOR kDevice = {nullptr, 1, kFilters, 0};

NTSTATUS Entry(PDRIVER_OBJECT object, PUNICODE_STRING path) { return KsInitializeDriver(object, path, &kDevice); }

// Client events: kernel events behind handle values.
std::mutex g_events_mu;
// Maps client handle values to event objects. Each entry holds a reference that TearDown drops.
std::map<uint64_t, PVOID> g_events;
// Takes a new reference for the caller. A handle value with no entry, such as 0x45 in the event
// test, gives STATUS_INVALID_HANDLE.
NTSTATUS Resolve(HANDLE handle, ACCESS_MASK, POBJECT_TYPE, PVOID* object) {
  std::lock_guard<std::mutex> lk(g_events_mu);
  auto it = g_events.find(reinterpret_cast<uint64_t>(handle));
  if (it == g_events.end()) return STATUS_INVALID_HANDLE;
  ObReferenceObject(it->second);
  *object = it->second;
  return STATUS_SUCCESS;
}

class KsPinTest : public ::testing::Test {
 protected:
  // A virtual clock, installed once for the suite, so time moves only through AdvanceBy.
  static void SetUpTestSuite() { ryx::Clock::InstallNew(ryx::ClockMode::kVirtual); }

  // This process is the client for the whole test; the scope stays open until TearDown. The driver
  // is loaded and device 7 is added and started. Exactly one interface of the category is
  // expected, and opening it gives the filter file.
  void SetUp() override {
    g_journal = &journal;
    process = std::make_shared<ClientProcess>(getpid(), 64);
    context.process = process;
    scope = std::make_unique<ryx::kernel::ScopedRequest>(&context);
    ASSERT_EQ(ryx::kernel::LoadDriver(Entry), STATUS_SUCCESS);
    ryx::kernel::BusBoard bus;
    bus.index = 7;
    ASSERT_EQ(ryx::kernel::AddDevice(bus), STATUS_SUCCESS);
    ASSERT_EQ(ryx::kernel::StartDevice(7), STATUS_SUCCESS);
    auto paths = ryx::kernel::EnumerateDeviceInterfaces(kCategory);
    ASSERT_EQ(paths.size(), 1u);
    ASSERT_EQ(ryx::kernel::OpenFile(paths[0], *process, &filter), STATUS_SUCCESS);
    ryx::kernel::SetUserHandleResolver(Resolve);
  }

  // Closes the client's files before unloading the driver, then runs any DPCs still pending, and
  // only then ends the request scope and drops the event references.
  void TearDown() override {
    ryx::kernel::CloseProcessFiles(*process);
    ryx::kernel::UnloadDriver();
    ryx::kernel::RunPendingDpcs();
    scope.reset();
    std::lock_guard<std::mutex> lk(g_events_mu);
    for (auto& [h, e] : g_events) ObDereferenceObject(e);
    g_events.clear();
    g_journal = nullptr;
  }

  // The create buffer: connect record, then a format.
  static std::vector<uint8_t> Create(ULONG pin_id, const GUID& sub, ULONG sample_size = 0) {
    // 72 connect bytes followed by a 64-byte format. Only the pin id at offset 48 is set in the
    // connect part; the rest is zero.
    std::vector<uint8_t> b(72 + sizeof(KSDATAFORMAT));
    ryx::StoreLe32(b, 48, pin_id);
    KSDATAFORMAT f{sizeof(KSDATAFORMAT), 0, sample_size, 0, kMajor, sub, kSpecifier};
    std::memcpy(b.data() + 72, &f, sizeof(f));
    return b;
  }

  // Fills in a 24-byte property header: set GUID at 0, id at 16, get or set flags at 20. Bytes
  // after 24, such as a pin id at 24, stay as the caller passed them.
  NTSTATUS Property(uint64_t file, const GUID& set, ULONG id, std::vector<uint8_t> property, std::vector<uint8_t>* out,
                    uint64_t* info, bool get = true) {
    if (property.size() < 24) property.resize(24);
    std::memcpy(property.data(), &set, 16);
    ryx::StoreLe32(property, 16, id);
    ryx::StoreLe32(property, 20, get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET);
    return ryx::kernel::DeviceControl(*process, file, IOCTL_KS_PROPERTY, property, out, info);
  }

  // A stream header for a buffer in this process.
  static std::vector<uint8_t> Header(void* data, ULONG extent, ULONG used, LONGLONG time = 0, ULONG size = 56) {
    // Only the header size (0), time (8), frame extent (32), data used (36) and data pointer (40)
    // are set; the rest stays zero.
    std::vector<uint8_t> h(size);
    ryx::StoreLe32(h, 0, size);
    ryx::StoreLe64(h, 8, static_cast<uint64_t>(time));
    ryx::StoreLe32(h, 32, extent);
    ryx::StoreLe32(h, 36, used);
    ryx::StoreLe64(h, 40, reinterpret_cast<uint64_t>(data));
    return h;
  }

  struct Completions {
    std::mutex mu;
    std::vector<ryx::kernel::StreamCompletion> done;
    size_t Count() {
      std::lock_guard<std::mutex> lk(mu);
      return done.size();
    }
  };
  // Captures the Completions by reference, so it must outlive every request the callback was
  // passed to.
  ryx::kernel::StreamDone Collect(Completions& c) {
    return [&c](ryx::kernel::StreamCompletion&& s) {
      std::lock_guard<std::mutex> lk(c.mu);
      c.done.push_back(std::move(s));
    };
  }

  Journal journal;
  std::shared_ptr<ClientProcess> process;
  ryx::kernel::RequestContext context;
  std::unique_ptr<ryx::kernel::ScopedRequest> scope;
  uint64_t filter = 0;
  // Page-aligned buffers in this process, which is the client, for stream headers to point at.
  alignas(4096) uint8_t buffers[4][8192] = {};
};

TEST_F(KsPinTest, PinFactoriesAnswerWithSizeQueries) {
  std::vector<uint8_t> out(4);
  uint64_t info = 0;
  ASSERT_EQ(Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, {}, &out, &info), STATUS_SUCCESS);
  EXPECT_EQ(ryx::LoadLe32(out, 0), 2u);

  std::vector<uint8_t> pin_property(32);
  ryx::StoreLe32(pin_property, 24, 0);
  std::vector<uint8_t> none;
  EXPECT_EQ(Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, pin_property, &none, &info),
            STATUS_BUFFER_OVERFLOW);
  // Eight bytes of multiple-item header plus two 64-byte ranges.
  EXPECT_EQ(info, 8u + 64 + 64);
  std::vector<uint8_t> small(8);
  EXPECT_EQ(Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, pin_property, &small, &info),
            STATUS_BUFFER_TOO_SMALL);
  std::vector<uint8_t> ranges(136);
  ASSERT_EQ(Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, pin_property, &ranges, &info), STATUS_SUCCESS);
  // The item count sits at offset 4 of the multiple-item header.
  EXPECT_EQ(ryx::LoadLe32(ranges, 4), 2u);

  // There are only pins 0 and 1, so pin id 2 is refused.
  ryx::StoreLe32(pin_property, 24, 2);
  EXPECT_EQ(Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, pin_property, &out, &info),
            STATUS_INVALID_PARAMETER);
}

TEST_F(KsPinTest, IntersectionTriesEachCallerRangeAgainstEachPinRange) {
  // Two caller ranges: one of a major type the pin has not, one of sub-format B.
  auto request = [&](const GUID& sub) {
    // A 32-byte pin property, then an 8-byte multiple-item header, then the two ranges appended
    // below.
    std::vector<uint8_t> p(32 + 8);
    ryx::StoreLe32(p, 24, 0);
    KSDATARANGE wrong{sizeof(KSDATARANGE), 0, 0, 0, kSubOther, kSubA, kSpecifier};
    KSDATARANGE right{sizeof(KSDATARANGE), 0, 0, 0, kMajor, sub, kSpecifier};
    for (const KSDATARANGE* r : {&wrong, &right}) {
      const auto* b = reinterpret_cast<const uint8_t*>(r);
      p.insert(p.end(), b, b + sizeof(*r));
    }
    // Size 136 (8 + 2*64) and count 2, so both ranges fit exactly.
    ryx::StoreLe32(p, 32, 8 + 2 * 64);
    ryx::StoreLe32(p, 36, 2);
    return p;
  };
  uint64_t info = 0;
  std::vector<uint8_t> none;
  EXPECT_EQ(Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, request(kSubB), &none, &info),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(info, 80u);
  std::vector<uint8_t> out(80);
  // Range A says no match for sub-format B; range B (wildcard sub-format) answers.
  ASSERT_EQ(Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, request(kSubB), &out, &info),
            STATUS_SUCCESS);
  // Offset 12 is Reserved, where Intersect marks which range answered.
  EXPECT_EQ(ryx::LoadLe32(out, 12), 0xBu);
  ASSERT_EQ(Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, request(kSubA), &out, &info),
            STATUS_SUCCESS);
  EXPECT_EQ(ryx::LoadLe32(out, 12), 0xAu);

  // A count that runs past the buffer is refused.
  auto bad = request(kSubA);
  // Three 64-byte ranges would need 200 bytes, but only 136 are there.
  ryx::StoreLe32(bad, 36, 3);
  EXPECT_EQ(Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, bad, &out, &info),
            STATUS_INVALID_PARAMETER);
}

TEST_F(KsPinTest, CreationMatchesRangesInTurnAndCountsInstances) {
  uint64_t pin = 0;
  // A sub-format neither range takes.
  journal.set_format_answer_b = STATUS_NO_MATCH;
  EXPECT_EQ(ryx::kernel::CreatePin(*process, filter, Create(0, kSubOther), &pin), STATUS_NO_MATCH);
  // Range A refuses sample size 7, range B takes it.
  journal.set_format_answer_b = STATUS_SUCCESS;
  journal.calls.clear();
  ASSERT_EQ(ryx::kernel::CreatePin(*process, filter, Create(0, kSubA, 7), &pin), STATUS_SUCCESS);
  // Range A's refusal of sample size 7 makes creation try range B. Only after B accepts does
  // Create run.
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"format A", "format B", "create"}));

  // One instance possible.
  uint64_t second = 0;
  // The second create fails because the factory allows a single instance.
  EXPECT_EQ(ryx::kernel::CreatePin(*process, filter, Create(0, kSubA), &second), STATUS_INSUFFICIENT_RESOURCES);
  std::vector<uint8_t> counts(8), p(32);
  uint64_t info;
  ASSERT_EQ(Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, p, &counts, &info), STATUS_SUCCESS);
  // Offset 4 is the number of current instances; offset 0 is the number possible.
  EXPECT_EQ(ryx::LoadLe32(counts, 4), 1u);
  ASSERT_EQ(ryx::kernel::CloseFile(*process, pin), STATUS_SUCCESS);
  // Closing the first pin frees its instance, so pin 0 can be created again.
  EXPECT_EQ(ryx::kernel::CreatePin(*process, filter, Create(0, kSubA), &second), STATUS_SUCCESS);

  // A refusal other than "no match" ends the creation with its status; bad records are refused.
  journal.set_format_answer_b = STATUS_INVALID_PARAMETER;
  // Pin 1: range A refuses sample size 7, and range B's STATUS_INVALID_PARAMETER ends the creation
  // instead of a further try.
  EXPECT_EQ(ryx::kernel::CreatePin(*process, filter, Create(1, kSubA, 7), &pin), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ryx::kernel::CreatePin(*process, filter, Create(2, kSubA), &pin), STATUS_INVALID_PARAMETER);
  auto truncated = Create(1, kSubA);
  // 100 bytes is short of the 136 that the connect record and format need.
  truncated.resize(100);
  EXPECT_EQ(ryx::kernel::CreatePin(*process, filter, truncated, &pin), STATUS_INVALID_PARAMETER);
}

TEST_F(KsPinTest, StatesStepOneAtATimeAndAFailedStepStays) {
  uint64_t pin = 0;
  ASSERT_EQ(ryx::kernel::CreatePin(*process, filter, Create(0, kSubA), &pin), STATUS_SUCCESS);
  // Going from STOP to RUN passes through ACQUIRE and PAUSE. Failing the step to PAUSE leaves the
  // pin in ACQUIRE.
  journal.fail_to = KSSTATE_PAUSE;
  EXPECT_EQ(ryx::kernel::SetPinState(*process, pin, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  uint32_t state = 9;
  ASSERT_EQ(ryx::kernel::GetPinState(*process, pin, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_ACQUIRE);
  journal.fail_to = static_cast<KSSTATE>(99);
  journal.steps.clear();
  // Through the connection property, as a client sets it.
  std::vector<uint8_t> value(4);
  ryx::StoreLe32(value, 0, KSSTATE_RUN);
  uint64_t info;
  ASSERT_EQ(Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, {}, &value, &info, false),
            STATUS_SUCCESS);
  using S = std::pair<KSSTATE, KSSTATE>;
  // Starts from ACQUIRE, where the failed step left the pin.
  EXPECT_EQ(journal.steps, (std::vector<S>{{KSSTATE_PAUSE, KSSTATE_ACQUIRE}, {KSSTATE_RUN, KSSTATE_PAUSE}}));

  // Closing in RUN steps down to STOP before the bag is freed.
  journal.steps.clear();
  ASSERT_EQ(ryx::kernel::CloseFile(*process, pin), STATUS_SUCCESS);
  EXPECT_EQ(journal.steps, (std::vector<S>{{KSSTATE_PAUSE, KSSTATE_RUN},
                                           {KSSTATE_ACQUIRE, KSSTATE_PAUSE},
                                           {KSSTATE_STOP, KSSTATE_ACQUIRE}}));
  // The bag's free callback ran only after the last step down, so it saw STOP.
  EXPECT_EQ(journal.state_at_free, KSSTATE_STOP);
  // The closed pin's handle is gone.
  EXPECT_EQ(ryx::kernel::SetPinState(*process, pin, KSSTATE_RUN), STATUS_INVALID_HANDLE);
}

TEST_F(KsPinTest, PinPropertiesGoToThePinsTableWithSizeQueries) {
  uint64_t pin = 0;
  ASSERT_EQ(ryx::kernel::CreatePin(*process, filter, Create(0, kSubA), &pin), STATUS_SUCCESS);
  uint64_t info = 0;
  std::vector<uint8_t> none;
  EXPECT_EQ(Property(pin, kPinPropSet, 1, {}, &none, &info), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(info, 4u);
  std::vector<uint8_t> out(4);
  ASSERT_EQ(Property(pin, kPinPropSet, 1, {}, &out, &info), STATUS_SUCCESS);
  // 0x5150 shows that the property handler found the pin from the IRP.
  EXPECT_EQ(ryx::LoadLe32(out, 0), 0x5150u);
  std::vector<uint8_t> format(64);
  ASSERT_EQ(Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, {}, &format, &info),
            STATUS_SUCCESS);
  // Offset 32 of the format is its sub-format.
  EXPECT_EQ(std::memcmp(format.data() + 32, &kSubA, 16), 0);
}

TEST_F(KsPinTest, LeadingEdgeClonesAndCompletion) {
  uint64_t pin = 0;
  ASSERT_EQ(ryx::kernel::CreatePin(*process, filter, Create(0, kSubA), &pin), STATUS_SUCCESS);
  Completions done;
  // Not in STOP.
  EXPECT_EQ(ryx::kernel::SubmitStream(*process, pin, true, Header(buffers[0], 8192, 0), Collect(done)),
            STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(ryx::kernel::SetPinState(*process, pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  // The capture pin consumes buffers, it does not take them.
  EXPECT_EQ(ryx::kernel::SubmitStream(*process, pin, false, Header(buffers[0], 8192, 0), Collect(done)),
            STATUS_INVALID_DEVICE_REQUEST);

  // Process: clone the leading edge, mark the header, advance; remember the clone.
  std::vector<PKSSTREAM_POINTER> clones;
  std::vector<NTSTATUS> advances;
  // Clones each frame at the leading edge (with 24 bytes of context) and stamps the clone's
  // DataUsed with 100 plus its index. It then advances the edge, and stops at the first advance
  // that fails, which is the empty queue.
  journal.process = [&](PKSPIN p) {
    for (PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(p, KSSTREAM_POINTER_STATE_LOCKED); lead;) {
      PKSSTREAM_POINTER clone = nullptr;
      ASSERT_EQ(KsStreamPointerClone(lead, nullptr, 24, &clone), STATUS_SUCCESS);
      EXPECT_NE(KsStreamPointerGetMdl(clone), nullptr);
      clone->StreamHeader->DataUsed = 100 + static_cast<ULONG>(clones.size());
      clones.push_back(clone);
      NTSTATUS s = KsStreamPointerAdvance(lead);
      advances.push_back(s);
      if (!NT_SUCCESS(s)) break;
    }
  };
  // Two headers in one request, a third in another; the pin processes in RUN only.
  auto two = Header(buffers[0], 8192, 0);
  // The second header is 128 bytes. Its size at offset 56 must come back unchanged.
  auto second = Header(buffers[1], 8192, 0, 0, 128);
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_EQ(ryx::kernel::SubmitStream(*process, pin, true, two, Collect(done)), STATUS_PENDING);
  // In PAUSE nothing is processed, because pin 0 processes in RUN only.
  EXPECT_EQ(journal.processes.load(), 0);
  ASSERT_EQ(ryx::kernel::SetPinState(*process, pin, KSSTATE_RUN), STATUS_SUCCESS);
  ryx::kernel::RunPendingDpcs();
  ASSERT_EQ(clones.size(), 2u);
  // With no frame left, the last advance reports STATUS_DEVICE_NOT_READY.
  EXPECT_EQ(advances.back(), STATUS_DEVICE_NOT_READY);
  ASSERT_EQ(ryx::kernel::SubmitStream(*process, pin, true, Header(buffers[2], 8192, 0), Collect(done)),
            STATUS_PENDING);
  // Processing of the third header is done by the time SubmitStream returns, with no DPC run.
  ASSERT_EQ(clones.size(), 3u);

  // A frame completes when its last reference goes; the request when all its frames have.
  KsStreamPointerDelete(clones[1]);
  // Clone 1 was the second frame of the two-frame request. Its request still has frame 0
  // outstanding, so nothing completes yet.
  EXPECT_EQ(done.Count(), 0u);
  KsStreamPointerDelete(clones[2]);
  // Clone 2 was the only frame of the single-header request, so that request completes first.
  ASSERT_EQ(done.Count(), 1u);
  KsStreamPointerDelete(clones[0]);
  ASSERT_EQ(done.Count(), 2u);
  // done[1] is the two-frame request, because it completed last.
  const auto& pair = done.done[1];
  EXPECT_EQ(pair.status, STATUS_SUCCESS);
  ASSERT_EQ(pair.headers.size(), 56u + 128);
  // DataUsed 100 and 101 are the clone stamps, carried back into the client's headers.
  EXPECT_EQ(ryx::LoadLe32(pair.headers, 36), 100u);
  EXPECT_EQ(ryx::LoadLe32(pair.headers, 56 + 36), 101u);
  EXPECT_EQ(ryx::LoadLe32(pair.headers, 56), 128u);
  // Completing every frame also unlocked every buffer's MDL.
  EXPECT_EQ(ryx::kernel::QueryDmaCounters().locked_mdls, 0u);
}

TEST_F(KsPinTest, StopFlushesWhatTheDriverDidNotTake) {
  uint64_t pin = 0;
  ASSERT_EQ(ryx::kernel::CreatePin(*process, filter, Create(1, kSubA), &pin), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::SetPinState(*process, pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  Completions done;
  // Render headers that are full (DataUsed equal to the extent, 8192) and carry times 0, 1 and 2
  // stay pending.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(ryx::kernel::SubmitStream(*process, pin, false, Header(buffers[i], 8192, 8192, i), Collect(done)),
              STATUS_PENDING);
  // Render buffers must hold what they claim; a buffer that is not the caller's is refused.
  EXPECT_EQ(ryx::kernel::SubmitStream(*process, pin, false, Header(buffers[0], 100, 200), Collect(done)),
            STATUS_INVALID_PARAMETER);
  // 0x1000 is not a mapped address of this process, so locking it fails.
  EXPECT_EQ(ryx::kernel::SubmitStream(*process, pin, false, Header(reinterpret_cast<void*>(0x1000), 4096, 4096),
                                      Collect(done)),
            STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(done.Count(), 0u);
  // Stepping down to STOP cancels all three pending frames and unlocks their buffers.
  ASSERT_EQ(ryx::kernel::SetPinState(*process, pin, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(done.Count(), 3u);
  for (auto& c : done.done) EXPECT_EQ(c.status, STATUS_CANCELLED);
  EXPECT_EQ(ryx::kernel::QueryDmaCounters().locked_mdls, 0u);
}

TEST_F(KsPinTest, ProcessRunsOneAtATimeAndMissesNoRequest) {
  uint64_t pin = 0;
  ASSERT_EQ(ryx::kernel::CreatePin(*process, filter, Create(1, kSubA), &pin), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::SetPinState(*process, pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  ryx::kernel::RunPendingDpcs();
  PKSPIN ks_pin = journal.last_pin;
  std::atomic<int> nested{0};
  // Only the first run asks for processing again, from inside Process. That request must lead to
  // exactly one more run afterwards, which gives 2 runs in all.
  journal.process = [&](PKSPIN p) {
    // A request made while Process runs is served by another run afterwards, not inside this one.
    if (nested.fetch_add(1) == 0) KsPinAttemptProcessing(p, FALSE);
    std::this_thread::yield();
  };
  journal.processes = 0;
  KsPinAttemptProcessing(ks_pin, FALSE);
  EXPECT_EQ(journal.processes.load(), 2);
  std::vector<std::thread> threads;
  // Four threads with 200 attempts each. Since runs are serialised, PinProcess must never see an
  // overlap.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      ryx::Clock::IdleScope idle;
      for (int i = 0; i < 200; ++i) KsPinAttemptProcessing(ks_pin, FALSE);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(journal.overlap.load(), 0);
}

TEST_F(KsPinTest, ClocksRunHoldAndReset) {
  ryx::Clock& clock = ryx::Clock::Get();
  uint64_t fast = 0, pin = 0;
  // Made with 101 and 100. Over 1,000,000 units of system time this clock advances 1,010,000, as
  // the check below shows.
  ASSERT_EQ(ryx::kernel::CreateClock(*process, 101, 100, &fast), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::CreatePin(*process, filter, Create(1, kSubA), &pin), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::SetPinClock(*process, pin, fast), STATUS_SUCCESS);
  int64_t t = -1, system = 0;
  ASSERT_EQ(ryx::kernel::SetClockState(*process, fast, KSSTATE_RUN), STATUS_SUCCESS);
  clock.AdvanceBy(1000000);
  ASSERT_EQ(ryx::kernel::ReadClock(*process, fast, &t, &system), STATUS_SUCCESS);
  EXPECT_EQ(t, 1010000);
  EXPECT_EQ(system, clock.Now());
  // In PAUSE the clock holds its time while system time moves on.
  ASSERT_EQ(ryx::kernel::SetClockState(*process, fast, KSSTATE_PAUSE), STATUS_SUCCESS);
  clock.AdvanceBy(1000000);
  PIKSREFERENCECLOCK driver_view = nullptr;
  ASSERT_EQ(KsPinGetReferenceClockInterface(journal.last_pin, &driver_view), STATUS_SUCCESS);
  EXPECT_EQ(driver_view->GetTime(), 1010000);
  // The pin keeps its clock alive after the client closed it.
  ASSERT_EQ(ryx::kernel::CloseFile(*process, fast), STATUS_SUCCESS);
  EXPECT_EQ(driver_view->GetTime(), 1010000);
  // Drops the reference that KsPinGetReferenceClockInterface added.
  driver_view->Release();
  // A pin takes a clock only in STOP.
  uint64_t other = 0;
  ASSERT_EQ(ryx::kernel::CreateClock(*process, 1, 1, &other), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::SetPinState(*process, pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  // In ACQUIRE the pin refuses a new clock.
  EXPECT_EQ(ryx::kernel::SetPinClock(*process, pin, other), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(ryx::kernel::SetClockState(*process, other, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::ReadClock(*process, other, &t, nullptr), STATUS_SUCCESS);
  // The stopped clock reads 0. A null system-time pointer is accepted.
  EXPECT_EQ(t, 0);
}

TEST_F(KsPinTest, EventsEnabledOnAFilterAreSignalledUntilDisabled) {
  PVOID body = nullptr;
  ASSERT_EQ(ryx::kernel::CreateObject(*ExEventObjectType, sizeof(KEVENT), nullptr, &body), STATUS_SUCCESS);
  auto* event = static_cast<PKEVENT>(body);
  KeInitializeEvent(event, NotificationEvent, FALSE);
  {
    std::lock_guard<std::mutex> lk(g_events_mu);
    // Handle value 0x44 now resolves, through Resolve, to this event.
    g_events[0x44] = body;
  }
  // The event header: set GUID at 0, id at 16 and enable flags at 20. The data that follows holds
  // the notify type at 0 and the handle at 8.
  std::vector<uint8_t> ev(24);
  std::memcpy(ev.data(), &kEventSet, 16);
  ryx::StoreLe32(ev, 16, 1);
  ryx::StoreLe32(ev, 20, KSEVENT_TYPE_ENABLE);
  std::vector<uint8_t> data(32);
  ryx::StoreLe32(data, 0, KSEVENTF_EVENT_HANDLE);
  ryx::StoreLe64(data, 8, 0x44);
  uint64_t info;
  ASSERT_EQ(ryx::kernel::DeviceControl(*process, filter, IOCTL_KS_ENABLE_EVENT, ev, &data, &info), STATUS_SUCCESS);
  // A handle that is no event of the client's.
  std::vector<uint8_t> bad = data;
  ryx::StoreLe64(bad, 8, 0x45);
  EXPECT_EQ(ryx::kernel::DeviceControl(*process, filter, IOCTL_KS_ENABLE_EVENT, ev, &bad, &info), STATUS_INVALID_HANDLE);

  uint64_t pin = 0;
  ASSERT_EQ(ryx::kernel::CreatePin(*process, filter, Create(1, kSubA), &pin), STATUS_SUCCESS);
  PKSFILTER ks_filter = KsPinGetParentFilter(journal.last_pin);
  ASSERT_NE(ks_filter, nullptr);
  // Event id 2 was never enabled, so the event stays clear.
  KsGenerateEvents(ks_filter, &kEventSet, 2, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(KeReadStateEvent(event), 0);
  KsGenerateEvents(ks_filter, &kEventSet, 1, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(KeReadStateEvent(event), 1);
  KeClearEvent(event);
  std::vector<uint8_t> empty;
  // The same event data passed as input names the enabled entry to remove.
  ASSERT_EQ(ryx::kernel::DeviceControl(*process, filter, IOCTL_KS_DISABLE_EVENT, data, &empty, &info), STATUS_SUCCESS);
  KsGenerateEvents(ks_filter, &kEventSet, 1, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(KeReadStateEvent(event), 0);
  // A second disable finds nothing.
  EXPECT_EQ(ryx::kernel::DeviceControl(*process, filter, IOCTL_KS_DISABLE_EVENT, data, &empty, &info),
            STATUS_NOT_FOUND);
}

TEST_F(KsPinTest, ClosingTheFilterClosesItsPinsAndAProcessItsFiles) {
  uint64_t capture = 0, render = 0;
  ASSERT_EQ(ryx::kernel::CreatePin(*process, filter, Create(0, kSubA), &capture), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::CreatePin(*process, filter, Create(1, kSubA), &render), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::SetPinState(*process, render, KSSTATE_PAUSE), STATUS_SUCCESS);
  Completions done;
  ASSERT_EQ(ryx::kernel::SubmitStream(*process, render, false, Header(buffers[0], 8192, 8192), Collect(done)),
            STATUS_PENDING);
  // Closing the filter also closes both pins, which completes the pending render request.
  ASSERT_EQ(ryx::kernel::CloseFile(*process, filter), STATUS_SUCCESS);
  EXPECT_EQ(done.Count(), 1u);
  uint32_t state;
  EXPECT_EQ(ryx::kernel::GetPinState(*process, capture, &state), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ryx::kernel::GetPinState(*process, render, &state), STATUS_INVALID_HANDLE);
}

// Lookups run concurrently: a filter closed (with its pin) while other threads' requests run on them.
TEST_F(KsPinTest, RequestsRacingACloseSeeTheFileOrAnInvalidHandle) {
  uint64_t pin = 0;
  ASSERT_EQ(ryx::kernel::CreatePin(*process, filter, Create(0, kSubA), &pin), STATUS_SUCCESS);
  std::atomic<bool> go{false};
  std::atomic<int> served{0};
  std::atomic<int> wrong{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      ryx::Clock::IdleScope idle;
      while (!go.load()) std::this_thread::yield();
      // Odd threads read the pin's property; even threads read the filter's topology categories.
      const uint64_t file = t % 2 ? pin : filter;
      for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> out(24);
        uint64_t info = 0;
        NTSTATUS s = t % 2 ? Property(file, kPinPropSet, 1, {}, &out, &info)
                           : Property(file, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES, {}, &out, &info);
        // An invalid handle is the expected end once the close has happened. Any other failure, or
        // a wrong pin value, counts as wrong.
        if (s == STATUS_INVALID_HANDLE) break;
        if (t % 2 && s == STATUS_SUCCESS && ryx::LoadLe32(out, 0) != 0x5150) wrong.fetch_add(1);
        if (s != STATUS_SUCCESS) wrong.fetch_add(1);
        served.fetch_add(1);
      }
      finished.fetch_add(1);
    });
  go = true;
  while (served.load() < 200 && finished.load() < 4) std::this_thread::yield();
  EXPECT_EQ(ryx::kernel::CloseFile(*process, filter), STATUS_SUCCESS);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::vector<uint8_t> out(4);
  uint64_t info = 0;
  // Closing the filter removed the pin's handle too.
  EXPECT_EQ(Property(pin, kPinPropSet, 1, {}, &out, &info), STATUS_INVALID_HANDLE);
}

}  // namespace
