/*
 * Inspects a board's driver state after AutoCirculate traffic so a user-mode test can judge it.
 * MeasureTransfers snapshots the kernel layer's DMA counters and pool error count, so a run's
 * before and after can be compared. AutoCirculateUnsound finds the device of a board index, walks
 * every channel record and DMA engine in one synchronized pass, and returns each problem it finds,
 * empty when there are none.
 */
#include "autocirculate_probe.h"

#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/pnp.h"
#include "ryx/kernel/services.h"
#include "windriver/device.h"
#include "windriver/interrupts.h"

namespace ryx::boardhost::probe {

Transfers MeasureTransfers() {
  const kernel::DmaCounters dma = kernel::QueryDmaCounters();
  return {dma.locked_mdls, dma.mdls, dma.scatter_gather_lists, kernel::PoolErrorCount()};
}

std::string AutoCirculateUnsound(int index) {
  PKSDEVICE ks = kernel::KsDeviceOf(index);
  // A missing device is reported as a problem, so it never reads as sound.
  if (!ks || !ks->Context) return "no device for board " + std::to_string(index);
  auto* d = static_cast<COrx2Device*>(ks->Context);
  std::string problems;
  // Each problem ends in "; ", so the result is empty only when no check fails.
  auto problem = [&](const std::string& what) { problems += what + "; "; };
  // Channels may still run: the records are read with the interrupt service routine excluded.
  auto look = [&] {
    // The ring claim each channel holds while in use: input 1, input 2, output 1, output 2 in the claims.
    constexpr ULONG kRingClaims[kAutoCirculateChannelCount] = {2, 3, 0, 1};
    for (ULONG c = 0; c < kAutoCirculateChannelCount; ++c) {
      const AutoCirculateChannel& ch = d->autocirculate[c];
      const std::string name = "channel " + std::to_string(c) + ": ";
      if (ch.state > kAutoCircRunning) problem(name + "state " + std::to_string(ch.state));
      if (ch.transfers != 0) problem(name + "stores still marked as moving");
      if (ch.engine != 0) problem(name + "engine " + std::to_string(ch.engine) + " still recorded");
      // A released channel has no ring to check; only its ring claim must be clear.
      if (ch.state == kAutoCircDisabled) {
        if (d->claims.ring[kRingClaims[c]] != 0) problem(name + "released but its ring still claimed");
        continue;
      }
      // A bad ring stops this channel's checks here, so the frame loop below never indexes outside
      // the records.
      if (ch.start_frame < 0 || ch.start_frame > ch.end_frame ||
          ch.end_frame >= static_cast<LONG>(kAutoCirculateFrameCount)) {
        problem(name + "ring " + std::to_string(ch.start_frame) + "-" + std::to_string(ch.end_frame));
        continue;
      }
      if (ch.active_frame != -1 && (ch.active_frame < ch.start_frame || ch.active_frame > ch.end_frame))
        problem(name + "active frame " + std::to_string(ch.active_frame) + " outside its ring");
      for (LONG f = ch.start_frame; f <= ch.end_frame; ++f)
        if (ch.frames[f].count < 0) problem(name + "frame " + std::to_string(f) + " count below 0");
    }
    // Engines are numbered from 1: the binding and user-transfer tables are indexed by that
    // number, the busy claims by the number minus 1.
    for (ULONG e = 1; e <= kDmaEngineCount; ++e) {
      if (d->engine_autocirculate_channel[e] != kNoAutoCirculateChannel)
        problem("engine " + std::to_string(e) + " still bound to a channel");
      if (d->user_dma_requests[e]) problem("engine " + std::to_string(e) + " still has a user transfer");
      if (d->claims.dma_busy[e - 1] != 0) problem("engine " + std::to_string(e) + " still busy");
    }
  };
  Synchronized(d, look);
  return problems;
}

}  // namespace ryx::boardhost::probe
