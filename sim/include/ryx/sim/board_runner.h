// The time-driven half of a board: vertical interrupts per field or frame, input pictures written into
// the input frame stores, DMA engine progress. Runs on one thread of the board host, on the shared clock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "ryx/clock.h"
#include "ryx/pci_device.h"
#include "ryx/sim/board.h"

namespace ryx::sim {

class PictureCache;
struct SignalFormat;
namespace detail {
struct Timing;
}

// The modelled bus time of a DMA chain of this many bytes, from the go bit to its completion.
Time DmaBusTime(uint64_t bytes);

class BoardRunner {
 public:
  // bus may be null: every DMA access then faults.
  BoardRunner(Board& board, BusMaster* bus);
  ~BoardRunner();
  BoardRunner(const BoardRunner&) = delete;
  BoardRunner& operator=(const BoardRunner&) = delete;

  void Start();
  void Stop();

  // Services everything due at the clock's current time and returns the time of the next event
  // (kForever when nothing is scheduled). The thread calls it; tests without a thread may too.
  Time Service();

  // Returns once the input stores asked for so far are warm (see WarmInputStores).
  void FinishWarming();

 private:
  struct Segment {
    uint32_t host;
    uint32_t card;
    uint32_t bytes;
    bool to_host;
  };
  struct Transfer {
    uint64_t serial = 0;
    uint64_t run = 0;    // names this run to the bus, which binds a client's pages to it
    bool paced = false;  // a capture chain with the interrupt request: paced by the sample clock
    bool moved = false;  // its data has moved
    std::vector<Segment> segments;
  };

  void Loop();
  void ServiceTiming(Time now);
  bool HoldVertical(int timing, const detail::Timing& t, Time now);
  Time VerticalDue(int timing, const detail::Timing& t, Time now) const;
  void ServiceEngines(Time now);
  uint64_t PlanTransfer(int engine, const uint32_t first[4], uint64_t serial);
  const uint8_t* FetchDescriptor(uint32_t at);
  void RunTransfer(int engine);
  void WarmInputStores();
  void WriteInputPicture(int input);
  void WriteInputTimeCode(int input, const SignalFormat& format);
  void LogOutput(Time now, bool frame_start);
  void Fault(int engine, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  Board& board_;
  BusMaster* bus_;
  std::unique_ptr<PictureCache> pictures_;
  Transfer transfers_[4];
  std::vector<BusIo> ios_;
  std::vector<size_t> first_io_;
  std::vector<uint8_t> off_card_;
  static constexpr size_t kDescriptorPage = 4096;
  std::array<uint8_t, kDescriptorPage> fetched_{};  // descriptors fetched in one burst, from fetched_at_
  uint32_t fetched_at_ = 0;
  size_t fetched_length_ = 0;
  class Warmer;
  std::unique_ptr<Warmer> warmer_;  // made when a store is first asked for
  std::vector<uint8_t> warm_;       // per store of warm_frame_size_: asked for
  size_t warm_frame_size_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  uint64_t seen_doorbell_ = 0;
};

}  // namespace ryx::sim
