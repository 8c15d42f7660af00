/*
 * Drives the interrupt code through a fake register file: each test writes RegDMAControl and
 * RegStatus, calls the service routine, runs the queued DPC and checks the acknowledge writes, the
 * per-type counters and the client events signalled. SetUp binds the device's DPC to OnDPC before
 * any interrupt fires, so every claimed interrupt queues work that RunPendingDpcs later drains in
 * one run. The subscription tests cover the per-type table of sixteen slots, each client process's
 * share of it, owner matching on unsubscribe, and the count query that reads counters without
 * taking a slot.
 */
#include <unistd.h>

#include "fixture.h"
#include "windriver/interrupts.h"
#include "windriver/registers.h"

namespace {

class Interrupts : public DriverTest {
 protected:
  // Runs before every test: a claimed interrupt queues device->interrupt_dpc, and RunPendingDpcs
  // then calls OnDPC with the device as its context.
  void SetUp() override {
    DriverTest::SetUp();
    KeInitializeDpc(&device->interrupt_dpc, OnDPC, device);
  }
  // One interrupt: RegDMAControl and RegStatus as the board shows them, then the ISR.
  BOOLEAN Fire(ULONG dma_control, ULONG status) {
    regs[RegDMAControl] = dma_control;
    regs[RegStatus] = status;
    // The interrupt object is passed as null, so the routine works from the device context alone;
    // the result says whether it claimed the interrupt.
    return InterruptService(nullptr, device);
  }
  // Fake client events keyed by owner process and handle value: SubscribeEvent resolves handles
  // through them and Signals reports how often each event was set.
  ClientEvents events;
};

// Bit 26 of RegDMAControl, the video pending flag; without it RegStatus is not looked at.
constexpr ULONG kVideoPending = 0x4000000;
constexpr ULONG kNotFrameStart = 1u << 23;  // output frame-start bit set: a second field

TEST_F(Interrupts, EnableAndDisableRowsKeepOnlyTheirOwnAcknowledgeBit) {
  struct Case {
    ULONG type;
    ULONG enabled;   // from 0xFE000000
    ULONG disabled;  // from 0xFFFFFFFF
  };
  // Example, type 0: from 0xFE000000 only bit 31 of the top seven bits survives and enable bit 0
  // is set, giving 0x80000001; from all ones, disabling clears bits 25 to 30 and bit 0 but keeps
  // bits 31 and 24, giving 0x81FFFFFE. Types 14 and 15 keep no top bit at all on enable.
  const Case cases[] = {
      {0, 0x80000001, 0x81FFFFFE},  {2, 0x40000002, 0x41FFFFFD},  {3, 0x20000004, 0x21FFFFFB},
      {4, 0x10000008, 0x11FFFFF7},  {5, 0x04000020, 0x05FFFFDF},  {6, 0x08000010, 0x09FFFFEF},
      {14, 0x00000080, 0x01FFFF7F}, {15, 0x00000100, 0x01FFFEFF},
  };
  for (const Case& c : cases) {
    regs[RegVidIntControl] = 0xFE000000;
    EnableInterruptType(device, c.type);
    EXPECT_EQ(regs[RegVidIntControl], c.enabled) << c.type;
    regs[RegVidIntControl] = 0xFFFFFFFF;
    DisableInterruptType(device, c.type);
    EXPECT_EQ(regs[RegVidIntControl], c.disabled) << c.type;
  }
}

TEST_F(Interrupts, DisableAllWritesThirteenUpdates) {
  regs[RegVidIntControl] = 0x1FF;
  regs[RegDMAIntControl] = 0xF;
  regs.ClearLog();
  // Nine video enables (0x1FF) and four DMA enables (0xF) take one write each, thirteen in all,
  // and both registers end at zero.
  DisableAllInterrupts(device);
  EXPECT_EQ(regs.Writes(RegVidIntControl), 9u);
  EXPECT_EQ(regs.Writes(RegDMAIntControl), 4u);
  EXPECT_EQ(regs[RegVidIntControl], 0u);
  EXPECT_EQ(regs[RegDMAIntControl], 0u);
}

TEST_F(Interrupts, EnableRequestsOfTypesWithoutSource) {
  // Enables for bits 0, 2 and 8; a GET of kIntEnableMask answers this raw value at offset 24 and
  // echoes the mask at 28.
  regs[RegVidIntControl] = 0x105;
  std::vector<uint8_t> rec(32);
  InterruptEnableRequest{PropertyHeader{}, 0, kIntEnableMask}.Build(rec);
  regs.ClearLog();
  Result r = Custom(kPropInterruptEnable, true, rec, 32);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 32u);
  EXPECT_EQ(Word(r.data, 24), 0x105u);
  EXPECT_EQ(Word(r.data, 28), static_cast<ULONG>(kIntEnableMask));

  // kIntDma3 has no enable bit here: the request succeeds, returns no bytes and writes neither
  // register.
  InterruptEnableRequest{PropertyHeader{}, 0, kIntDma3}.Build(rec);
  r = Custom(kPropInterruptEnable, true, rec, 32);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(regs.Writes(RegVidIntControl) + regs.Writes(RegDMAIntControl), 0u);

  // The GET direction enables and the SET direction disables: kIntAudio is bit 3, so 0x105 becomes
  // 0x10D and then goes back to 0x105.
  InterruptEnableRequest{PropertyHeader{}, 0, kIntAudio}.Build(rec);
  EXPECT_EQ(Custom(kPropInterruptEnable, true, rec, 32).status, STATUS_SUCCESS);
  EXPECT_EQ(regs[RegVidIntControl] & 0x1FF, 0x10Du);
  EXPECT_EQ(Custom(kPropInterruptEnable, false, rec, 32).status, STATUS_SUCCESS);
  EXPECT_EQ(regs[RegVidIntControl] & 0x1FF, 0x105u);
}

TEST_F(Interrupts, NotClaimedOutsideD0) {
  // Outside D0 the routine claims nothing, writes no acknowledge and queues no DPC.
  device->power_state = PowerDeviceD3;
  regs.ClearLog();
  EXPECT_FALSE(Fire(kVideoPending, 0x80000000));
  EXPECT_EQ(regs.Writes(RegVidIntControl), 0u);
  EXPECT_EQ(ryx::kernel::PendingDpcCount(), 0u);
}

TEST_F(Interrupts, NothingPendingIsNotClaimed) {
  EXPECT_FALSE(Fire(0, 0x80000000));  // status not consulted without bit 26
  EXPECT_FALSE(Fire(kVideoPending, 0));
  EXPECT_EQ(ryx::kernel::PendingDpcCount(), 0u);
}

TEST_F(Interrupts, OutputVerticalAcknowledgesCountsAndSignalsOncePerDpc) {
  // Handle 0x44 of the kernel-mode owner 0, subscribed to kIntOutputVertical.
  PKEVENT event = events.Add(0, 0x44);
  ULONG count = 0;
  ASSERT_EQ(SubscribeEvent(device, 0x44, kIntOutputVertical, &count, 0), STATUS_SUCCESS);

  regs[RegVidIntControl] = 0x7;
  EXPECT_TRUE(Fire(kVideoPending, 0x80000000));
  // Worked value: (0x7 | 0x80000000) & 0x81FFFFFF is 0x80000007, the enables kept and bit 31
  // acknowledging the vertical.
  EXPECT_EQ(regs.WrittenValues(RegVidIntControl).back(), (0x7u | 0x80000000u) & 0x81FFFFFFu);
  // A second interrupt before the DPC runs finds it already queued, so one run counts and signals
  // once for both.
  EXPECT_TRUE(Fire(kVideoPending, 0x80000000));
  EXPECT_EQ(ryx::kernel::PendingDpcCount(), 1u);  // queued once
  EXPECT_EQ(ryx::kernel::RunPendingDpcs(), 1u);
  EXPECT_EQ(device->interrupt_counts[0], 1u);
  EXPECT_EQ(events.Signals(event), 1);

  // Bit 30 with bit 31 counts type 2 in the same DPC; the type-0 subscriber is signalled once
  // more.
  EXPECT_TRUE(Fire(kVideoPending, 0x80000000 | 0x40000000));
  ryx::kernel::RunPendingDpcs();
  EXPECT_EQ(device->interrupt_counts[0], 2u);
  EXPECT_EQ(device->interrupt_counts[2], 1u);
  EXPECT_EQ(events.Signals(event), 2);
}

TEST_F(Interrupts, OutputFrameCounterFollowsFramesNotFields) {
  // Bit 7 of RegGlobalControl clear: whether a vertical ends a frame depends on the frame-start
  // flag in RegStatus.
  regs[RegGlobalControl] = 0u << 7;  // 1080i: interlaced
  // A second field leaves the frame count at 0; the next vertical without the flag makes it 1.
  Fire(kVideoPending, 0x80000000 | kNotFrameStart);
  EXPECT_EQ(device->output_frame_count, 0u);
  Fire(kVideoPending, 0x80000000);
  EXPECT_EQ(device->output_frame_count, 1u);

  regs[RegGlobalControl] = 1u << 7;  // 720p: every vertical is a frame
  Fire(kVideoPending, 0x80000000 | kNotFrameStart);
  Fire(kVideoPending, 0x80000000 | kNotFrameStart);
  // With bit 7 set both verticals count, whatever the flag says: 1 + 2 = 3.
  EXPECT_EQ(device->output_frame_count, 3u);
  // Drains the DPC these Fire calls queued.
  ryx::kernel::RunPendingDpcs();
}

TEST_F(Interrupts, StatusSourcesAcknowledgeTheirOwnBit) {
  struct Case {
    ULONG status_bit;
    ULONG type;
    ULONG ack;
  };
  // Each row: a RegStatus bit, the interrupt type it raises, and the acknowledge bit the routine
  // sets in RegVidIntControl; for example bit 30 raises type 2 and is acknowledged at 0x40000000,
  // while bit 15 is acknowledged at bit 15 itself.
  const Case cases[] = {{30, 2, 0x40000000}, {29, 3, 0x20000000}, {28, 4, 0x10000000}, {27, 6, 0x08000000},
                        {26, 5, 0x04000000}, {24, 14, 0x01000000}, {15, 15, 0x8000}};
  for (const Case& c : cases) {
    PKEVENT event = events.Add(0, 0x100 + c.type);
    ULONG count = 0;
    ASSERT_EQ(SubscribeEvent(device, 0x100 + c.type, c.type, &count, 0), STATUS_SUCCESS);
    // All nine enables are re-armed before each row; the check below masks them off and looks only
    // at bits 9 and up.
    regs[RegVidIntControl] = 0x1FF;
    EXPECT_TRUE(Fire(kVideoPending, 1u << c.status_bit)) << c.type;
    EXPECT_EQ(regs[RegVidIntControl] & 0xFFFFFE00, c.ack) << c.type;
    ryx::kernel::RunPendingDpcs();
    EXPECT_EQ(events.Signals(event), 1) << c.type;
  }
  // Counted types only.
  EXPECT_EQ(device->interrupt_counts[4], 1u);
  EXPECT_EQ(device->interrupt_counts[5], 1u);
  // Type 14 signals its subscriber but keeps no count.
  EXPECT_EQ(device->interrupt_counts[14], 0u);
}

TEST_F(Interrupts, DmaEnginesAcknowledgeAndSignal) {
  for (ULONG engine = 1; engine <= 4; ++engine) {
    PKEVENT event = events.Add(0, 0x200 + engine);
    ULONG count = 0;
    ASSERT_EQ(SubscribeEvent(device, 0x200 + engine, kIntDma1 + engine - 1, &count, 0), STATUS_SUCCESS);
    regs[RegDMAIntControl] = 0xF;
    // Engine n raises bit 26 + n of RegDMAControl (engine 1 is bit 27) and is acknowledged at the
    // same bit of RegDMAIntControl, 0x4000000 << n, beside the four enables.
    EXPECT_TRUE(Fire(1u << (26 + engine), 0));
    EXPECT_EQ(regs[RegDMAIntControl], 0xFu | (0x4000000u << engine)) << engine;
    EXPECT_EQ(ryx::kernel::RunPendingDpcs(), 1u);
    EXPECT_EQ(events.Signals(event), 1) << engine;
  }
}

TEST_F(Interrupts, BoardZeroHasOnlyVideoInterrupts) {
  // Board 0 never reads RegDMAControl nor acknowledges DMA; it claims from RegStatus bit 31
  // although bit 26 of the value given is clear.
  device->board_id = 0;
  regs.ClearLog();
  EXPECT_TRUE(Fire(0x78000000, 0x80000000));  // engine bits ignored
  EXPECT_EQ(regs.Reads(RegDMAControl), 0u);
  EXPECT_EQ(regs.Writes(RegDMAIntControl), 0u);
  ryx::kernel::RunPendingDpcs();
}

TEST_F(Interrupts, SixteenSlotsPerType) {
  // Seventeen handles, 4 to 68; the first sixteen fill type 0.
  for (ULONG h = 1; h <= 17; ++h) events.Add(0, h * 4);
  ULONG count = 0;
  for (ULONG h = 1; h <= 16; ++h) ASSERT_EQ(SubscribeEvent(device, h * 4, 0, &count, 0), STATUS_SUCCESS);
  EXPECT_EQ(SubscribeEvent(device, 17 * 4, 0, &count, 0), STATUS_ACCESS_DENIED);
  // The seventeenth handle still fits type 2, whose table is separate.
  EXPECT_EQ(SubscribeEvent(device, 17 * 4, 2, &count, 0), STATUS_SUCCESS);  // other types have their own
  // Freeing one slot of type 0 lets exactly one more in, and the count stays at sixteen.
  EXPECT_EQ(UnsubscribeEvent(device, 3 * 4, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(SubscribeEvent(device, 17 * 4, 0, &count, 0), STATUS_SUCCESS);
  EXPECT_EQ(SubscriptionCount(device, 0), 16u);
}

// A client process gets a share of a type's slots, not all of them: one that asks for every slot leaves the
// others theirs. Kernel-mode callers (owner 0) are not counted; each type has its own shares.
TEST_F(Interrupts, ClientProcessesGetAShareOfTheSlots) {
  // Two client process ids that own the events and subscriptions below.
  const LONGLONG hog = 2001, other = 2002;
  for (ULONG h = 1; h <= 16; ++h) events.Add(hog, h * 4);
  ULONG count = 0;
  ULONG taken = 0;
  for (ULONG h = 1; h <= 16; ++h) {
    // Each call runs as the hog's process and names it as owner.
    ClientScope client(hog, 64);
    const NTSTATUS s = SubscribeEvent(device, h * 4, 0, &count, hog);
    if (s == STATUS_SUCCESS) {
      ++taken;
    } else {
      EXPECT_EQ(s, STATUS_ACCESS_DENIED) << h;
    }
  }
  // Of sixteen attempts only kEventSlotsPerProcess succeed; every other one got
  // STATUS_ACCESS_DENIED.
  EXPECT_EQ(taken, kEventSlotsPerProcess);
  {
    ClientScope client(hog, 64);
    EXPECT_EQ(SubscribeEvent(device, 16 * 4, 2, &count, hog), STATUS_SUCCESS);  // another type: its own share
  }
  // Everyone else still subscribes, up to the sixteen slots of the table.
  events.Add(other, 0x40);
  {
    ClientScope client(other, 64);
    EXPECT_EQ(SubscribeEvent(device, 0x40, 0, &count, other), STATUS_SUCCESS);
  }
  // Fills type 0 with kernel-mode subscriptions until the whole table of kEventSlotsPerType is
  // taken; owner 0 is held to no share.
  for (ULONG h = 0x100; SubscriptionCount(device, 0) < kEventSlotsPerType; ++h) {
    events.Add(0, h);
    ASSERT_EQ(SubscribeEvent(device, h, 0, &count, 0), STATUS_SUCCESS) << h;
  }
  events.Add(0, 0x200);
  EXPECT_EQ(SubscribeEvent(device, 0x200, 0, &count, 0), STATUS_ACCESS_DENIED);  // the table is full
  // An unsubscription gives the share back.
  {
    ClientScope client(hog, 64);
    // Handle 4 was the hog's first subscription; freeing it makes room for exactly one more of the
    // hog's.
    EXPECT_EQ(UnsubscribeEvent(device, 4, 0, hog), STATUS_SUCCESS);
    EXPECT_EQ(SubscribeEvent(device, 15 * 4, 0, &count, hog), STATUS_SUCCESS);
    EXPECT_EQ(SubscribeEvent(device, 14 * 4, 0, &count, hog), STATUS_ACCESS_DENIED);
  }
}

TEST_F(Interrupts, SubscriptionFailures) {
  ULONG count = 0;
  // 0x400 is not yet known to the client events, so the handle does not resolve and nothing is
  // stored.
  EXPECT_EQ(SubscribeEvent(device, 0x400, 0, &count, 0), STATUS_INVALID_HANDLE);  // not an event of ours
  EXPECT_EQ(SubscriptionCount(device, 0), 0u);
  events.Add(0, 0x400);
  // Types 1, 13, 16 and 100 are refused even with a handle that resolves.
  for (ULONG type : {1u, 12u + 1u, 16u, 100u})
    EXPECT_EQ(SubscribeEvent(device, 0x400, type, &count, 0), STATUS_ACCESS_DENIED) << type;
  EXPECT_EQ(UnsubscribeEvent(device, 0x400, 0, 0), STATUS_ACCESS_DENIED);
  // Unsubscribing a handle never subscribed, handle 0, or the count query type is refused.
  EXPECT_EQ(UnsubscribeEvent(device, 0, 0, 0), STATUS_ACCESS_DENIED);
  EXPECT_EQ(UnsubscribeEvent(device, 0x400, kIntCountQuery, 0), STATUS_ACCESS_DENIED);

  // The same handle twice takes two slots; one unsubscribe frees the first.
  ASSERT_EQ(SubscribeEvent(device, 0x400, 0, &count, 0), STATUS_SUCCESS);
  ASSERT_EQ(SubscribeEvent(device, 0x400, 0, &count, 0), STATUS_SUCCESS);
  EXPECT_EQ(UnsubscribeEvent(device, 0x400, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(SubscriptionCount(device, 0), 1u);
}

TEST_F(Interrupts, UnsubscribeMatchesTheCallersOwnSubscription) {
  // Two processes that hold the same handle value 0x40 to different events.
  const LONGLONG a = 1001, b = 1002;
  PKEVENT event_a = events.Add(a, 0x40);
  events.Add(b, 0x40);  // another client, same handle value, another event
  ULONG count = 0;
  {
    ClientScope client(a, 64);
    ASSERT_EQ(SubscribeEvent(device, 0x40, 0, &count, CurrentClientProcess()), STATUS_SUCCESS);
  }
  {
    ClientScope client(b, 64);
    // b's handle 0x40 matches the value but not the owner of the stored slot.
    EXPECT_EQ(UnsubscribeEvent(device, 0x40, 0, CurrentClientProcess()), STATUS_ACCESS_DENIED);
  }
  EXPECT_EQ(SubscriptionCount(device, 0), 1u);
  {
    // The owner closed its handle already: matched by process.
    events.Remove(a, 0x40);
    ClientScope client(a, 64);
    // The handle no longer resolves, yet the unsubscription finds a's slot by process and handle
    // value.
    EXPECT_EQ(UnsubscribeEvent(device, 0x40, 0, CurrentClientProcess()), STATUS_SUCCESS);
  }
  EXPECT_EQ(SubscriptionCount(device, 0), 0u);
  (void)event_a;
}

TEST_F(Interrupts, CountQuery) {
  device->interrupt_counts[0] = 10;
  device->interrupt_counts[3] = 7;
  struct Case {
    ULONG in, out;
  };
  // Types 0 and 3 read their own counters and type 6 its zero counter; types 1, 7 and 12 come back
  // with type 0's count of 10.
  for (Case c : {Case{0, 10}, Case{3, 7}, Case{7, 10}, Case{1, 10}, Case{12, 10}, Case{6, 0}}) {
    ULONG word = c.in;
    // The word carries the type in and the count out; handle 0 is never looked up and no slot is
    // taken.
    EXPECT_EQ(SubscribeEvent(device, 0, kIntCountQuery, &word, 0), STATUS_SUCCESS);
    EXPECT_EQ(word, c.out) << c.in;
  }
  EXPECT_EQ(SubscriptionCount(device, kIntCountQuery), 0u);
}

TEST_F(Interrupts, ChangeEventsAfterAutoCirculateChange) {
  PKEVENT event = events.Add(0, 0x50);
  ULONG count = 0;
  ASSERT_EQ(SubscribeEvent(device, 0x50, kIntChangeEvent, &count, 0), STATUS_SUCCESS);
  // The flag is set by hand and the DPC queued directly, with no interrupt; the run signals
  // kIntChangeEvent subscribers once and clears the flag.
  device->change_pending = 1;
  KeInsertQueueDpc(&device->interrupt_dpc, nullptr, nullptr);
  ryx::kernel::RunPendingDpcs();
  EXPECT_EQ(events.Signals(event), 1);
  EXPECT_EQ(device->change_pending, 0);
}

TEST_F(Interrupts, ClearSubscriptionsReleasesEvents) {
  events.Add(0, 0x60);
  ULONG count = 0;
  ASSERT_EQ(SubscribeEvent(device, 0x60, 3, &count, 0), STATUS_SUCCESS);
  // Drops every slot, so a later unsubscription of the same handle finds nothing.
  ClearSubscriptions(device);
  EXPECT_EQ(SubscriptionCount(device, 3), 0u);
  EXPECT_EQ(UnsubscribeEvent(device, 0x60, 3, 0), STATUS_ACCESS_DENIED);
}

}  // namespace
