/*
 * Maps the board's register and frame-buffer windows into a fake client process and checks sizes,
 * view addresses, retry timing and both record widths. SetUp attaches a simulated board to the
 * kernel bus, copies its physical window addresses and frame-buffer size into the device, and
 * installs a client whose upcall handler answers map requests with successive views 0x100000 apart
 * and accepts an unmap only of the first of them. TearDown removes the client, clears injected
 * mapping failures and detaches the board before the base fixture tears the device down.
 */
#include <unistd.h>

#include "fixture.h"
#include "ryx/clock.h"
#include "ryx/kernel/bus.h"
#include "ryx/kernel/faults.h"
#include "ryx/sim/board.h"
#include "ryx/wire.h"
#include "windriver/memory_map.h"

namespace {

constexpr int kBusIndex = 4;
// Base of the views the fake client hands out: the nth mapping gets kViewBase + n * 0x100000.
constexpr uint64_t kViewBase = 0x7f0012340000ull;

// A started device whose windows sit on the bus, and a client that answers the mapping upcalls.
class MemoryMap : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    board = ryx::sim::Board::Create(ryx::sim::BoardConfig{});
    ASSERT_TRUE(board);
    bus = ryx::kernel::AttachBoard(kBusIndex, board.get());
    device->ba0.physical.QuadPart = static_cast<LONGLONG>(bus.ba0_physical);
    device->ba1.physical.QuadPart = static_cast<LONGLONG>(bus.ba1_physical);
    device->ba1.size = static_cast<ULONG>(board->Ba1Size());
    client = std::make_unique<ClientScope>(getpid(), 64);
    client->answer = [this](ryx::wire::Upcall kind, const std::vector<uint8_t>& body) {
      ryx::wire::Reader in(body);
      ryx::kernel::UpcallResult r;
      if (kind == ryx::wire::Upcall::kMapView) {
        ++maps;
        r.status = STATUS_SUCCESS;
        ryx::wire::Writer w;
        // maps is incremented first, so the first view is kViewBase + 0x100000 and the second
        // kViewBase + 0x200000.
        w.U64(kViewBase + 0x100000 * maps);
        r.body = w.Data();
      } else if (kind == ryx::wire::Upcall::kUnmapView) {
        unmapped.push_back(in.U64());
        // Only the first view is accepted; any other address fails with STATUS_NOT_MAPPED_VIEW.
        r.status = unmapped.back() == kViewBase + 0x100000 ? STATUS_SUCCESS : STATUS_NOT_MAPPED_VIEW;
      }
      return r;
    };
  }
  void TearDown() override {
    client.reset();
    ryx::kernel::ClearMappingFaults();
    ryx::kernel::DetachBoard(kBusIndex);
    DriverTest::TearDown();
  }
  // Injects n failing section mappings for the calls that follow.
  void FailMappings(uint32_t n) { ryx::kernel::FailSectionMappings(0, n); }

  std::unique_ptr<ryx::sim::Board> board;
  ryx::kernel::BusBoard bus;
  std::unique_ptr<ClientScope> client;
  int maps = 0;
  std::vector<uint64_t> unmapped;
};

TEST_F(MemoryMap, RegisterAndFrameBufferWindows) {
  ULONGLONG address = 0;
  ULONG size = 0;
  ASSERT_EQ(MapBoardRegion(device, kRegionRegisters, &address, &size), STATUS_SUCCESS);
  // The register window is 8192 bytes.
  EXPECT_EQ(size, 8192u);
  EXPECT_EQ(address, kViewBase + 0x100000);
  // The view keeps the physical window's offset within its 4 KB page.
  EXPECT_EQ(address & 0xFFF, bus.ba0_physical & 0xFFF);

  ASSERT_EQ(MapBoardRegion(device, kRegionFrameBuffer, &address, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, board->Ba1Size());
  EXPECT_EQ(address, kViewBase + 0x200000);  // a second, independent view

  EXPECT_EQ(UnmapBoardRegion(kViewBase + 0x100000), STATUS_SUCCESS);
  // An address the client never handed out.
  EXPECT_EQ(UnmapBoardRegion(0x1234000), STATUS_NOT_MAPPED_VIEW);
}

TEST_F(MemoryMap, RetriesWithWaitsBetweenThem) {
  FailMappings(2);  // the first retry follows at once, then one wait
  ryx::Time before = ryx::Now();
  ULONGLONG address = 0;
  ULONG size = 0;
  EXPECT_EQ(MapBoardRegion(device, kRegionRegisters, &address, &size), STATUS_SUCCESS);
  // Two failures: one immediate retry, then a single wait of 7.5 ms before the third attempt
  // succeeds.
  EXPECT_EQ(ryx::Now() - before, ryx::Microseconds(7500));
  EXPECT_NE(address, 0u);

  FailMappings(30);
  before = ryx::Now();
  EXPECT_EQ(MapBoardRegion(device, kRegionRegisters, &address, &size), STATUS_INSUFFICIENT_RESOURCES);
  // Thirty failures exhaust the retries after 29 waits of 7.5 ms; the address comes back as 0.
  EXPECT_EQ(ryx::Now() - before, 29 * ryx::Microseconds(7500));
  EXPECT_EQ(address, 0u);
  // Only the first call reached the client's map upcall; the failed call asked for no view.
  EXPECT_EQ(maps, 1);
}

TEST_F(MemoryMap, RequestsOfBothWidths) {
  // A 40-byte record from a 32-bit caller, as the final argument of Custom marks it.
  std::vector<uint8_t> rec(40);
  MemoryMapRequest req;
  req.region = kRegionRegisters;
  req.Build(rec, RecordLayout::k32Bit);
  Result r = Custom(kPropMapMemory, true, rec, 40, true);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 40u);
  EXPECT_EQ(Word(r.data, 24), static_cast<ULONG>(kViewBase + 0x100000));  // the low 32 bits
  EXPECT_EQ(Word(r.data, 28), 8192u);
  // The region byte at offset 32 comes back unchanged.
  EXPECT_EQ(r.data[32], kRegionRegisters);

  std::vector<uint8_t> rec64(48);
  req.region = kRegionFrameBuffer;
  req.Build(rec64, RecordLayout::k64Bit);
  // The 48-byte record of a 64-bit caller carries the full 64-bit address.
  r = Custom(kPropMapMemory, true, rec64, 48, false);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 48u);
  MemoryMapRequest answer;
  ASSERT_TRUE(MemoryMapRequest::Parse(r.data, RecordLayout::k64Bit, &answer));
  EXPECT_EQ(answer.address, kViewBase + 0x200000);
  EXPECT_EQ(answer.size, board->Ba1Size());

  req.address = kViewBase + 0x100000;
  req.region = kRegionAux;  // every region unmaps the same way
  req.Build(rec64, RecordLayout::k64Bit);
  EXPECT_EQ(Custom(kPropMapMemory, false, rec64, 48, false).status, STATUS_SUCCESS);
  ASSERT_EQ(unmapped.size(), 1u);
  EXPECT_EQ(unmapped[0], kViewBase + 0x100000);

  // A failed mapping returns its status and no bytes.
  FailMappings(30);
  // rec still holds the 32-bit register request built above.
  r = Custom(kPropMapMemory, true, rec, 40, true);
  EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.information, 0u);
}

}  // namespace
