// What the foundation costs, as ratios to plain work measured in the same run:
//
//  - one register read through the whole request path (client DeviceIoControl, the socket, the board host,
//    the property handler, the board register and back), once with the small test driver and once through
//    the device access library and the boards' driver, against the same read as a local call on the model;
//  - a DMA chain into client memory (the model's engine walking descriptors in a common buffer, writing
//    through the host bus into the scattered pages of a client buffer), against memcpy of the same bytes.
//
// The board host runs in this process on the real clock. The DMA half runs the board model without a host
// on a virtual clock, its thread serving the board as the board thread does; what is measured is the work of
// moving the data (the services) and not the model's simulated bus time (1 GB/s) between them.
//
// The kernel layer's headers and the user-mode ones cannot share a unit, so this file is compiled twice:
// with RYX_FOUNDATION_DMA_SIDE for the DMA half, and without it for the request half and main.
#include <benchmark/benchmark.h>

#include <chrono>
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

#include "dma_side.h"

namespace ryx::bench {
namespace {

std::unique_ptr<DmaSide> g_dma;

DmaSide* AcquireDma(std::string* error) {
  if (g_dma) return g_dma.get();
  ReleaseHostSide();
  Clock::InstallNew(ClockMode::kVirtual);
  auto side = MakeDmaSide(error);
  if (!side) return nullptr;
  g_dma = std::move(side);
  return g_dma.get();
}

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
    // A client's pages serve one engine run: a chain kept from the last iteration is set up again.
    const auto t0 = std::chrono::steady_clock::now();
    chain.reset();
    chain = std::make_unique<Chain>(*side, client.data(), static_cast<ULONG>(bytes));
    const double setup = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!chain->Ready()) {
      state.SkipWithError("the chain could not be set up");
      break;
    }
    double host = 0;
    if (!chain->Run(&host)) {
      state.SkipWithError("the engine did not finish");
      break;
    }
    state.SetIterationTime(host + (mapped_each_time ? setup : 0));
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
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("dma_chain_mapped_each_time/" + s).c_str(), BM_DmaChain, bytes, true)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime();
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
      // Timed by hand (the DMA runs), the name carries "/manual_time".
      std::string name = run.run_name.str();
      if (const size_t at = name.find("/manual_time"); at != std::string::npos) name.erase(at);
      times_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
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
