// Frame-store rings: the start and stop of a ring, the gate that decides when a queued transfer starts on
// its engine, and the advance at each vertical interrupt.
#include "devlib/Registers.h"
#include "fixture.h"
#include "ryx/clock.h"
#include "windriver/frame_rings.h"
#include "windriver/user_dma.h"

namespace {

class FrameRingTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    regs[RegGlobalControl] = 1u << 7;  // 720p: every vertical starts a frame
  }

  // A pending transfer in engine 1's start slot.
  void Pending(LONG ring, LONG store, LONG hold = 0) {
    EngineStartSlot& s = device->start_slots[1];
    s = {ring, hold, 1, {0x1000, 0x2000, 0x80000004, 0}, store};
  }

  FrameRing& Ring(ULONG index) { return device->rings[index]; }

  // A vertical interrupt of the ring's channel, after the ring's start: one of the start's own instant
  // may have gone into the store before, and ends none of the ring's.
  void Vertical(ULONG ring) {
    ryx::Clock::Get().SleepFor(1);
    AdvanceRing(device, ring);
  }
};

TEST_F(FrameRingTest, StartingPlacesTheRingAndWritesItsFrameRegister) {
  StartInputRing(device, kRingCh1Input, 0, 14, 1, kFrameRingCapture);
  EXPECT_EQ(regs.WrittenValues(RegCh1InputFrame), std::vector<ULONG>{0});
  const FrameRing& in = Ring(kRingCh1Input);
  EXPECT_TRUE(in.running);
  EXPECT_EQ(in.current_store, 0);
  EXPECT_EQ(in.next_store, 0);
  EXPECT_EQ(in.dma_store, 0);
  // An output ring starts its register on store 1 and a playback ring's transfers one store ahead.
  StartOutputRing(device, kRingCh2Output, 16, 30, 4, kFrameRingPlayback);
  EXPECT_EQ(regs.WrittenValues(RegCh2OutputFrame), std::vector<ULONG>{1});
  EXPECT_EQ(Ring(kRingCh2Output).next_store, 17);
  // The render pin runs ring 0 through the input start: no register is written for it.
  regs.ClearLog();
  StartInputRing(device, kRingCh1Output, 0, 14, 1, kFrameRingPlayback);
  EXPECT_EQ(regs.Writes(RegCh1OutputFrame), 0u);
  // Starting a running ring changes nothing.
  Ring(kRingCh1Output).current_store = 7;
  StartInputRing(device, kRingCh1Output, 0, 14, 1, kFrameRingPlayback);
  EXPECT_EQ(Ring(kRingCh1Output).current_store, 7);
}

TEST_F(FrameRingTest, RingIndexesAboveThreeAreIgnored) {
  regs.ClearLog();
  StartInputRing(device, 4, 0, 14, 1, kFrameRingCapture);
  StartOutputRing(device, 7, 0, 14, 1, kFrameRingPlayback);
  StopRing(device, 4);
  Vertical(4);
  WaitForRingSpace(device, 5, 333667);
  for (const FrameRing& r : device->rings) EXPECT_FALSE(r.running);
  for (ULONG reg = 0; reg < 64; ++reg) EXPECT_EQ(regs.Writes(reg), 0u) << reg;
}

TEST_F(FrameRingTest, TheGate) {
  struct Case {
    const char* what;
    FrameRingMode mode;
    bool primed;
    LONG current;
    LONG store;
    bool from_vertical;
    bool started;
    bool primed_after;
  };
  const Case cases[] = {
      {"capture waits for four stores", kFrameRingCapture, false, 3, 0, true, false, false},
      {"capture primes at four", kFrameRingCapture, false, 4, 0, true, true, true},
      {"primed capture starts at any vertical", kFrameRingCapture, true, 2, 0, true, true, true},
      {"queued capture needs a primed ring", kFrameRingCapture, false, 6, 1, false, false, false},
      {"queued capture four behind the input", kFrameRingCapture, true, 5, 1, false, true, true},
      {"queued capture three behind waits", kFrameRingCapture, true, 4, 1, false, false, true},
      {"queued capture across the wrap", kFrameRingCapture, true, 1, 12, false, true, true},
      {"playback twelve ahead", kFrameRingPlayback, false, 0, 12, false, true, false},
      {"playback thirteen ahead waits", kFrameRingPlayback, false, 0, 13, false, false, false},
      {"playback across the wrap", kFrameRingPlayback, true, 10, 2, false, true, true},
      {"playback starts at a vertical", kFrameRingPlayback, false, 5, 3, true, true, false},
      {"never onto the current store", kFrameRingPlayback, true, 3, 3, true, false, true},
      {"never onto the current store, queued", kFrameRingCapture, true, 6, 6, false, false, true},
  };
  for (const Case& c : cases) {
    device->rings = {};
    StartInputRing(device, kRingCh1Output, 0, 14, 1, c.mode);
    Ring(kRingCh1Output).primed = c.primed;
    Ring(kRingCh1Output).current_store = c.current;
    Pending(kRingCh1Output, c.store);
    regs.ClearLog();
    bool repeated = true;
    LONG store = -1;
    const bool started = StartQueuedTransfer(device, 1, c.from_vertical, &repeated, &store);
    EXPECT_EQ(started, c.started) << c.what;
    EXPECT_FALSE(repeated) << c.what;
    EXPECT_EQ(store, c.store) << c.what;
    EXPECT_EQ(Ring(kRingCh1Output).primed != 0, c.primed_after) << c.what;
    EXPECT_EQ(device->start_slots[1].pending, c.started ? 0 : 1) << c.what;
    if (c.started) {
      EXPECT_EQ(Ring(kRingCh1Output).dma_store, c.store) << c.what;
      // The first descriptor goes into engine 1's registers, then the go bit.
      EXPECT_EQ(regs.WrittenValues(RegDMA1HostAddr), std::vector<ULONG>{0x1000}) << c.what;
      EXPECT_EQ(regs.WrittenValues(RegDMA1XferCount), std::vector<ULONG>{0x80000004}) << c.what;
      EXPECT_EQ(regs[RegDMAControl] & 1, 1u) << c.what;
    } else {
      EXPECT_EQ(regs.Writes(RegDMAControl), 0u) << c.what;
    }
    regs[RegDMAControl] = 0;
  }
  // No pending slot, or an engine outside 1-4: nothing.
  device->start_slots[1].pending = 0;
  EXPECT_FALSE(StartQueuedTransfer(device, 1, true, nullptr, nullptr));
  EXPECT_FALSE(StartQueuedTransfer(device, 0, true, nullptr, nullptr));
  EXPECT_FALSE(StartQueuedTransfer(device, 5, true, nullptr, nullptr));
}

TEST_F(FrameRingTest, AHeldTransferRepeatsTheFrameBeforeIt) {
  StartInputRing(device, kRingCh1Output, 0, 14, 1, kFrameRingPlayback);
  FrameRing& r = Ring(kRingCh1Output);
  r.primed = 1;
  r.current_store = 3;
  r.dma_store = 4;
  Pending(kRingCh1Output, 5, 2);
  // Not from a vertical: held, counted as repeated, nothing moves.
  bool repeated = false;
  EXPECT_FALSE(StartQueuedTransfer(device, 1, false, &repeated, nullptr));
  EXPECT_TRUE(repeated);
  EXPECT_EQ(device->start_slots[1].hold, 2);
  // Each vertical takes one from the hold and shows store 4 once more; then the transfer into 5 starts.
  std::vector<LONG> shown;
  for (int i = 0; i < 3; ++i) {
    Vertical(kRingCh1Output);
    shown.push_back(r.current_store);
  }
  EXPECT_EQ(shown, (std::vector<LONG>{4, 4, 4}));
  EXPECT_EQ(device->start_slots[1].pending, 0);
  EXPECT_EQ(r.dma_store, 5);
  // Store 5 shows once the next transfer has gone to the engine.
  Pending(kRingCh1Output, 6);
  Vertical(kRingCh1Output);
  EXPECT_EQ(r.current_store, 5);
}

TEST_F(FrameRingTest, TheAdvance) {
  // Playback: the output stays on its start store until four stores have gone to the engine.
  StartOutputRing(device, kRingCh1Output, 0, 14, 1, kFrameRingPlayback);
  FrameRing& out = Ring(kRingCh1Output);
  out.dma_store = 3;
  Vertical(kRingCh1Output);
  EXPECT_FALSE(out.primed);
  EXPECT_EQ(out.current_store, 0);
  out.dma_store = 4;
  Vertical(kRingCh1Output);
  EXPECT_TRUE(out.primed);
  EXPECT_EQ(out.current_store, 0);
  regs.ClearLog();
  Vertical(kRingCh1Output);
  EXPECT_EQ(out.current_store, 1);
  EXPECT_EQ(regs.WrittenValues(RegCh1OutputFrame), std::vector<ULONG>{1});
  // Never onto the DMA store: the output count goes back by one for each frame it cannot advance.
  out.current_store = 3;
  device->output_frame_count = 100;
  Vertical(kRingCh1Output);
  Vertical(kRingCh1Output);
  EXPECT_EQ(out.current_store, 3);
  EXPECT_EQ(device->output_frame_count, 98u);
  // The same for a capture ring whose host fell a whole ring behind; the last store wraps to the first.
  StartInputRing(device, kRingCh1Input, 0, 14, 1, kFrameRingCapture);
  FrameRing& in = Ring(kRingCh1Input);
  in.current_store = 14;
  in.dma_store = 0;
  Vertical(kRingCh1Input);
  EXPECT_EQ(in.current_store, 14);
  EXPECT_EQ(device->output_frame_count, 97u);
  in.dma_store = 5;
  Vertical(kRingCh1Input);
  EXPECT_EQ(in.current_store, 0);
  // Each vertical stamps the store it saw current.
  EXPECT_EQ(in.store_times[14], ryx::Now());
}

// A routine runs at its event's time. One served after the ring started, for a vertical of the start's
// instant or before, ends no store of the ring: the board put that picture elsewhere.
TEST_F(FrameRingTest, AVerticalFromBeforeTheStartEndsNoStore) {
  StartInputRing(device, kRingCh1Input, 0, 14, 1, kFrameRingCapture);
  FrameRing& in = Ring(kRingCh1Input);
  regs.ClearLog();
  AdvanceRing(device, kRingCh1Input);
  EXPECT_EQ(in.current_store, 0);
  EXPECT_EQ(in.store_times[0], 0);
  EXPECT_EQ(regs.Writes(RegCh1InputFrame), 0u);
  Vertical(kRingCh1Input);
  EXPECT_EQ(in.current_store, 1);
  EXPECT_EQ(in.store_times[0], ryx::Now());
}

TEST_F(FrameRingTest, APlaybackOutputShowsTheLastFinishedStoreAndStaysThere) {
  // Two frames given, into stores 1 and 2, both done, nothing queued: the ring primes without the
  // margin, walks onto store 2 and stays on it.
  StartInputRing(device, kRingCh1Output, 0, 14, 1, kFrameRingPlayback);
  FrameRing& out = Ring(kRingCh1Output);
  out.dma_store = 2;
  Vertical(kRingCh1Output);
  EXPECT_FALSE(out.primed);  // still being written
  out.dma_done = 1;
  device->output_frame_count = 10;
  std::vector<LONG> shown;
  for (int i = 0; i < 5; ++i) {
    Vertical(kRingCh1Output);
    shown.push_back(out.current_store);
  }
  EXPECT_TRUE(out.primed);
  EXPECT_EQ(shown, (std::vector<LONG>{0, 1, 2, 2, 2}));
  EXPECT_EQ(device->output_frame_count, 8u);  // the two frames it stood still
  // A transfer into store 3 starts: the output may not follow until it is done.
  Pending(kRingCh1Output, 3);
  EXPECT_TRUE(StartQueuedTransfer(device, 1, false, nullptr, nullptr));
  EXPECT_FALSE(out.dma_done);
  Vertical(kRingCh1Output);
  EXPECT_EQ(out.current_store, 2);
  out.dma_done = 1;
  Vertical(kRingCh1Output);
  EXPECT_EQ(out.current_store, 3);
}

// A playback output ring starts on the store its output shows, when that is one of its stores, and leaves the
// register alone: its transfers go to the stores after it, never into the picture on air.
TEST_F(FrameRingTest, APlaybackOutputRingStartsOnTheStoreOnAir) {
  struct Case {
    const char* what;
    bool output;  // StartOutputRing, else StartInputRing
    LONG first, last;
    ULONG on_air;
    LONG current, next;
    std::vector<ULONG> written;
  } cases[] = {
      {"the run ring, the output on one of its stores", false, 0, 14, 8, 8, 9, {}},
      {"the run ring, the output on its last store", false, 0, 14, 14, 14, 0, {}},
      {"the run ring, the output elsewhere", false, 0, 14, 20, 0, 1, {}},
      {"the pause ring, the output on its first store", true, 0, 1, 0, 0, 1, {}},
      {"the pause ring, the output on its second store", true, 0, 1, 1, 1, 0, {}},
      {"the pause ring, the output elsewhere: put on store 1", true, 0, 1, 8, 1, 0, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StopRing(device, kRingCh1Output);
    regs[RegCh1OutputFrame] = c.on_air;
    regs.ClearLog();
    if (c.output) {
      StartOutputRing(device, kRingCh1Output, c.first, c.last, 1, kFrameRingPlayback);
    } else {
      StartInputRing(device, kRingCh1Output, c.first, c.last, 1, kFrameRingPlayback);
    }
    const FrameRing& r = Ring(kRingCh1Output);
    EXPECT_EQ(r.current_store, c.current);
    EXPECT_EQ(r.next_store, c.next);
    EXPECT_EQ(r.dma_store, c.next);
    EXPECT_EQ(regs.WrittenValues(RegCh1OutputFrame), c.written);
    // The transfer into the store on air never starts.
    Pending(kRingCh1Output, c.current);
    EXPECT_FALSE(StartQueuedTransfer(device, 1, false, nullptr, nullptr));
  }
}

// The two-store ring of PAUSE shows its one frame, written into the store off the air, once the transfer is
// done and nothing more is queued, and stays there; a transfer still running is never shown.
TEST_F(FrameRingTest, ThePauseRingShowsItsFrameOnceItIsWhole) {
  regs[RegCh1OutputFrame] = 0;
  StartOutputRing(device, kRingCh1Output, 0, 1, 1, kFrameRingPlayback);
  FrameRing& out = Ring(kRingCh1Output);
  ASSERT_EQ(out.dma_store, 1);
  ASSERT_EQ(device->engine_queues[1].count, 0u);
  regs.ClearLog();
  for (int i = 0; i < 3; ++i) Vertical(kRingCh1Output);
  EXPECT_EQ(out.current_store, 0);
  out.dma_done = 1;
  for (int i = 0; i < 3; ++i) Vertical(kRingCh1Output);
  EXPECT_EQ(out.current_store, 1);
  EXPECT_EQ(regs.WrittenValues(RegCh1OutputFrame), std::vector<ULONG>{1});
}

// A frame shown by itself: the DMA store goes on air at once, but only once its transfer is done, and only
// for a running playback output ring.
TEST_F(FrameRingTest, ShowingTheDmaStoreWaitsForItsTransfer) {
  regs[RegCh1OutputFrame] = 1;
  StartOutputRing(device, kRingCh1Output, 0, 1, 1, kFrameRingPlayback);
  FrameRing& out = Ring(kRingCh1Output);
  ASSERT_EQ(out.dma_store, 0);
  regs.ClearLog();
  ShowDmaStore(device, kRingCh1Output);
  EXPECT_EQ(out.current_store, 1);
  out.dma_done = 1;
  ShowDmaStore(device, kRingCh1Output);
  EXPECT_EQ(out.current_store, 0);
  EXPECT_EQ(regs.WrittenValues(RegCh1OutputFrame), std::vector<ULONG>{0});
  // Not a capture ring's, nor a stopped ring's.
  StartInputRing(device, kRingCh1Input, 0, 14, 1, kFrameRingCapture);
  Ring(kRingCh1Input).dma_store = 3;
  Ring(kRingCh1Input).dma_done = 1;
  ShowDmaStore(device, kRingCh1Input);
  EXPECT_EQ(Ring(kRingCh1Input).current_store, 0);
  out.dma_store = 1;
  StopRing(device, kRingCh1Output);
  ShowDmaStore(device, kRingCh1Output);
  EXPECT_EQ(out.current_store, 0);
}

TEST_F(FrameRingTest, InterlacedVerticalsAdvanceOnTheFirstFieldOnly) {
  regs[RegGlobalControl] = 0;  // 1080i
  StartInputRing(device, kRingCh1Input, 0, 14, 1, kFrameRingCapture);
  FrameRing& in = Ring(kRingCh1Input);
  in.dma_store = 9;
  regs[RegStatus] = 1u << 21;  // input 1's second field
  Vertical(kRingCh1Input);
  EXPECT_EQ(in.current_store, 0);
  regs[RegStatus] = 1u << 23;  // the output's second field does not concern input 1
  Vertical(kRingCh1Input);
  EXPECT_EQ(in.current_store, 1);
  StartOutputRing(device, kRingCh1Output, 0, 14, 1, kFrameRingPlayback);
  Ring(kRingCh1Output).primed = 1;
  Ring(kRingCh1Output).dma_store = 9;
  device->output_frame_count = 5;
  Vertical(kRingCh1Output);
  EXPECT_EQ(Ring(kRingCh1Output).current_store, 0);
  EXPECT_EQ(device->output_frame_count, 5u);
}

TEST_F(FrameRingTest, WaitingForSpaceSleepsOnlyOnAPrimedPlaybackRingAtPassiveLevel) {
  const LONGLONG frame = 333667;
  auto waited = [&](ULONG ring, LONGLONG duration = 333667) {
    const ryx::Time before = ryx::Now();
    WaitForRingSpace(device, ring, duration);
    return ryx::Now() - before;
  };
  StartInputRing(device, kRingCh1Input, 0, 14, 1, kFrameRingCapture);
  Ring(kRingCh1Input).primed = 1;
  EXPECT_EQ(waited(kRingCh1Input), 0);  // capture
  StartInputRing(device, kRingCh1Output, 0, 14, 1, kFrameRingPlayback);
  FrameRing& out = Ring(kRingCh1Output);
  out.dma_store = 6;
  EXPECT_EQ(waited(kRingCh1Output), 0);  // not primed
  out.primed = 1;
  {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(waited(kRingCh1Output), 0);
    KeLowerIrql(old);
  }
  // Nothing drains it here: twenty frame times at most; one when it has drained.
  EXPECT_EQ(waited(kRingCh1Output), 20 * frame);
  out.dma_store = out.current_store + 1;
  EXPECT_EQ(waited(kRingCh1Output), frame);
  // Once the last transfer is done the output may show its store: drained only when it is on it.
  out.dma_done = 1;
  EXPECT_EQ(waited(kRingCh1Output), 20 * frame);
  out.current_store = out.dma_store;
  EXPECT_EQ(waited(kRingCh1Output), frame);
  // The output's frame when it is longer than the caller's: 29.97 against a pin at 59.94.
  regs[RegGlobalControl] = 4;
  out.current_store = 0;
  EXPECT_EQ(waited(kRingCh1Output, frame / 2), 20 * frame);
  StopRing(device, kRingCh1Output);
  EXPECT_EQ(waited(kRingCh1Output), 0);
  // Nor on the two stores of PAUSE, primed to put their one frame on air.
  StartOutputRing(device, kRingCh1Output, 0, 1, 1, kFrameRingPlayback);
  out.primed = 1;
  EXPECT_EQ(waited(kRingCh1Output), 0);
}

}  // namespace
