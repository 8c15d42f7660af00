// The board model's DMA engine walking a chain that lives in a common buffer, into a client's
// scattered pages, through the host bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "dma_test_util.h"
#include "ryx/clock.h"
#include "ryx/kernel/client.h"
#include "ryx/sim/board.h"
#include "ryx/sim/board_runner.h"

namespace ryx::kernel::testing {
namespace {

constexpr uint32_t kCardToHost = 0x80000000u;
constexpr uint32_t kCard = 0x100000;

class BoardDmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::InstallNew(ClockMode::kVirtual);
    std::string error;
    board_ = sim::Board::Create(sim::BoardConfig{}, &error);
    ASSERT_TRUE(board_) << error;
    runner_ = std::make_unique<sim::BoardRunner>(*board_, HostBus());
    DEVICE_DESCRIPTION d = BoardDescription();
    adapter_ = IoGetDmaAdapter(nullptr, &d, nullptr);
    ASSERT_NE(adapter_, nullptr);
    descriptors_ =
        static_cast<uint32_t*>(adapter_->DmaOperations->AllocateCommonBuffer(adapter_, 4096, &logical_, FALSE));
    ASSERT_NE(descriptors_, nullptr);
  }
  void TearDown() override {
    runner_.reset();
    adapter_->DmaOperations->FreeCommonBuffer(adapter_, 4096, logical_, descriptors_, FALSE);
    adapter_->DmaOperations->PutDmaAdapter(adapter_);
  }

  // One descriptor per element, card to host, written into the common page.
  void Describe(const SCATTER_GATHER_LIST& list) {
    uint32_t card = kCard;
    for (ULONG i = 0; i < list.NumberOfElements; ++i) {
      const SCATTER_GATHER_ELEMENT& e = list.Elements[i];
      uint32_t* d = descriptors_ + 4 * i;
      d[0] = static_cast<uint32_t>(e.Address.QuadPart);
      d[1] = card;
      d[2] = kCardToHost | (e.Length / 4);
      d[3] = i + 1 < list.NumberOfElements ? static_cast<uint32_t>(logical_.QuadPart) + 16 * (i + 1) : 0;
      card += e.Length;
    }
  }

  // Starts engine 1 from the first descriptor as the driver does and runs the board until it is done.
  void RunEngine1() {
    for (uint32_t r = 0; r < 4; ++r) board_->Write(32 + r, descriptors_[r]);
    board_->Write(49, board_->Read(49) | (1u << 27));
    board_->Write(48, board_->Read(48) | 1u);
    for (int i = 0; i < 100 && (board_->Read(48) & 1u); ++i) {
      const Time next = runner_->Service();
      if (next == kForever) break;
      Clock::Get().AdvanceBy(next - Clock::Get().Now());
    }
    runner_->Service();
    ASSERT_FALSE(board_->Read(48) & 1u);
  }

  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::BoardRunner> runner_;
  PDMA_ADAPTER adapter_ = nullptr;
  PHYSICAL_ADDRESS logical_{};
  uint32_t* descriptors_ = nullptr;
};

TEST_F(BoardDmaTest, CardToClientThroughScatteredPagesThenStaleAfterPut) {
  // This process as the client, through process_vm_writev like any other.
  RequestContext self;
  self.process = std::make_shared<ClientProcess>(getpid(), 64);
  Pages client(4);
  const ULONG length = 3 * 4096;
  uint8_t* buffer = client.data() + 256;

  std::vector<uint8_t> frame(length);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_TRUE(board_->WriteFrameMemory(kCard, frame.data(), frame.size()));

  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
  {
    ScopedRequest in(&self);
    ASSERT_EQ(MmProbeAndLockPages(mdl, UserMode, IoWriteAccess), STATUS_SUCCESS);
  }
  ListSeen seen;
  ASSERT_EQ(ListOf(adapter_, mdl, FALSE, &seen), STATUS_SUCCESS);
  ASSERT_EQ(seen.list->NumberOfElements, 4u);
  Describe(*seen.list);

  RunEngine1();
  EXPECT_EQ(board_->DmaFaultCount(), 0u);
  EXPECT_EQ(std::memcmp(buffer, frame.data(), length), 0);
  EXPECT_EQ(client.data()[255], 0);  // nothing before the buffer

  // The same chain after the list was put back: every element faults, the client is untouched.
  PutList(adapter_, seen.list, FALSE);
  std::memset(buffer, 0, length);
  RunEngine1();
  EXPECT_EQ(board_->DmaFaultCount(), 4u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[length - 1], 0);

  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

}  // namespace
}  // namespace ryx::kernel::testing
