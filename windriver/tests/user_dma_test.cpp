// User DMA against a simulated board on the kernel layer's bus: the descriptor chains written into the
// shared pages, engine choice, refusals, the page-pool limit, a stalled engine on the virtual clock,
// completions and list routines after the request returned, the audio segment of AutoCirculate, and a
// client process's buffer filled from a board frame through the whole driver.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "fixture.h"
#include "ryx/clock.h"
#include "ryx/kernel/bus.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/faults.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/kernel/pnp.h"
#include "ryx/sim/board.h"
#include "ryx/sim/board_runner.h"
#include "windriver/driver.h"
#include "windriver/features.h"
#include "windriver/interrupts.h"
#include "windriver/property_server.h"
#include "windriver/user_dma.h"

namespace {

constexpr int kBusIndex = 5;
constexpr ULONG kBoardId = 0x10196500;  // four engines, 16 frames of 8 MB
constexpr ULONG kFrameSize = 0x800000;

// Page-aligned host memory, zeroed.
class HostBuffer {
 public:
  explicit HostBuffer(size_t bytes) : size_(bytes) {
    void* p = nullptr;
    EXPECT_EQ(posix_memalign(&p, 4096, bytes), 0);
    data_ = static_cast<uint8_t*>(p);
    std::memset(data_, 0, bytes);
  }
  ~HostBuffer() { free(data_); }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  uint8_t* data() { return data_; }
  ULONGLONG address() const { return reinterpret_cast<ULONGLONG>(data_); }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed) >> 2);
  return v;
}

// A device started by hand on a board on the bus, with the board's engines and the DPC thread running.
class UserDma : public ::testing::Test {
 protected:
  void SetUp() override {
    ryx::sim::BoardConfig config;
    config.board_id = kBoardId;
    board = ryx::sim::Board::Create(config);
    ASSERT_TRUE(board);
    bus = ryx::kernel::AttachBoard(kBusIndex, board.get());
    runner = std::make_unique<ryx::sim::BoardRunner>(*board, ryx::kernel::HostBus());
    runner->Start();
    ryx::kernel::StartDpcThread();
    device = CreateDeviceObject(&ks);
    ks.Context = device;
    auto& list = resources.List[0].PartialResourceList;
    auto memory = [&](ULONGLONG start, ULONG length) {
      auto& d = list.PartialDescriptors[list.Count++];
      d.Type = CmResourceTypeMemory;
      d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(start);
      d.u.Memory.Length = length;
    };
    memory(bus.ba0_physical, 0x2000);
    memory(bus.ba1_physical, static_cast<ULONG>(board->Ba1Size()));
    auto& irq = list.PartialDescriptors[list.Count++];
    irq.Type = CmResourceTypeInterrupt;
    irq.u.Interrupt.Level = bus.irql;
    irq.u.Interrupt.Vector = bus.vector;
    irq.u.Interrupt.Affinity = 1;
    resources.Count = 1;
    ASSERT_EQ(PnpStart(&ks, nullptr, &resources, &resources), STATUS_SUCCESS);
    client = std::make_unique<ClientScope>(getpid(), 64);
    baseline = ryx::kernel::QueryDmaCounters();
  }

  void TearDown() override {
    client.reset();
    ReleaseHardware(device);
    DestroyDeviceObject(device);
    ryx::kernel::StopDpcThread();
    runner->Stop();
    ryx::kernel::DetachBoard(kBusIndex);
    ryx::kernel::ClearDmaFaults();
  }

  // Property 5 from this (64-bit) client.
  NTSTATUS Property5(bool get, ULONG engine, HostBuffer& buffer, ULONG bytes, ULONG frame, ULONG offset,
                     bool synchronous, ULONGLONG host2 = 0, ULONG bytes2 = 0) {
    DmaTransferRequest q;
    q.engine = engine;
    q.host = buffer.address();
    q.frame = frame;
    q.bytes = bytes;
    q.offset = offset;
    q.host2 = host2;
    q.bytes2 = bytes2;
    q.synchronous = synchronous ? 1 : 0;
    std::vector<uint8_t> rec(DmaTransferRequest::Size(RecordLayout::k64Bit));
    q.Build(rec, RecordLayout::k64Bit);
    PropertyHeader{kRyxCustomPropsSet, kPropDmaTransfer, get ? kPropertyFlagGet : kPropertyFlagSet}.Build(rec);
    std::vector<uint8_t> out = rec;
    PropertyCall call;
    call.device = device;
    call.id = kPropDmaTransfer;
    call.property = rec;
    call.data = out;
    return get ? ServeCustomGet(call) : ServeCustomSet(call);
  }

  // Board to host on a taken engine, straight into DoDmaTransfer.
  NTSTATUS ToHost(ULONG engine, HostBuffer& buffer, ULONG bytes, ULONG frame = 0, ULONG offset = 0,
                  BOOLEAN wait = TRUE) {
    EXPECT_EQ(PickDmaEngine(device, engine), engine);
    return DoDmaTransfer(device, {.direction = kDmaBoardToHost,
                                  .engine = engine,
                                  .address = buffer.address(),
                                  .frame = frame,
                                  .bytes = bytes,
                                  .offset = offset,
                                  .wait = wait});
  }

  // Waits on the virtual clock until the engine's transfer has ended and given back all it held: the DPC
  // thread clears the request first and gives the engine back last, so the engine says when it is over.
  bool WaitEnded(ULONG engine, ryx::Time limit = ryx::Milliseconds(500)) {
    const ryx::Time end = ryx::Now() + limit;
    auto ended = [&] { return !device->user_dma_requests[engine] && !device->claims.dma_busy[engine - 1]; };
    while (!ended() && ryx::Now() < end) ryx::Clock::Get().SleepFor(ryx::Microseconds(50));
    return ended();
  }

  void ExpectNothingHeld() {
    for (ULONG e = 1; e <= kDmaEngineCount; ++e) {
      EXPECT_EQ(device->user_dma_requests[e], nullptr) << e;
      EXPECT_FALSE(device->user_dma_active[e]) << e;
      EXPECT_EQ(device->claims.dma_busy[e - 1], 0) << e;
    }
    for (size_t i = 0; i < kDescriptorPageCount; ++i) ASSERT_EQ(device->descriptor_page_busy[i], 0) << i;
    const ryx::kernel::DmaCounters now = ryx::kernel::QueryDmaCounters();
    EXPECT_EQ(now.scatter_gather_lists, baseline.scatter_gather_lists);
    EXPECT_EQ(now.mdls, baseline.mdls);
    EXPECT_EQ(now.locked_mdls, baseline.locked_mdls);
  }

  volatile ULONG* Descriptor(ULONG page, ULONG slot) {
    return reinterpret_cast<volatile ULONG*>(static_cast<PUCHAR>(device->descriptor_pages[page].kernel) +
                                             slot * kDescriptorSize);
  }
  ULONG BusAddressOf(ULONG page, ULONG slot) {
    return static_cast<ULONG>(device->descriptor_pages[page].logical.QuadPart) + slot * kDescriptorSize;
  }

  std::unique_ptr<ryx::sim::Board> board;
  ryx::kernel::BusBoard bus;
  std::unique_ptr<ryx::sim::BoardRunner> runner;
  KSDEVICE ks{};
  COrx2Device* device = nullptr;
  CM_RESOURCE_LIST resources{};
  std::unique_ptr<ClientScope> client;
  ryx::kernel::DmaCounters baseline;
};

TEST_F(UserDma, SixteenBytesTakeOneDescriptor) {
  const std::vector<uint8_t> data = Pattern(16, 7);
  const ULONG card = 3 * kFrameSize + 0x40;
  ASSERT_TRUE(board->WriteFrameMemory(card, data.data(), data.size()));
  HostBuffer buffer(4096);
  ASSERT_EQ(ToHost(1, buffer, 16, 3, 0x40), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer.data(), data.data(), 16), 0);

  volatile ULONG* d = Descriptor(0, 0);
  EXPECT_EQ(d[kDescriptorHostAddress] & 0xFFF, 0u);
  EXPECT_EQ(d[kDescriptorCardAddress], card);
  EXPECT_EQ(d[kDescriptorControl], 4u | kDescriptorCardToHost);
  EXPECT_EQ(d[kDescriptorNext], 0u);
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(board->Read(DmaEngineRegister(1) + i), d[i]) << i;
  ExpectNothingHeld();
}

// A buffer of 256 pages fills one descriptor page; one page more links a second page to it.
TEST_F(UserDma, ChainsAcrossDescriptorPages) {
  struct Case {
    ULONG pages;
    bool to_board;
  };
  for (const Case c : {Case{256, false}, Case{257, true}, Case{3, true}}) {
    SCOPED_TRACE(c.pages);
    const ULONG bytes = c.pages * 4096;
    HostBuffer buffer(bytes);
    const std::vector<uint8_t> data = Pattern(bytes, c.pages);
    const ULONG frame = 2;
    if (c.to_board) {
      std::memcpy(buffer.data(), data.data(), bytes);
      ASSERT_EQ(PickDmaEngine(device, 2), 2u);
      ASSERT_EQ(DoDmaTransfer(device, {.direction = kDmaHostToBoard,
                                       .engine = 2,
                                       .address = buffer.address(),
                                       .frame = frame,
                                       .bytes = bytes,
                                       .wait = TRUE}),
                STATUS_SUCCESS);
      std::vector<uint8_t> back(bytes);
      ASSERT_TRUE(board->ReadFrameMemory(frame * kFrameSize, back.data(), bytes));
      EXPECT_TRUE(back == data);
    } else {
      ASSERT_TRUE(board->WriteFrameMemory(frame * kFrameSize, data.data(), bytes));
      ASSERT_EQ(ToHost(2, buffer, bytes, frame), STATUS_SUCCESS);
      EXPECT_EQ(std::memcmp(buffer.data(), data.data(), bytes), 0);
    }
    for (ULONG i = 0; i < c.pages; ++i) {
      volatile ULONG* d = Descriptor(i / 256, i % 256);
      ASSERT_EQ(d[kDescriptorCardAddress], frame * kFrameSize + i * 4096) << i;
      ASSERT_EQ(d[kDescriptorControl], 1024u | (c.to_board ? 0 : kDescriptorCardToHost)) << i;
      const ULONG next = i + 1 == c.pages ? 0 : BusAddressOf((i + 1) / 256, (i + 1) % 256);
      ASSERT_EQ(d[kDescriptorNext], next) << i;
    }
    ExpectNothingHeld();
  }
}

// Fourteen descriptor pages at most: 14 x 256 pages move, one page more is refused with nothing kept.
TEST_F(UserDma, PagePoolLimit) {
  const ULONG limit = kUserChainPageLimit * kDescriptorsPerPage;
  {
    HostBuffer buffer((limit + 1) * 4096);
    EXPECT_EQ(ToHost(1, buffer, (limit + 1) * 4096), STATUS_INSUFFICIENT_RESOURCES);
    ExpectNothingHeld();
  }
  {
    HostBuffer buffer(limit * 4096);
    const std::vector<uint8_t> tail = Pattern(4096, 3);
    ASSERT_TRUE(board->WriteFrameMemory((limit - 1) * 4096, tail.data(), tail.size()));
    ASSERT_EQ(ToHost(1, buffer, limit * 4096), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(buffer.data() + (limit - 1) * 4096, tail.data(), 4096), 0);
    ExpectNothingHeld();
  }
  // More pages than adapter 1 maps for one transfer.
  {
    const ULONG granted = device->adapter1_map_registers;
    device->adapter1_map_registers = 2;
    HostBuffer buffer(3 * 4096);
    EXPECT_EQ(ToHost(1, buffer, 3 * 4096), STATUS_INSUFFICIENT_RESOURCES);
    device->adapter1_map_registers = granted;
    ExpectNothingHeld();
  }
  // No free descriptor page at all (the video transfers hold them).
  for (auto& busy : device->descriptor_page_busy) busy = 1;
  HostBuffer buffer(4096);
  EXPECT_EQ(ToHost(1, buffer, 16), STATUS_INSUFFICIENT_RESOURCES);
  for (auto& busy : device->descriptor_page_busy) busy = 0;
  ExpectNothingHeld();
}

TEST_F(UserDma, EngineChoice) {
  HostBuffer buffer(4096);
  // Engines 1-3 busy: engine 7 finds nothing for a user transfer, and nothing changes.
  for (ULONG e = 1; e <= 3; ++e) ASSERT_EQ(PickDmaEngine(device, e), e);
  EXPECT_EQ(Property5(true, kDmaEngineFirstFree, buffer, 16, 0, 0, true), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(device->claims.dma_busy[3], 0);  // engine 4 was taken for the try and given back
  for (ULONG e = 1; e <= 3; ++e) ReleaseDmaEngine(device, e - 1);
  ExpectNothingHeld();

  // Engine 4 exists on this board but takes no user transfers; engine 0 is the library's lock.
  EXPECT_EQ(Property5(true, 4, buffer, 16, 0, 0, true), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Property5(true, 0, buffer, 16, 0, 0, true), STATUS_INSUFFICIENT_RESOURCES);
  ExpectNothingHeld();

  // Engine 1 busy: 7 takes engine 2.
  ASSERT_EQ(PickDmaEngine(device, 1), 1u);
  board->ClearWriteLog();
  EXPECT_EQ(Property5(true, kDmaEngineFirstFree, buffer, 16, 0, 0, true), STATUS_SUCCESS);
  bool engine2 = false;
  for (const auto& e : board->WriteLog()) engine2 |= e.reg == DmaEngineRegister(2);
  EXPECT_TRUE(engine2);
  ReleaseDmaEngine(device, 0);
  ExpectNothingHeld();
}

TEST_F(UserDma, WordsOnlyAndNothingEmpty) {
  HostBuffer buffer(8192);
  const struct {
    const char* name;
    ULONG address_offset, bytes, offset;
    NTSTATUS status;
  } cases[] = {
      {"address", 2, 16, 0, STATUS_INVALID_PARAMETER},
      {"byte count", 0, 18, 0, STATUS_INVALID_PARAMETER},
      {"frame offset", 0, 16, 6, STATUS_INVALID_PARAMETER},
      {"no bytes", 0, 0, 0, STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(PickDmaEngine(device, 1), 1u);
    EXPECT_EQ(DoDmaTransfer(device, {.direction = kDmaBoardToHost,
                                     .engine = 1,
                                     .address = buffer.address() + c.address_offset,
                                     .bytes = c.bytes,
                                     .offset = c.offset,
                                     .wait = TRUE}),
              c.status)
        << c.name;
    ExpectNothingHeld();
  }
  // A buffer the client does not have.
  ASSERT_EQ(PickDmaEngine(device, 1), 1u);
  EXPECT_EQ(DoDmaTransfer(device, {.direction = kDmaBoardToHost, .engine = 1, .address = 0x1000, .bytes = 16, .wait = TRUE}),
            STATUS_INSUFFICIENT_RESOURCES);
  ExpectNothingHeld();
}

// A waiting transfer on an engine that does not finish: a failure after 100 ms for the caller, while
// the transfer keeps its engine, pages and locked buffer until the engine completes after all.
TEST_F(UserDma, StalledEngineTimesOutAndFinishesLater) {
  const std::vector<uint8_t> data = Pattern(8192, 5);
  ASSERT_TRUE(board->WriteFrameMemory(0, data.data(), data.size()));
  ryx::sim::Faults faults;
  faults.stalled_dma_engines = 1;  // engine 1
  board->SetFaults(faults);

  HostBuffer buffer(8192);
  const ryx::Time start = ryx::Now();
  EXPECT_EQ(ToHost(1, buffer, 8192), STATUS_IO_TIMEOUT);
  EXPECT_GE(ryx::Now() - start, ryx::Milliseconds(100));
  EXPECT_TRUE(device->user_dma_active[1]);
  EXPECT_EQ(PickDmaEngine(device, 1), 0u);
  EXPECT_EQ(device->descriptor_page_busy[0], 1);
  EXPECT_EQ(ryx::kernel::QueryDmaCounters().locked_mdls, baseline.locked_mdls + 1);

  board->SetFaults({});
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(std::memcmp(buffer.data(), data.data(), data.size()), 0);
  ExpectNothingHeld();
}

// Asked to stop what is late (AutoCirculate's transfers), the call ends the transfer before it returns:
// the engine reset and free, the pages and buffer given back, and the buffer never written afterwards.
TEST_F(UserDma, LateTransferStoppedBeforeTheCallReturns) {
  const std::vector<uint8_t> data = Pattern(8192, 5);
  ASSERT_TRUE(board->WriteFrameMemory(0, data.data(), data.size()));
  ryx::sim::Faults faults;
  faults.stalled_dma_engines = 1;
  board->SetFaults(faults);
  HostBuffer buffer(8192);
  ASSERT_EQ(PickDmaEngine(device, 1), 1u);
  EXPECT_EQ(DoDmaTransfer(device, {.direction = kDmaBoardToHost,
                                   .engine = 1,
                                   .address = buffer.address(),
                                   .bytes = 8192,
                                   .wait = TRUE,
                                   .stop_late = TRUE}),
            STATUS_IO_TIMEOUT);
  ExpectNothingHeld();
  EXPECT_EQ(board->Read(RegDMAControl) & 1, 0u);  // the engine no longer runs

  board->SetFaults({});
  ryx::Clock::Get().SleepFor(ryx::Milliseconds(50));
  EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + buffer.size(), [](uint8_t v) { return v == 0; }));
  ASSERT_EQ(ToHost(1, buffer, 8192), STATUS_SUCCESS);  // the engine takes the next transfer
  EXPECT_EQ(std::memcmp(buffer.data(), data.data(), data.size()), 0);
  ExpectNothingHeld();
}

TEST_F(UserDma, StalledTransferEndsWithTheDevice) {
  ryx::sim::Faults faults;
  faults.stalled_dma_engines = 2;  // engine 2
  board->SetFaults(faults);
  HostBuffer buffer(4096);
  EXPECT_EQ(ToHost(2, buffer, 4096), STATUS_IO_TIMEOUT);
  ReleaseHardware(device);
  ExpectNothingHeld();
}

// Without the wait the request returns at once; the DPC finishes the transfer afterwards.
TEST_F(UserDma, CompletionAfterReturn) {
  const std::vector<uint8_t> data = Pattern(4096, 9);
  ASSERT_TRUE(board->WriteFrameMemory(5 * kFrameSize, data.data(), data.size()));
  HostBuffer buffer(4096);
  EXPECT_EQ(Property5(true, 3, buffer, 4096, 5, 0, false), STATUS_SUCCESS);
  EXPECT_TRUE(device->user_dma_active[3]);
  ASSERT_TRUE(WaitEnded(3));
  EXPECT_EQ(std::memcmp(buffer.data(), data.data(), data.size()), 0);
  ExpectNothingHeld();
}

// Which transfer an engine's completion belongs to is the interrupt service routine's to say: a stream
// transfer's completion whose DPC runs only after a user transfer has taken the engine does not end the
// user transfer, which goes on until its own completion.
TEST_F(UserDma, AnEarlierCompletionsDpcLeavesTheNextTransferRunning) {
  ryx::kernel::StopDpcThread();
  // A chain the engine runs for no user transfer (as a stream transfer's), which completes at once: 16
  // bytes of the board into the back half of its own descriptor page.
  ASSERT_EQ(PickDmaEngine(device, 1), 1u);
  ASSERT_EQ(InterlockedExchange(&device->descriptor_page_busy[0], 1), 0);
  volatile ULONG* d = Descriptor(0, 0);
  d[kDescriptorHostAddress] = BusAddressOf(0, 128);
  d[kDescriptorCardAddress] = 0;
  d[kDescriptorControl] = 4 | kDescriptorCardToHost;
  d[kDescriptorNext] = 0;
  const ULONG first[4] = {d[0], d[1], d[2], d[3]};
  StartDmaEngine(device, 1, first);
  // Its interrupt is served and the DPC queued, not yet run; the engine is free again (as a stream
  // transfer's completion frees it in the service routine).
  for (int i = 0; i < 1000 && !(device->isr_flags & IsrFlagOfEngine(1)); ++i)
    ryx::Clock::Get().SleepFor(ryx::Microseconds(50));
  ASSERT_TRUE(device->isr_flags & IsrFlagOfEngine(1));
  ASSERT_GT(ryx::kernel::PendingDpcCount(), 0u);
  InterlockedExchange(&device->descriptor_page_busy[0], 0);
  ReleaseDmaEngine(device, 0);

  // A user transfer takes the engine before that DPC runs, and does not finish yet.
  const std::vector<uint8_t> data = Pattern(4096, 3);
  ASSERT_TRUE(board->WriteFrameMemory(0, data.data(), data.size()));
  ryx::sim::Faults faults;
  faults.stalled_dma_engines = 1;
  board->SetFaults(faults);
  HostBuffer buffer(4096);
  ASSERT_EQ(ToHost(1, buffer, 4096, 0, 0, FALSE), STATUS_SUCCESS);
  ryx::kernel::RunPendingDpcs();
  EXPECT_NE(device->user_dma_requests[1], nullptr) << "the earlier completion ended the transfer";
  EXPECT_EQ(device->claims.dma_busy[0], 1);

  // Its own completion ends it, with the bytes it moved.
  ryx::kernel::StartDpcThread();
  board->SetFaults({});
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(std::memcmp(buffer.data(), data.data(), data.size()), 0);
  ExpectNothingHeld();
}

// An adapter whose list routine runs later than GetScatterGatherList returns, as Windows may do it.
struct DeferringAdapter {
  DMA_ADAPTER adapter{};
  DMA_OPERATIONS operations{};
  PDMA_ADAPTER real = nullptr;
  // Set by the requester's thread, looked for by the test's.
  std::atomic<PSCATTER_GATHER_LIST> list = nullptr;
  std::atomic<PVOID> context = nullptr;

  static DeferringAdapter* Of(PDMA_ADAPTER a) { return reinterpret_cast<DeferringAdapter*>(a); }
  static void Capture(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST list, PVOID context) {
    current->list = list;
    current->context = context;
  }
  static NTSTATUS Get(PDMA_ADAPTER a, PDEVICE_OBJECT dev, PMDL mdl, PVOID va, ULONG length, PDRIVER_LIST_CONTROL,
                      PVOID context, BOOLEAN write) {
    PDMA_ADAPTER real = Of(a)->real;
    return real->DmaOperations->GetScatterGatherList(real, dev, mdl, va, length, Capture, context, write);
  }
  static void Put(PDMA_ADAPTER a, PSCATTER_GATHER_LIST list, BOOLEAN write) {
    PDMA_ADAPTER real = Of(a)->real;
    real->DmaOperations->PutScatterGatherList(real, list, write);
  }
  // Runs the driver's routine now, at DISPATCH level as the adapter would.
  void RunRoutine() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    BuildUserDmaDescriptors(nullptr, nullptr, list, context);
    KeLowerIrql(old);
  }

  explicit DeferringAdapter(PDMA_ADAPTER real_adapter) : real(real_adapter) {
    operations = *real->DmaOperations;
    operations.GetScatterGatherList = Get;
    operations.PutScatterGatherList = Put;
    adapter.DmaOperations = &operations;
    current = this;
  }
  static inline DeferringAdapter* current = nullptr;
};

TEST_F(UserDma, ListRoutineAfterReturn) {
  PDMA_ADAPTER real = device->adapter1;
  DeferringAdapter deferring(real);
  device->adapter1 = &deferring.adapter;
  const std::vector<uint8_t> data = Pattern(4096, 11);
  ASSERT_TRUE(board->WriteFrameMemory(0, data.data(), data.size()));

  // The request has returned before the routine starts the engine.
  HostBuffer buffer(4096);
  EXPECT_EQ(ToHost(1, buffer, 4096, 0, 0, FALSE), STATUS_SUCCESS);
  ASSERT_NE(deferring.list, nullptr);
  EXPECT_FALSE(device->user_dma_active[1]);
  deferring.RunRoutine();
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(std::memcmp(buffer.data(), data.data(), data.size()), 0);
  ExpectNothingHeld();

  // A routine that fails late gives everything back itself and tells the waiting requester.
  deferring.list = nullptr;
  NTSTATUS status = STATUS_PENDING;
  std::thread requester = ryx::StartThread([&] {
    ClientScope scope(getpid(), 64);
    status = ToHost(1, buffer, 4096);
  });
  while (!deferring.list) ryx::Clock::Get().SleepFor(ryx::Microseconds(10));
  for (auto& busy : device->descriptor_page_busy) busy = 1;
  deferring.RunRoutine();
  {
    ryx::Clock::IdleScope idle;
    requester.join();
  }
  for (auto& busy : device->descriptor_page_busy) busy = 0;
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  device->adapter1 = real;
  ExpectNothingHeld();
}

TEST_F(UserDma, SecondSegmentNeedsAnAutoCirculateEngine) {
  HostBuffer buffer(4096), audio(4096);
  EXPECT_EQ(Property5(true, 1, buffer, 16, 0, 0, true, audio.address(), 256), STATUS_SUCCESS);
  EXPECT_EQ(Descriptor(0, 0)[kDescriptorNext], 0u);  // the video alone
  ExpectNothingHeld();
}

// AutoCirculate's audio: board-to-host audio from the input ring in the last frame store, split where it
// passes the ring's end, into the client's buffer after its slot header.
TEST_F(UserDma, AudioSegmentWrapsTheRing) {
  const ULONG ring = 15 * kFrameSize + kAudioInputOffset;  // board memory of input ring position 0x100000
  const ULONG start = kAudioInputOffset + kAudioRingSize - 16;
  const ULONG end = kAudioInputOffset + 32;
  const std::vector<uint8_t> head = Pattern(16, 1), tail = Pattern(32, 2);
  ASSERT_TRUE(board->WriteFrameMemory(ring + kAudioRingSize - 16, head.data(), 16));
  ASSERT_TRUE(board->WriteFrameMemory(ring, tail.data(), 32));
  auto moves = [](COrx2Device*, UserDmaRequest*) { return true; };

  struct Case {
    ULONG bytes2;
    UCHAR flag;
    NTSTATUS status;
    ULONG audio_bytes;
  };
  for (const Case c : {Case{128, 0, STATUS_SUCCESS, 48}, Case{16, 0, STATUS_SUCCESS, 0},
                       Case{32, 1, STATUS_INSUFFICIENT_RESOURCES, 0}}) {
    SCOPED_TRACE(c.bytes2);
    HostBuffer video(4096), audio(4096);
    UserDmaAudio place;
    place.input_start = start;
    place.input_end = end;
    place.place = moves;
    ASSERT_EQ(PickDmaEngine(device, 1), 1u);
    device->engine_autocirculate_channel[1] = 2;  // bound to input channel 1 for this transfer
    EXPECT_EQ(DoDmaTransfer(device, {.direction = kDmaBoardToHost,
                                     .engine = 1,
                                     .address = video.address(),
                                     .bytes = 16,
                                     .address2 = audio.address(),
                                     .bytes2 = c.bytes2,
                                     .flag_byte = c.flag,
                                     .wait = TRUE,
                                     .audio = &place}),
              c.status);
    ExpectNothingHeld();
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(place.bytes, c.audio_bytes);
    EXPECT_EQ(place.slot, ((start - kAudioInputOffset) / 4) % 6);
    if (c.audio_bytes == 0) {
      EXPECT_EQ(Descriptor(0, 0)[kDescriptorNext], 0u);
      continue;
    }
    // Six channels: the audio lands after the 24-byte slot header.
    EXPECT_EQ(std::memcmp(audio.data() + 24, head.data(), 16), 0);
    EXPECT_EQ(std::memcmp(audio.data() + 40, tail.data(), 32), 0);
    EXPECT_EQ(Descriptor(0, 0)[kDescriptorNext], BusAddressOf(0, 1));
    EXPECT_EQ(Descriptor(0, 1)[kDescriptorCardAddress], ring + kAudioRingSize - 16);
    EXPECT_EQ(Descriptor(0, 1)[kDescriptorControl], 4u | kDescriptorCardToHost);
    EXPECT_EQ(Descriptor(0, 2)[kDescriptorCardAddress], ring);
    EXPECT_EQ(Descriptor(0, 2)[kDescriptorControl], 8u | kDescriptorCardToHost);
    EXPECT_EQ(Descriptor(0, 2)[kDescriptorNext], 0u);
  }
  // Every transfer, refused or done, leaves the engine unbound.
  EXPECT_EQ(device->engine_autocirculate_channel[1], kNoAutoCirculateChannel);
}

// The whole path: the driver loaded by the kernel layer, a client process of its own whose buffer the
// board's engine fills through the host bus while the request is served.
TEST(UserDmaEndToEnd, ClientBufferFilledFromABoardFrame) {
  ryx::sim::BoardConfig config;
  config.board_id = kBoardId;
  auto board = ryx::sim::Board::Create(config);
  ASSERT_TRUE(board);
  const int index = 7;
  ryx::kernel::BusBoard bus = ryx::kernel::AttachBoard(index, board.get());
  ryx::sim::BoardRunner runner(*board, ryx::kernel::HostBus());
  runner.Start();
  ryx::kernel::StartDpcThread();
  ASSERT_EQ(ryx::kernel::LoadDriver(DriverEntry), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::AddDevice(bus), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::StartDevice(index), STATUS_SUCCESS);

  constexpr ULONG kBytes = 64 * 1024;
  const std::vector<uint8_t> frame = Pattern(kBytes, 42);
  ASSERT_TRUE(board->WriteFrameMemory(2 * kFrameSize + 0x1000, frame.data(), kBytes));
  HostBuffer buffer(kBytes);  // the child's copy is the one the board fills

  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    _exit(std::memcmp(buffer.data(), frame.data(), kBytes) == 0 ? 0 : 1);
  }

  ryx::kernel::ClientProcess process(child, 64);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  {
    ClientScope scope(child, 64);
    auto paths = ryx::kernel::EnumerateDeviceInterfaces(kRyxCustomPropsGuid);
    ASSERT_EQ(paths.size(), 1u);
    uint64_t file = 0;
    ASSERT_EQ(ryx::kernel::OpenFile(paths[0], process, &file), STATUS_SUCCESS);
    DmaTransferRequest q;
    q.header.flags = kPropertyFlagGet;
    q.engine = kDmaEngineFirstFree;
    q.host = buffer.address();
    q.frame = 2;
    q.bytes = kBytes;
    q.offset = 0x1000;
    q.synchronous = 1;
    std::vector<uint8_t> rec(DmaTransferRequest::Size(RecordLayout::k64Bit));
    q.Build(rec, RecordLayout::k64Bit);
    std::vector<uint8_t> out = rec;
    uint64_t information = 0;
    status = ryx::kernel::DeviceControl(process, file, IOCTL_KS_PROPERTY, rec, &out, &information);
    EXPECT_EQ(ryx::kernel::CloseFile(process, file), STATUS_SUCCESS);
  }
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(write(go[1], "x", 1), 1);
  int wstatus = 0;
  {
    ryx::Clock::IdleScope idle;
    waitpid(child, &wstatus, 0);
  }
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  // The parent's own copy was never touched.
  EXPECT_EQ(buffer.data()[0], 0);
  EXPECT_EQ(board->DmaFaultCount(), 0u);

  close(go[0]);
  close(go[1]);
  ryx::kernel::UnloadDriver();
  ryx::kernel::StopDpcThread();
  runner.Stop();
  ryx::kernel::DetachBoard(index);
}

}  // namespace
