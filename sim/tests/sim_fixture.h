// Shared test set-up: a board on a fresh virtual clock, a runner driven by hand, and a bus of
// host memory regions.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "ryx/clock.h"
#include "ryx/pci_device.h"
#include "ryx/sim/board.h"
#include "ryx/sim/board_runner.h"

namespace ryx::sim::test {

// Host memory at bus addresses; anything outside the regions does not resolve.
class FakeBus : public BusMaster {
 public:
  uint8_t* Add(uint64_t base, size_t size) {
    auto& r = regions_[base];
    r.assign(size, 0);
    return r.data();
  }
  bool Read(uint64_t bus, void* data, size_t size) override {
    uint8_t* p = Find(bus, size);
    if (!p) return false;
    memcpy(data, p, size);
    return true;
  }
  bool Write(uint64_t bus, const void* data, size_t size) override {
    uint8_t* p = Find(bus, size);
    if (!p) return false;
    memcpy(p, data, size);
    return true;
  }
  // Writes a 16-byte descriptor at bus address at.
  void PutDescriptor(uint64_t at, uint32_t host, uint32_t card, uint32_t count, uint32_t next) {
    uint32_t d[4] = {host, card, count, next};
    ASSERT_TRUE(Write(at, d, sizeof d));
  }

 private:
  uint8_t* Find(uint64_t bus, size_t size) {
    auto it = regions_.upper_bound(bus);
    if (it == regions_.begin()) return nullptr;
    --it;
    if (bus - it->first + size > it->second.size()) return nullptr;
    return it->second.data() + (bus - it->first);
  }
  std::map<uint64_t, std::vector<uint8_t>> regions_;
};

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::InstallNew(ClockMode::kVirtual); }

  Board& Make(BoardConfig config = {}) {
    std::string error;
    runner_.reset();
    board_ = Board::Create(config, &error);
    EXPECT_TRUE(board_) << error;
    runner_ = std::make_unique<BoardRunner>(*board_, &bus_);
    return *board_;
  }

  static Time Now() { return Clock::Get().Now(); }

  // Moves the clock by d and lets the board catch up.
  void Advance(Time d) {
    Clock::Get().AdvanceBy(d);
    runner_->Service();
  }

  // Moves the clock to the board's next event and services it; returns the new time.
  Time Step() {
    Time next = runner_->Service();
    if (next == kForever) return kForever;
    Clock::Get().AdvanceBy(next - Now());
    runner_->Service();
    return Now();
  }

  std::unique_ptr<Board> board_;
  std::unique_ptr<BoardRunner> runner_;
  FakeBus bus_;
};

}  // namespace ryx::sim::test
