/*
 * Tests the register rules and the requests built on them, using the DriverTest fixture's device
 * and its simulated register file `regs`, which logs reads and writes per register. Pure helpers
 * that mask and shift reads and align writes are checked row by row first. Get and Set requests
 * then go through the request path, which returns 40-byte replies. SyncWriteRegister is checked
 * for its mask rules, the registers it drops on some boards, and how it picks a spin lock, a
 * synchronized or a direct write. Last come the field setters and the frame timing kept in
 * register 0.
 */
#include <thread>

#include "fixture.h"
#include "ryx/kernel/bus.h"
#include "ryx/sim/board.h"
#include "windriver/registers.h"

namespace {

// Shift 0xFFFFFFFF means "follow the mask": 0x380 has its lowest set bit at 7, so 0x380 >> 7 = 7.
struct ReadCase {
  ULONG word, mask, shift, expected;
};

// Mask 0 and the full mask both return the whole word whatever the shift. Shift 36 acts as 4 (36
// mod 32), so 0xF0 >> 4 = 0xF.
TEST(RegisterFieldRules, ReadMaskAndShift) {
  const ReadCase cases[] = {
      {0x12345678, 0, 0xFFFFFFFF, 0x12345678},           // mask 0: the whole register
      {0x12345678, 0, 7, 0x12345678},                    // ... and no shift either
      {0x12345678, 0xFFFFFFFF, 4, 0x12345678},           // whole mask ignores the shift
      {0x00000380, 0x380, 0xFFFFFFFF, 7},                // aligned to the mask's lowest bit
      {0xFFFFFFFF, 0xF0, 4, 0xF},                        // explicit shift
      {0x000000F0, 0xF0, 36, 0xF},                       // shift taken modulo 32
      {0x0000F000, 0xF000, 0, 0xF000},                   // explicit shift 0 keeps the field in place
      {0x80000000, 0x80000000, 0xFFFFFFFF, 1},
  };
  // The streamed word, mask and shift name the row that failed.
  for (const ReadCase& c : cases)
    EXPECT_EQ(ApplyReadMaskShift(c.word, c.mask, c.shift), c.expected)
        << std::hex << c.word << " " << c.mask << " " << c.shift;
}

struct WriteCase {
  ULONG value, mask, shift, expected;
};

// With shift 0xFFFFFFFF the value moves left to the mask's lowest bit: 0xF000 gives 12, and 3 <<
// 12 = 0x3000. Shift 33 acts as 1, so 5 << 1 = 10.
TEST(RegisterFieldRules, WriteAlignment) {
  const WriteCase cases[] = {
      {3, 0xF000, 0xFFFFFFFF, 0x3000},
      {5, 0xF, 0xFFFFFFFF, 5},                       // odd mask: no shift
      {5, 0xF0, 0xFFFFFFFF, 0x50},
      {5, 0xFFFFFFFF, 0xFFFFFFFF, 5},
      {5, 0, 0xFFFFFFFF, 5},                         // no lowest bit to align to: taken as it stands
      {5, 0xF0, 4, 0x50},
      {5, 0xF0, 33, 10},                             // shift modulo 32
      {1, 0x80000000, 0xFFFFFFFF, 0x80000000},
  };
  for (const WriteCase& c : cases)
    EXPECT_EQ(AlignWriteValue(c.value, c.mask, c.shift), c.expected) << std::hex << c.value << " " << c.mask;
}

using RegisterRequests = DriverTest;

// The value word sits at byte 28 of the 40-byte reply. For 0x12345680 masked by 0x380 the field is
// 0x280, and 0x280 >> 7 = 5. Register 2047 is still served and reads 0.
TEST_F(RegisterRequests, GetReturnsBoardIdAndMaskedFields) {
  Result r = RegisterGet(RegBoardID);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 40u);
  EXPECT_EQ(Word(r.data, 28), kBoardId);

  regs[0] = 0x12345680;
  EXPECT_EQ(Word(RegisterGet(0, 0, 0xFFFFFFFF).data, 28), 0x12345680u);
  EXPECT_EQ(Word(RegisterGet(0, 0x380, 0xFFFFFFFF).data, 28), 5u);
  EXPECT_EQ(Word(RegisterGet(2047).data, 28), 0u);
}

// Mask 0xF000 puts 3 << 12 into that nibble only, so 0xFFFF0FFF becomes 0xFFFF3FFF.
TEST_F(RegisterRequests, SetAlignsAndKeepsOtherBits) {
  regs[12] = 0xFFFF0FFF;
  EXPECT_EQ(RegisterSet(12, 3, 0x0000F000).status, STATUS_SUCCESS);
  EXPECT_EQ(regs[12], 0xFFFF3FFFu);

  regs[13] = 0x100;
  // 0x100 | 0x11 = 0x111.
  EXPECT_EQ(RegisterSet(13, 0x11, 0, 0xFFFFFFFF).status, STATUS_SUCCESS);  // mask 0: ORed in, no loop
  EXPECT_EQ(regs[13], 0x111u);

  regs[2] = 7;
  // Clearing the log means only the set below is counted.
  regs.ClearLog();
  EXPECT_EQ(RegisterSet(2, 0x42).status, STATUS_SUCCESS);
  EXPECT_EQ(regs[2], 0x42u);
  EXPECT_EQ(regs.Reads(2), 0u);  // a whole-register write never reads
}

// The property and data buffers carry different values for register 11. The register ends at the
// data buffer's 0x2222.
TEST_F(RegisterRequests, TheValueComesFromTheDataBuffer) {
  std::vector<uint8_t> property(40), data(40);
  RegisterRequest{PropertyHeader{}, 11, 0x1111, 0xFFFFFFFF, 0xFFFFFFFF}.Build(property);
  RegisterRequest{PropertyHeader{}, 11, 0x2222, 0xFFFFFFFF, 0xFFFFFFFF}.Build(data);
  EXPECT_EQ(Custom(kPropRegister, false, property, 40, false, data).status, STATUS_SUCCESS);
  EXPECT_EQ(regs[11], 0x2222u);
}

// Numbers from 2048 up are refused, yet the reply still reports 40 bytes.
TEST_F(RegisterRequests, UnservedNumbersAndUnstartedDevice) {
  EXPECT_EQ(RegisterGet(2048).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RegisterGet(9999).information, 40u);
  EXPECT_EQ(RegisterSet(5000, 1).status, STATUS_INVALID_PARAMETER);

  // In D3 the hardware registers are neither read nor written, which the cleared log shows.
  device->power_state = PowerDeviceD3;
  regs.ClearLog();
  EXPECT_EQ(RegisterGet(0).status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(RegisterSet(0, 1).status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(regs.Writes(0) + regs.Reads(0), 0u);
  EXPECT_EQ(Word(RegisterGet(kRegDriverVersion).data, 28), 0x2052u);  // virtual registers still served

  device->power_state = PowerDeviceD0;
  // An unmapped BAR0 at full power is also refused.
  device->ba0.mapped = nullptr;
  EXPECT_EQ(RegisterGet(0).status, STATUS_DEVICE_NOT_READY);
}

using SyncWrites = DriverTest;

// The arguments are device, address, mask, value and flag. Mask 0 ORs the value in: 0xF0F0 |
// 0x0F00 = 0xFFF0.
TEST_F(SyncWrites, MaskRules) {
  regs[9] = 0xF0F0;
  SyncWriteRegister(device, RegisterAddress(device, 9), 0, 0x0F00, FALSE);
  EXPECT_EQ(regs[9], 0xFFF0u);
  SyncWriteRegister(device, RegisterAddress(device, 9), 0xFF, 0x12, FALSE);
  EXPECT_EQ(regs[9], 0xFF12u);  // the value is not masked by the writer
  // A full-mask write must not read the register first.
  regs.ClearLog();
  SyncWriteRegister(device, RegisterAddress(device, 9), 0xFFFFFFFF, 0x5, FALSE);
  EXPECT_EQ(regs.Reads(9), 0u);
  EXPECT_EQ(regs[9], 5u);
}

// On these two board ids a write to register 64 is dropped while 63 goes through. On kBoardId, 64
// is written.
TEST_F(SyncWrites, HighRegistersDroppedOnTwoBoards) {
  for (ULONG board : {0x10133700u, 0x10114400u}) {
    device->board_id = board;
    regs[63] = regs[64] = 0;
    SyncWriteRegister(device, RegisterAddress(device, 64), 0xFFFFFFFF, 1, FALSE);
    EXPECT_EQ(LastRegisterWritePath(), RegisterWritePath::kDropped);
    SyncWriteRegister(device, RegisterAddress(device, 63), 0xFFFFFFFF, 1, FALSE);
    EXPECT_EQ(regs[64], 0u) << std::hex << board;
    EXPECT_EQ(regs[63], 1u) << std::hex << board;
  }
  device->board_id = kBoardId;
  SyncWriteRegister(device, RegisterAddress(device, 64), 0xFFFFFFFF, 1, FALSE);
  EXPECT_EQ(regs[64], 1u);
}

// Without an interrupt the write takes the spin lock. Once device->interrupt is set it is
// synchronized with the interrupt, unless the last argument is TRUE.
TEST_F(SyncWrites, LockChoiceFollowsTheInterrupt) {
  SyncWriteRegister(device, RegisterAddress(device, 9), 0xFFFFFFFF, 1, FALSE);
  EXPECT_EQ(LastRegisterWritePath(), RegisterWritePath::kSpinLock);  // not connected yet

  auto board = ryx::sim::Board::Create(ryx::sim::BoardConfig{});
  ASSERT_TRUE(board);
  ryx::kernel::BusBoard bus = ryx::kernel::AttachBoard(5, board.get());
  PKINTERRUPT interrupt = nullptr;
  ASSERT_EQ(IoConnectInterrupt(&interrupt, [](PKINTERRUPT, PVOID) -> BOOLEAN { return FALSE; }, nullptr, nullptr,
                               bus.vector, bus.irql, bus.irql, LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  device->interrupt = interrupt;

  SyncWriteRegister(device, RegisterAddress(device, 9), 0xFFFFFFFF, 2, FALSE);
  EXPECT_EQ(LastRegisterWritePath(), RegisterWritePath::kSynchronized);
  SyncWriteRegister(device, RegisterAddress(device, 9), 0xFFFFFFFF, 3, TRUE);
  EXPECT_EQ(LastRegisterWritePath(), RegisterWritePath::kSpinLock);  // asked for the spin lock
  WriteInterruptRegister(device, RegisterAddress(device, 20), 1, 0xFFFFFFFF);
  EXPECT_EQ(LastRegisterWritePath(), RegisterWritePath::kSynchronized);

  KIRQL old;
  // Raising to the bus IRQL, and at least above DISPATCH_LEVEL, stands in for running inside the
  // ISR.
  KeRaiseIrql(bus.irql > DISPATCH_LEVEL ? bus.irql : DISPATCH_LEVEL + 1, &old);
  SyncWriteRegister(device, RegisterAddress(device, 9), 0x1, 0, FALSE);
  EXPECT_EQ(LastRegisterWritePath(), RegisterWritePath::kDirect);  // inside the ISR
  KeLowerIrql(old);
  // The writes left 3; the direct write with mask 1 and value 0 clears bit 0, giving 2.
  EXPECT_EQ(regs[9], 2u);

  device->interrupt = nullptr;
  IoDisconnectInterrupt(interrupt);
  ryx::kernel::DetachBoard(5);
}

// Register 0 packs the frame rate in bits 0-2, geometry from bit 3, standard from bit 7, reference
// source from bit 10 and scan mode in bits 20-21.
TEST_F(SyncWrites, FieldWriters) {
  regs[0] = 0;
  SetStandardField(device, 4);
  SetGeometryField(device, 2);
  SetFrameRateField(device, 3);
  SetReferenceSourceField(device, 1);
  EXPECT_EQ(regs[0], (4u << 7) | (2u << 3) | 3u | (1u << 10));
  SetScanModeField(device, 3);
  EXPECT_EQ(regs[0] & 0x300000, 0x300000u);
  device->board_id = 0;
  SetScanModeField(device, 1);  // odd value on board 0: nothing
  EXPECT_EQ(regs[0] & 0x300000, 0x300000u);
  SetScanModeField(device, 2);
  EXPECT_EQ(regs[0] & 0x300000, 0x200000u);

  regs[5] = 0x1F;
  device->channel_frame_buffer_format[1] = 2;
  regs.ClearLog();
  // The stored format is written only when it differs, and an unknown channel is skipped, so one
  // write is counted in all.
  SetChannelFrameBufferFormat(device, 1);
  EXPECT_EQ(regs[5], 0x5u);
  SetChannelFrameBufferFormat(device, 1);  // already there: no write
  SetChannelFrameBufferFormat(device, 2);  // no such channel
  EXPECT_EQ(regs.Writes(5), 1u);
}

// The frame-rate code is the low three bits of register 0 and maps to whole milliseconds.
TEST_F(SyncWrites, FrameTiming) {
  const ULONG ms[8] = {0, 16, 16, 33, 33, 40, 41, 41};
  for (ULONG code = 0; code < 8; ++code) {
    regs[0] = 0xFFFFFFF8 | code;
    EXPECT_EQ(GetFrameRateCode(device), code);
    EXPECT_EQ(GetFrameTimeMs(device), ms[code]);
  }
  // Standard 4 reads as progressive and 0 does not.
  regs[0] = 4u << 7;
  EXPECT_TRUE(IsProgressiveStandard(device));
  regs[0] = 0u << 7;
  EXPECT_FALSE(IsProgressiveStandard(device));

  struct Case {
    LONGLONG duration;
    ULONG code;
    bool exact;
  };
  // Durations fit 100-ns units (166667 is about 16.67 ms, code 1). Each row gives the code picked
  // and whether the match is exact: 166832 still picks 1 but inexactly, and 0 falls to code 1 as
  // inexact.
  const Case cases[] = {
      {166667, 1, true}, {166666, 1, true}, {166832, 1, false}, {166833, 2, true}, {333331, 2, false},
      {333332, 3, true}, {333665, 3, false}, {333666, 4, true}, {399999, 4, false}, {400000, 5, true},
      {416665, 5, false}, {416666, 6, true}, {417012, 6, false}, {417013, 7, false}, {417083, 7, true},
      {0, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetFrameRateFromDuration(device, c.duration), c.exact) << c.duration;
    EXPECT_EQ(regs[0] & 7, c.code) << c.duration;
  }
}

}  // namespace
