// A board client through the device access library that speaks AutoCirculate, for the end-to-end tests, the
// fuzzer and the fuzzer's child program: each call answers with the status of its request.
#pragma once

#include <array>
#include <cstdint>

#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/RyxCustomProps.h"
#include "ryx/win32.h"

namespace ryx::boardhost::testing {

class AutoCirculateClient {
 public:
  bool Open(uint16_t board = 0) { return d.Open(board, false, 0); }

  NTSTATUS Command(uint32_t command, uint32_t channel, uint32_t value1 = 0, uint32_t value2 = 0,
                   std::array<uint8_t, 6> params = {}) {
    AutoCirculateCommand c;
    c.command = command;
    c.channel = channel;
    c.value1 = value1;
    c.value2 = value2;
    c.params = params;
    return Send(&c);
  }
  NTSTATUS Status(uint32_t channel, std::array<uint8_t, kAutoCirculateStatusSize>* status) {
    AutoCirculateCommand c;
    c.command = kAutoCircGetStatus;
    c.channel = channel;
    c.data = status->data();
    return Send(&c);
  }
  NTSTATUS FrameStamp(uint32_t channel, uint32_t frame, std::array<uint8_t, kFrameStampSize>* stamp) {
    AutoCirculateCommand c;
    c.command = kAutoCircGetFrameStamp;
    c.channel = channel;
    c.value1 = frame;
    c.data = stamp->data();
    return Send(&c);
  }
  NTSTATUS Transfer(const AutoCirculateTransfer& block, std::array<uint8_t, kAutoCirculateTransferStatusSize>* out) {
    AutoCirculateTransfer copy = block;
    AutoCirculateCommand c;
    c.command = kAutoCircTransfer;
    c.data = &copy;
    c.transfer_status = out->data();
    return Send(&c);
  }
  // Transfers, waiting a few milliseconds of the clock whenever the channel has no room or no frame.
  NTSTATUS TransferWhenReady(const AutoCirculateTransfer& block,
                             std::array<uint8_t, kAutoCirculateTransferStatusSize>* out) {
    for (int tries = 0; tries < 500; ++tries) {
      const NTSTATUS s = Transfer(block, out);
      if (s != STATUS_DEVICE_BUSY) return s;
      d.Sleep(5);
    }
    return STATUS_DEVICE_BUSY;
  }

  COrx2WinDriverInterface d;

 private:
  NTSTATUS Send(AutoCirculateCommand* c) { return d.AutoCirculate(c) ? STATUS_SUCCESS : RtlGetLastNtStatus(); }
};

}  // namespace ryx::boardhost::testing
