/*
 * Supplies the shared machinery for the driver tests. Two global environments put every sleep on a
 * virtual clock and keep the registry in a private temporary database. RecordingRegisters stands
 * in for the board's register window, ClientScope stands in for a client process, and ClientEvents
 * stands in for that process's event handles. DriverTest gives each test a device whose BA0 maps
 * onto the recording words, so every driver register access lands in that array and its log, and
 * it builds custom property requests. ClientEvents keeps its table in file-level state behind one
 * mutex, and the resolver it installs reads that state on every handle lookup.
 */
#include "fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "ryx/byteorder.h"
#include "ryx/clock.h"
#include "ryx/registry_store.h"
#include "windriver/interrupts.h"
#include "windriver/registers.h"

// Every sleep of the driver runs on a virtual clock that a pump advances whenever all threads wait.
class VirtualClockEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ryx::Clock::InstallNew(ryx::ClockMode::kVirtual);
    ryx::Clock::Get().StartPump();
  }
  void TearDown() override { ryx::Clock::Get().StopPump(); }
};
// Registered during static initialisation, before any test runs; Google Test takes ownership of
// the environment and calls SetUp before the first test and TearDown after the last.
static ::testing::Environment* const g_clock_env = ::testing::AddGlobalTestEnvironment(new VirtualClockEnvironment);

// The driver opens its device key whenever a board starts; no test of this program may reach the user's
// registry, so the default database is one in a folder of the program's own.
class PrivateRegistryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the template must be a writable array rather than
    // a string literal.
    char tmpl[] = "/tmp/ryx-windriver-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    // The final argument 1 overwrites any value already set, so the tests never use a registry
    // named by whoever launched them.
    setenv("RYX_REGISTRY", (folder_ + "/registry.sqlite3").c_str(), 1);
    ryx::registry::UseDatabase("");
  }
  void TearDown() override {
    ryx::registry::UseDatabase("");
    unsetenv("RYX_REGISTRY");
    // folder_ stays empty when mkdtemp failed, because the assertion returns before the
    // assignment; nothing is removed then.
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

 private:
  std::string folder_;
};
static ::testing::Environment* const g_registry_env =
    ::testing::AddGlobalTestEnvironment(new PrivateRegistryEnvironment);

// 2048 zeroed 32-bit words make an 8192-byte window; the registration takes its size in bytes,
// hence the factor of 4.
RecordingRegisters::RecordingRegisters() : words_(2048, 0) {
  ryx::RegisterMmioWindow(words_.data(), words_.size() * 4, this);
}
RecordingRegisters::~RecordingRegisters() { ryx::UnregisterMmioWindow(words_.data()); }

uint32_t RecordingRegisters::MmioRead32(size_t offset) {
  // Offsets arrive in bytes; dividing by 4 gives the register index used by the log and by
  // operator[].
  ULONG reg = static_cast<ULONG>(offset / 4);
  // Reads are logged with the value returned and writes with the value stored, in the order they
  // happen.
  log_.push_back({false, reg, words_[reg]});
  return words_[reg];
}
void RecordingRegisters::MmioWrite32(size_t offset, uint32_t value) {
  ULONG reg = static_cast<ULONG>(offset / 4);
  log_.push_back({true, reg, value});
  words_[reg] = value;
}
size_t RecordingRegisters::Reads(ULONG reg) const {
  size_t n = 0;
  for (const Access& a : log_) n += !a.write && a.reg == reg;
  return n;
}
size_t RecordingRegisters::Writes(ULONG reg) const {
  size_t n = 0;
  for (const Access& a : log_) n += a.write && a.reg == reg;
  return n;
}
std::vector<ULONG> RecordingRegisters::WrittenValues(ULONG reg) const {
  std::vector<ULONG> v;
  for (const Access& a : log_)
    if (a.write && a.reg == reg) v.push_back(a.value);
  return v;
}

ClientScope::ClientScope(pid_t pid, int width) {
  context.process = std::make_shared<ryx::kernel::ClientProcess>(pid, width);
  // The upcall forwards to answer when a test has set it, and otherwise returns
  // STATUS_NOT_SUPPORTED. It captures this, so the ClientScope must outlive every use of context.
  context.upcall = [this](ryx::wire::Upcall kind, const std::vector<uint8_t>& body, const std::vector<int>&) {
    if (answer) return answer(kind, body);
    return ryx::kernel::UpcallResult{STATUS_NOT_SUPPORTED, {}, {}};
  };
  // The request scope is created only after context is complete, and it is deleted together with
  // the ClientScope.
  scope_ = new ryx::kernel::ScopedRequest(&context);
}
ClientScope::~ClientScope() { delete scope_; }

namespace {
std::mutex g_events_mu;
// Shared by every ClientEvents: the events keyed by (pid, handle), a signal count per event
// object, and the last handle a lookup asked for.
std::map<std::pair<LONGLONG, ULONGLONG>, PVOID> g_events;
std::map<PVOID, int> g_signals;
ULONGLONG g_last_resolved = 0;

void Signalled(PVOID object, PVOID) {
  std::lock_guard<std::mutex> lk(g_events_mu);
  ++g_signals[object];
}
const KDISPATCHER_HOOKS kHooks = {Signalled, nullptr};

NTSTATUS Resolve(HANDLE handle, ACCESS_MASK, POBJECT_TYPE, PVOID* object) {
  std::lock_guard<std::mutex> lk(g_events_mu);
  g_last_resolved = reinterpret_cast<ULONGLONG>(handle);
  // The handle is recorded before the lookup, so LastResolved reports failed lookups too; only
  // handles of the current client process are found.
  auto it = g_events.find({CurrentClientProcess(), g_last_resolved});
  if (it == g_events.end()) return STATUS_INVALID_HANDLE;
  // The caller receives a reference of its own; the table keeps its reference until Remove or
  // ~ClientEvents.
  ObReferenceObject(it->second);
  *object = it->second;
  return STATUS_SUCCESS;
}
}  // namespace

ClientEvents::ClientEvents() { ryx::kernel::SetUserHandleResolver(Resolve); }
ClientEvents::~ClientEvents() {
  std::lock_guard<std::mutex> lk(g_events_mu);
  for (auto& [key, object] : g_events) ObDereferenceObject(object);
  g_events.clear();
  g_signals.clear();
}
PKEVENT ClientEvents::Add(LONGLONG pid, ULONGLONG handle) {
  PVOID body = nullptr;
  EXPECT_EQ(ryx::kernel::CreateObject(*ExEventObjectType, sizeof(KEVENT), nullptr, &body), STATUS_SUCCESS);
  // A synchronization event that starts unsignalled; the signal-counting hook is attached before
  // the event is published in the table.
  KeInitializeEvent(static_cast<PKEVENT>(body), SynchronizationEvent, FALSE);
  ryx::kernel::SetDispatcherHooks(body, &kHooks, nullptr);
  std::lock_guard<std::mutex> lk(g_events_mu);
  g_events[{pid, handle}] = body;
  return static_cast<PKEVENT>(body);
}
void ClientEvents::Remove(LONGLONG pid, ULONGLONG handle) {
  std::lock_guard<std::mutex> lk(g_events_mu);
  auto it = g_events.find({pid, handle});
  if (it == g_events.end()) return;
  ObDereferenceObject(it->second);
  g_events.erase(it);
}
int ClientEvents::Signals(PKEVENT event) const {
  std::lock_guard<std::mutex> lk(g_events_mu);
  auto it = g_signals.find(event);
  return it == g_signals.end() ? 0 : it->second;
}
ULONGLONG ClientEvents::LastResolved() const {
  std::lock_guard<std::mutex> lk(g_events_mu);
  return g_last_resolved;
}

void DriverTest::SetUp() {
  device = CreateDeviceObject(nullptr);
  ASSERT_NE(device, nullptr);
  // The driver's BA0 points at the recording words, so its register accesses go through regs. The
  // board ID register is preset to device->board_id before MapRegisterPointers runs.
  device->ba0.mapped = const_cast<ULONG*>(regs.Base());
  device->ba0.size = kBa0Length;
  device->board_id = kBoardId;
  device->power_state = PowerDeviceD0;
  regs[RegBoardID] = kBoardId;
  MapRegisterPointers(device);
}

void DriverTest::TearDown() {
  ClearSubscriptions(device);
  DestroyDeviceObject(device);
  // DPCs left pending by the test run here, after the device is destroyed, so none carry over into
  // the next test.
  ryx::kernel::RunPendingDpcs();
}

DriverTest::Result DriverTest::Custom(ULONG id, bool get, std::vector<uint8_t> property, size_t data_size,
                                      bool caller32, std::optional<std::vector<uint8_t>> data) {
  // A short property buffer is zero-padded to the header size, then the header for the custom set,
  // the id and the direction is written over its start.
  if (property.size() < kPropertyHeaderSize) property.resize(kPropertyHeaderSize);
  PropertyHeader{kRyxCustomPropsSet, id, get ? kPropertyFlagGet : kPropertyFlagSet}.Build(property);
  // The data buffer starts from data when given, otherwise from zeros, and is cut or zero-padded
  // to data_size.
  std::vector<uint8_t> out = data ? *data : std::vector<uint8_t>(data_size, 0);
  out.resize(data_size);
  PropertyCall call;
  call.device = device;
  call.id = id;
  call.property = property;
  call.data = out;
  call.caller32 = caller32;
  NTSTATUS status = get ? ServeCustomGet(call) : ServeCustomSet(call);
  return {status, call.information, out};
}

DriverTest::Result DriverTest::RegisterGet(ULONG reg, ULONG mask, ULONG shift) {
  std::vector<uint8_t> rec(RegisterRequest::kSize);
  RegisterRequest r;
  r.reg = reg;
  r.mask = mask;
  r.shift = shift;
  r.Build(rec);
  // The same encoded record serves as both the property and the data buffer, so data_size is the
  // record's own size.
  return Custom(kPropRegister, true, rec, rec.size(), false, rec);
}

DriverTest::Result DriverTest::RegisterSet(ULONG reg, ULONG value, ULONG mask, ULONG shift) {
  std::vector<uint8_t> rec(RegisterRequest::kSize);
  RegisterRequest r;
  r.reg = reg;
  r.value = value;
  r.mask = mask;
  r.shift = shift;
  r.Build(rec);
  return Custom(kPropRegister, false, rec, rec.size(), false, rec);
}

ULONG DriverTest::Word(const std::vector<uint8_t>& b, size_t at) { return ryx::LoadLe32(b, at); }
void DriverTest::PutWord(std::vector<uint8_t>& b, size_t at, ULONG v) { ryx::StoreLe32(b, at, v); }
