// What the foundation costs, as ratios to plain work measured in the same run:
//
//  - one register read through the whole request path (client DeviceIoControl, the socket, the board host,
//    the property handler, the board register and back), once with the small test driver and once through
//    the device access library and the boards' driver, against the same read as a local call on the model;
//  - a DMA chain into client memory (the model's engine walking descriptors in a common buffer, writing
//    through the host bus into the scattered pages of a client buffer), against memcpy of the same bytes.
//
// The board host runs in this process on the real clock. The DMA half runs the board model without a host
// on a virtual clock that the benchmark steps, so what is measured is the work of moving the data and not
// the model's simulated bus time (1 GB/s).
//
// The kernel layer's headers and the user-mode ones cannot share a unit, so this file is compiled twice:
// with RYX_FOUNDATION_DMA_SIDE for the DMA half, and without it for the request half and main.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ryx::bench {

// Each half owns a process-wide setup that installs the process clock, so only one may live at a time:
// acquiring one releases the other.
void ReleaseHostSide();
void ReleaseDmaSide();
void RegisterDmaBenchmarks();

// Transfer sizes of the DMA benchmarks: a small block, a line-set and a whole HD frame store.
constexpr size_t kDmaSizes[] = {64 << 10, 1 << 20, 8 << 20};

inline std::string SizeName(size_t bytes) {
  return bytes >= (1 << 20) ? std::to_string(bytes >> 20) + "MB" : std::to_string(bytes >> 10) + "KB";
}

}  // namespace ryx::bench

#ifdef RYX_FOUNDATION_DMA_SIDE

#include <sys/mman.h>
#include <unistd.h>

#include "nt/dma.h"
#include "ryx/clock.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/client.h"
#include "ryx/sim/board.h"
#include "ryx/sim/board_runner.h"

namespace ryx::bench {
namespace {

using kernel::ClientProcess;
using kernel::RequestContext;
using kernel::ScopedRequest;

constexpr uint32_t kCardToHost = 0x80000000u;
constexpr uint32_t kCardAddress = 0x100000;  // clear of frame 0's first lines, inside every board's memory
constexpr uint32_t kRegDma1First = 32;       // engine 1's first descriptor, four words
constexpr uint32_t kRegDmaControl = 48;      // go bits 0-3
constexpr uint32_t kRegDmaIntControl = 49;   // writing bit 27 acknowledges engine 1's completion
constexpr uint32_t kEngine1Done = 1u << 27;

// Anonymous pages, touched once so that no benchmark pays for first faults.
class Pages {
 public:
  explicit Pages(size_t bytes) : size_((bytes + 4095) & ~size_t{4095}) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    if (base_) std::memset(base_, 0, size_);
  }
  ~Pages() {
    if (base_) munmap(base_, size_);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  uint8_t* data() const { return base_; }

 private:
  size_t size_;
  uint8_t* base_ = nullptr;
};

// The list routine runs inside GetScatterGatherList; it only keeps the list.
void KeepList(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST list, PVOID context) {
  *static_cast<PSCATTER_GATHER_LIST*>(context) = list;
}

class AtDispatch {
 public:
  AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
  ~AtDispatch() { KeLowerIrql(old_); }

 private:
  KIRQL old_ = PASSIVE_LEVEL;
};

// A board, its runner on the host bus, a bus-master adapter, and this process as the client.
struct DmaSide {
  std::unique_ptr<sim::Board> board;
  std::unique_ptr<sim::BoardRunner> runner;
  PDMA_ADAPTER adapter = nullptr;
  RequestContext self;

  ~DmaSide() {
    runner.reset();
    if (adapter) adapter->DmaOperations->PutDmaAdapter(adapter);
  }
};

std::unique_ptr<DmaSide> g_dma;

DmaSide* AcquireDma(std::string* error) {
  if (g_dma) return g_dma.get();
  ReleaseHostSide();
  Clock::InstallNew(ClockMode::kVirtual);
  auto side = std::make_unique<DmaSide>();
  side->board = sim::Board::Create(sim::BoardConfig{}, error);
  if (!side->board) return nullptr;
  side->runner = std::make_unique<sim::BoardRunner>(*side->board, kernel::HostBus());
  DEVICE_DESCRIPTION d{};
  d.Version = DEVICE_DESCRIPTION_VERSION1;
  d.Master = TRUE;
  d.ScatterGather = TRUE;
  d.Dma32BitAddresses = TRUE;
  d.InterfaceType = PCIBus;
  d.MaximumLength = 0xFFFFFFFF;
  side->adapter = IoGetDmaAdapter(nullptr, &d, nullptr);
  if (!side->adapter) {
    *error = "no DMA adapter";
    return nullptr;
  }
  side->self.process = std::make_shared<ClientProcess>(getpid(), 64);
  g_dma = std::move(side);
  return g_dma.get();
}

// One card-to-host transfer of a client buffer, as a driver sets it up: the buffer locked, its
// scatter/gather list, and one descriptor per element in a common buffer.
class Chain {
 public:
  Chain(DmaSide& side, uint8_t* buffer, ULONG bytes) : side_(side) {
    mdl_ = IoAllocateMdl(buffer, bytes, FALSE, FALSE, nullptr);
    if (!mdl_) return;
    {
      ScopedRequest in(&side_.self);
      if (MmProbeAndLockPages(mdl_, UserMode, IoWriteAccess) != STATUS_SUCCESS) return;
    }
    locked_ = true;
    {
      AtDispatch raised;
      if (side_.adapter->DmaOperations->GetScatterGatherList(side_.adapter, nullptr, mdl_,
                                                             MmGetMdlVirtualAddress(mdl_), bytes, KeepList,
                                                             &list_, FALSE) != STATUS_SUCCESS) {
        list_ = nullptr;
        return;
      }
    }
    if (!list_) return;
    descriptor_bytes_ = (list_->NumberOfElements * 16 + 4095) & ~4095u;
    descriptors_ = static_cast<uint32_t*>(side_.adapter->DmaOperations->AllocateCommonBuffer(
        side_.adapter, descriptor_bytes_, &logical_, FALSE));
    if (!descriptors_) return;
    uint32_t card = kCardAddress;
    for (ULONG i = 0; i < list_->NumberOfElements; ++i) {
      const SCATTER_GATHER_ELEMENT& e = list_->Elements[i];
      uint32_t* d = descriptors_ + 4 * i;
      d[0] = static_cast<uint32_t>(e.Address.QuadPart);
      d[1] = card;
      d[2] = kCardToHost | (e.Length / 4);
      d[3] = i + 1 < list_->NumberOfElements ? static_cast<uint32_t>(logical_.QuadPart) + 16 * (i + 1) : 0;
      card += e.Length;
    }
    ready_ = true;
  }

  ~Chain() {
    if (descriptors_) {
      side_.adapter->DmaOperations->FreeCommonBuffer(side_.adapter, descriptor_bytes_, logical_, descriptors_,
                                                     FALSE);
    }
    if (list_) {
      AtDispatch raised;
      side_.adapter->DmaOperations->PutScatterGatherList(side_.adapter, list_, FALSE);
    }
    if (locked_) MmUnlockPages(mdl_);
    if (mdl_) IoFreeMdl(mdl_);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  bool Ready() const { return ready_; }
  ULONG Elements() const { return list_ ? list_->NumberOfElements : 0; }

  // Starts engine 1 on the chain as the driver does and steps the board until the engine is done.
  bool Run() {
    sim::Board& board = *side_.board;
    board.Write(kRegDmaIntControl, board.Read(kRegDmaIntControl) | kEngine1Done);
    for (uint32_t r = 0; r < 4; ++r) board.Write(kRegDma1First + r, descriptors_[r]);
    board.Write(kRegDmaControl, board.Read(kRegDmaControl) | 1u);
    // Planning and the transfer are two services apart; a few more allow for other model events.
    for (int i = 0; i < 16; ++i) {
      const Time next = side_.runner->Service();
      if (!(board.Read(kRegDmaControl) & 1u)) return true;
      if (next == kForever) return false;
      const Time now = Clock::Get().Now();
      if (next > now) Clock::Get().AdvanceBy(next - now);
    }
    return false;
  }

 private:
  DmaSide& side_;
  PMDL mdl_ = nullptr;
  bool locked_ = false;
  PSCATTER_GATHER_LIST list_ = nullptr;
  ULONG descriptor_bytes_ = 0;
  uint32_t* descriptors_ = nullptr;
  PHYSICAL_ADDRESS logical_{};
  bool ready_ = false;
};

// The card pattern for a size, written once into the board's memory; returns it for checking.
std::vector<uint8_t> FillCard(sim::Board& board, size_t bytes) {
  std::vector<uint8_t> pattern(bytes);
  for (size_t i = 0; i < bytes; ++i) pattern[i] = static_cast<uint8_t>(i * 13 + (i >> 12) + 1);
  board.WriteFrameMemory(kCardAddress, pattern.data(), pattern.size());
  return pattern;
}

void BM_Memcpy(benchmark::State& state, size_t bytes) {
  Pages from(bytes), to(bytes);
  if (!from.data() || !to.data()) {
    state.SkipWithError("no memory");
    return;
  }
  std::memset(from.data(), 0x5A, bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// mapped_each_time: the driver's per-transfer work (lock, list, descriptors, put back) is timed too.
void BM_DmaChain(benchmark::State& state, size_t bytes, bool mapped_each_time) {
  std::string error;
  DmaSide* side = AcquireDma(&error);
  if (!side) {
    state.SkipWithError(("DMA set-up failed: " + error).c_str());
    return;
  }
  const std::vector<uint8_t> pattern = FillCard(*side->board, bytes);
  Pages client(bytes);
  if (!client.data()) {
    state.SkipWithError("no memory");
    return;
  }
  const uint64_t faults = side->board->DmaFaultCount();
  auto chain = std::make_unique<Chain>(*side, client.data(), static_cast<ULONG>(bytes));
  if (!chain->Ready()) {
    state.SkipWithError("the chain could not be set up");
    return;
  }
  // Checked once before timing: every byte arrived and nothing faulted.
  if (!chain->Run() || std::memcmp(client.data(), pattern.data(), bytes) != 0 ||
      side->board->DmaFaultCount() != faults) {
    state.SkipWithError("the chain did not deliver the card's bytes");
    return;
  }
  state.counters["descriptors"] = chain->Elements();
  for (auto _ : state) {
    // A client's pages serve one engine run: a chain kept from the last iteration is set up again, untimed.
    if (!mapped_each_time) state.PauseTiming();
    chain.reset();
    chain = std::make_unique<Chain>(*side, client.data(), static_cast<ULONG>(bytes));
    if (!mapped_each_time) state.ResumeTiming();
    if (!chain->Ready()) {
      state.SkipWithError("the chain could not be set up");
      break;
    }
    if (!chain->Run()) {
      state.SkipWithError("the engine did not finish");
      break;
    }
    benchmark::ClobberMemory();
  }
  if (side->board->DmaFaultCount() != faults) state.SkipWithError("the engine faulted while timed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

void ReleaseDmaSide() { g_dma.reset(); }

void RegisterDmaBenchmarks() {
  for (size_t bytes : kDmaSizes) {
    const std::string s = SizeName(bytes);
    benchmark::RegisterBenchmark(("memcpy/" + s).c_str(), BM_Memcpy, bytes)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("dma_chain/" + s).c_str(), BM_DmaChain, bytes, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("dma_chain_mapped_each_time/" + s).c_str(), BM_DmaChain, bytes, true)
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace ryx::bench

#else  // the request half and main

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "ryx/boardhost/host.h"
#include "ryx/sim/board.h"
#include "ryx/win32.h"
#include "test_driver.h"

// The boards' driver; its kernel header cannot share a unit with the user-mode one.
NTSTATUS DriverEntry(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

namespace ryx::bench {
namespace {

using boardhost::testing::kTestSet;

constexpr uint32_t kBoardIdRegister = RegBoardID;
constexpr uint32_t kDefaultBoardId = 0x10196500;

// The test driver's register record.
struct Record {
  KSPROPERTY header;
  ULONG a;  // register
  ULONG b;  // value
  ULONGLONG c;
};

// A board host in this process with one default board, on the real clock, and its client handles.
struct HostSide {
  bool real_driver = false;
  std::string dir;
  std::unique_ptr<boardhost::Host> host;
  HANDLE test_device = INVALID_HANDLE_VALUE;          // test driver: its filter
  std::unique_ptr<COrx2WinDriverInterface> library;  // boards' driver: the library's board

  ~HostSide() {
    library.reset();
    if (test_device != INVALID_HANDLE_VALUE) CloseHandle(test_device);
    user::Disconnect();
    host.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::unique_ptr<HostSide> g_host;

HANDLE OpenTestDevice() {
  HDEVINFO set = SetupDiGetClassDevsA(&kTestSet, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof(data);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &kTestSet, 0, &data)) {
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
    std::vector<char> buf(need);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buf.data());
    detail->cbSize = 8;
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr)) {
      h = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return h;
}

// The host with the wanted driver, started on first use.
HostSide* AcquireHost(bool real_driver, std::string* error) {
  if (g_host && g_host->real_driver == real_driver) return g_host.get();
  ReleaseHostSide();
  ReleaseDmaSide();
  auto side = std::make_unique<HostSide>();
  side->real_driver = real_driver;
  char tmpl[] = "/tmp/ryx-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *error = "no temporary folder";
    return nullptr;
  }
  side->dir = tmpl;
  boardhost::HostOptions options;
  options.driver_entry = real_driver ? DriverEntry : boardhost::testing::TestDriverEntry;
  options.virtual_clock = false;
  options.socket_path = side->dir + "/run/boardhost.sock";
  options.data_folder = side->dir + "/data";
  options.registry_path = side->dir + "/registry.sqlite3";
  side->host = std::make_unique<boardhost::Host>(options);
  if (!side->host->Start(error)) return nullptr;
  user::SetBoardHostSocket(options.socket_path);
  if (real_driver) {
    side->library = std::make_unique<COrx2WinDriverInterface>();
    if (!side->library->Open(0, false, 0)) {
      *error = "the library could not open board 0";
      return nullptr;
    }
  } else {
    side->test_device = OpenTestDevice();
    if (side->test_device == INVALID_HANDLE_VALUE) {
      *error = "the test driver's filter could not be opened";
      return nullptr;
    }
  }
  g_host = std::move(side);
  return g_host.get();
}

bool ReadThroughTestDriver(HANDLE device, uint32_t reg, uint32_t* value) {
  Record r{};
  r.header.Set = kTestSet;
  r.header.Id = boardhost::testing::kTestRegister;
  r.header.Flags = KSPROPERTY_TYPE_GET;
  r.a = reg;
  DWORD n = 0;
  if (!DeviceIoControl(device, IOCTL_KS_PROPERTY, &r, sizeof r, &r, sizeof r, &n, nullptr) || n != sizeof r) {
    return false;
  }
  *value = r.b;
  return true;
}

// The reference: the same register read as a local call on the board model.
void BM_LocalRead(benchmark::State& state) {
  std::string error;
  HostSide* side = g_host ? g_host.get() : AcquireHost(false, &error);
  if (!side) {
    state.SkipWithError(("board host failed: " + error).c_str());
    return;
  }
  sim::Board& board = side->host->Board(0);
  if (board.Read(kBoardIdRegister) != kDefaultBoardId) {
    state.SkipWithError("the model's board ID is wrong");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(board.Read(kBoardIdRegister));
}

void BM_TestDriverRead(benchmark::State& state) {
  std::string error;
  HostSide* side = AcquireHost(false, &error);
  if (!side) {
    state.SkipWithError(("board host failed: " + error).c_str());
    return;
  }
  uint32_t value = 0;
  if (!ReadThroughTestDriver(side->test_device, kBoardIdRegister, &value) || value != kDefaultBoardId) {
    state.SkipWithError("the request did not read the board ID");
    return;
  }
  for (auto _ : state) {
    if (!ReadThroughTestDriver(side->test_device, kBoardIdRegister, &value)) {
      state.SkipWithError("a request failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}

void BM_LibraryRead(benchmark::State& state) {
  std::string error;
  HostSide* side = AcquireHost(true, &error);
  if (!side) {
    state.SkipWithError(("board host failed: " + error).c_str());
    return;
  }
  uint32_t value = 0;
  if (!side->library->ReadRegister(kBoardIdRegister, &value) || value != kDefaultBoardId) {
    state.SkipWithError("the library did not read the board ID");
    return;
  }
  for (auto _ : state) {
    if (!side->library->ReadRegister(kBoardIdRegister, &value)) {
      state.SkipWithError("a read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}

// Prints the ratios after the usual table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the mean stands for the benchmark; a single run stands for itself.
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (run.error_occurred || !(mean || single)) continue;
      times_[run.run_name.str()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSummary (ratio = time / reference time of the same run)\n");
    const double local = Time("local_read");
    std::printf("register read, reference: a local call on the board model\n");
    Ratio("test driver request", Time("test_driver_read"), local);
    Ratio("library ReadRegister", Time("library_read"), local);
    std::printf("DMA chain into client pages, reference: memcpy of the same bytes\n");
    for (size_t bytes : kDmaSizes) {
      const std::string s = SizeName(bytes);
      const double copy = Time("memcpy/" + s);
      Ratio(s + " chain only", Time("dma_chain/" + s), copy);
      Ratio(s + " mapped each time", Time("dma_chain_mapped_each_time/" + s), copy);
    }
  }

 private:
  static void Ratio(const std::string& what, double time, double reference) {
    if (time <= 0 || reference <= 0) {
      std::printf("  %-24s not measured\n", what.c_str());
    } else {
      std::printf("  %-24s x%.1f\n", what.c_str(), time / reference);
    }
  }
  double Time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> times_;
};

}  // namespace

void ReleaseHostSide() { g_host.reset(); }

}  // namespace ryx::bench

int main(int argc, char** argv) {
  using namespace ryx::bench;
  benchmark::RegisterBenchmark("local_read", BM_LocalRead);
  benchmark::RegisterBenchmark("test_driver_read", BM_TestDriverRead)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("library_read", BM_LibraryRead)->Unit(benchmark::kMicrosecond);
  RegisterDmaBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ReleaseHostSide();
  ReleaseDmaSide();
  return 0;
}

#endif
