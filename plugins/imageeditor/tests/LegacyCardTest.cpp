// The older board classes the image-editor plug-ins carry, in the acquire module's build, against the
// in-process board host and the real driver: their own memory table, no 2K layout, no input remap, the
// shorter transfer record and the diagnostic lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "devlib/VideoTypes.h"
#include "legacy/COrx2Card.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/sim/board.h"
#include "ryx/win32.h"

// The driver's entry point, declared here so Boards can pass it to TestHost, which runs the driver
// against the boards each test names.
NTSTATUS DriverEntry(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

namespace {

using ryx::boardhost::BoardSpec;
using ryx::boardhost::TestHost;

// One mebibyte, 1 << 20 = 1048576 bytes; frame sizes below are checked as multiples of it, so 2 *
// kMB is 2097152.
constexpr uint32_t kMB = 1 << 20;

// Builds one BoardSpec per id in the given order, so COrx2Card(n) opens the board made from
// ids[n]. EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's ASSERT macros only work in
// void functions. A failed start is therefore reported, and the test still gets the host back.
std::unique_ptr<TestHost> Boards(std::vector<uint32_t> ids) {
  std::vector<BoardSpec> specs;
  for (uint32_t id : ids) specs.push_back(BoardSpec{id});
  auto host = std::make_unique<TestHost>(DriverEntry, specs);
  EXPECT_TRUE(host->Ok()) << host->Error();
  return host;
}

TEST(LegacyCard, MemoryLayoutComesFromTheBoardIdAlone) {
  // An SD board with 64 frames here (32 in the library), a 2K board in the 2K standard, and a board this
  // generation does not know.
  auto host = Boards({0x10183400, 0x10148300, 0x10196500});
  // Board 1 is put into the 2K standard before any card opens, with the standard code starting at
  // bit 7 of the global control register. The twoK layout checked below must follow the board id,
  // not this register.
  host->host().Board(1).Write(RegGlobalControl, kStandard2K << 7);

  legacy::COrx2Card sd(0);
  ASSERT_TRUE(sd.IsOpen());
  EXPECT_EQ(sd.Memory().frame_size, 2 * kMB);
  EXPECT_EQ(sd.Memory().frame_count, 64u);
  EXPECT_EQ(sd.Memory().register_words, 4096u);
  uint8_t* frame0 = nullptr;
  uint8_t* frame63 = nullptr;
  // The address is read before any SetPCIAccessFrame call, and the out-of-range request below must
  // give the same pointer back, so frame0 serves as frame 0.
  ASSERT_TRUE(sd.GetPCIAccessFrameAddress(1, &frame0));
  ASSERT_TRUE(sd.SetPCIAccessFrame(1, 63));
  ASSERT_TRUE(sd.GetPCIAccessFrameAddress(1, &frame63));
  // Frames sit frame_size apart, so frame 63 starts 63 * 2097152 = 132120576 bytes after frame 0.
  EXPECT_EQ(frame63 - frame0, 63 * 2 * static_cast<ptrdiff_t>(kMB));
  ASSERT_TRUE(sd.SetPCIAccessFrame(1, 64));  // beyond the count: frame 0
  // frame63 is reused here to hold the address left after the out-of-range request.
  ASSERT_TRUE(sd.GetPCIAccessFrameAddress(1, &frame63));
  EXPECT_EQ(frame63, frame0);

  legacy::COrx2Card twoK(1);
  ASSERT_TRUE(twoK.IsOpen());
  EXPECT_EQ(twoK.Memory().frame_size, 8 * kMB);
  EXPECT_EQ(twoK.Memory().frame_count, 32u);

  legacy::COrx2Card unknown(2);
  ASSERT_TRUE(unknown.IsOpen());
  // An id without a table entry still opens, but its layout is all zero. The address lookup then
  // fails instead of handing out a pointer.
  EXPECT_EQ(unknown.Memory().frame_size, 0u);
  EXPECT_EQ(unknown.Memory().memory_size, 0u);
  uint8_t* address = nullptr;
  EXPECT_FALSE(unknown.GetPCIAccessFrameAddress(1, &address));
  // The unknown board is counted as well, so the count is all three specs.
  EXPECT_EQ(legacy::CountBoards(), 3);
}

TEST(LegacyCard, ReferenceSourceIsTheRegisterFieldOnBothSides) {
  auto host = Boards({0x10183400});
  legacy::COrx2Card card(0);
  ASSERT_TRUE(card.IsOpen());
  // Input select is changed before the reference is set. The reference must still be read from the
  // global control field, not from this register.
  ASSERT_TRUE(card.WriteRegister(kRegInputSelect, 1));
  ASSERT_TRUE(card.SetReferenceSource(kReferenceInput2));
  // The reference field is bits 10 to 11 of global control, and kReferenceInput2 lands there as 2.
  EXPECT_EQ((host->host().Board(0).Read(RegGlobalControl) >> 10) & 3, 2u);
  uint32_t source = 0;
  ASSERT_TRUE(card.GetReferenceSource(&source));
  EXPECT_EQ(source, 2u);
  ASSERT_TRUE(card.SetReferenceSource(kReferenceInput1));
  ASSERT_TRUE(card.GetReferenceSource(&source));
  EXPECT_EQ(source, 1u);
}

TEST(LegacyCard, ActiveFrameHeightAndFrameFlip) {
  auto host = Boards({0x10174700});
  ryx::sim::Board& board = host->host().Board(0);
  legacy::COrx2Card card(0);
  // Each case gives a standard, a roll register value, the expected return and the expected line
  // count. For example, 525 reports 486 lines, 2K fails and leaves lines at 0, and 625 with bit 31
  // of the roll register set reports 4096.
  const struct {
    uint32_t standard;
    uint32_t roll;
    bool ok;
    uint32_t lines;
  } cases[] = {{kStandard1080, 0, true, 1080}, {kStandard1080p, 0, true, 1080}, {kStandard720, 0, true, 720},
               {kStandard525, 0, true, 486},   {kStandard625, 0, true, 576},    {kStandard2K, 0, false, 0},
               {kStandard625, 0x80000000, true, 4096}};
  for (const auto& c : cases) {
    // Both registers are rewritten in every case, so no case inherits the previous case's roll
    // value.
    board.Write(RegGlobalControl, c.standard << 7);
    board.Write(RegRollControl, c.roll);
    uint32_t lines = 0;
    EXPECT_EQ(card.GetActiveFrameHeight(&lines), c.ok) << c.standard;
    EXPECT_EQ(lines, c.lines) << c.standard;
  }
  // Access frame 5 and output frame 9 are swapped by FlipFrames: output reads back 5 and access
  // reads back 9.
  ASSERT_TRUE(card.SetPCIAccessFrame(2, 5));
  ASSERT_TRUE(card.SetOutputFrame(2, 9));
  ASSERT_TRUE(card.FlipFrames(2));
  EXPECT_EQ(board.Read(RegCh2OutputFrame), 5u);
  EXPECT_EQ(board.Read(RegCh2PCIAccessFrame), 9u);
  // Only the mode bit: no bit-file switch follows in this generation.
  board.ClearWriteLog();
  ASSERT_TRUE(card.SetChannelMode(1, kChannelModeCapture));
  // The log was cleared just before, so exactly one entry means SetChannelMode wrote channel 1
  // control and nothing else.
  ASSERT_EQ(board.WriteLog().size(), 1u);
  EXPECT_EQ(board.WriteLog()[0].reg, RegCh1Control);
  EXPECT_EQ(board.Read(RegCh1Control) & 1, 1u);
}

TEST(LegacyCard, AutoCirculateCommandsAboveNineSendNothing) {
  auto host = Boards({0x10174700});
  legacy::COrx2Card closed;  // a request from it could only fail
  legacy::AutoCirculateCommand c;
  c.command = 10;
  // Command 10 is past the accepted range, so the call returns true without a request, even on a
  // closed card. A real command such as stop fails on the same card.
  EXPECT_TRUE(closed.AutoCirculate(&c));
  c.command = kAutoCircStop;
  EXPECT_FALSE(closed.AutoCirculate(&c));

  // The second argument turns on error display, which the message-box checks below need.
  legacy::COrx2Card card(0, true);
  ASSERT_TRUE(card.IsOpen());
  AutoCirculateTransfer block;
  uint8_t status[kAutoCirculateTransferStatusSize] = {};
  c.command = kAutoCircTransfer;
  c.data = &block;
  c.transfer_status = status;
  ryx::user::CaptureMessageBoxes(true);
  // 6 % 4 = 2, so the size check rejects the block with a single box before any driver request.
  block.audio_size = 6;
  EXPECT_FALSE(card.AutoCirculate(&c));
  auto boxes = ryx::user::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "TransferAutoCirculate failed - audio buffer size not mod 4");

  // The 320-byte record is shorter than the driver takes for a transfer.
  block.audio_size = 0;
  // The driver's refusal both prints a line and shows a box. rfind with position 0 checks that the
  // output starts with "DmaTransfer failed: " followed by the box text.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(card.AutoCirculate(&c));
  const std::string out = testing::internal::GetCapturedStdout();
  boxes = ryx::user::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "COrx2WinDriverInterface");
  EXPECT_EQ(boxes[0].type, MB_ICONERROR);
  EXPECT_EQ(out.rfind("DmaTransfer failed: " + boxes[0].text, 0), 0u) << out;
  ryx::user::CaptureMessageBoxes(false);
}

TEST(LegacyCard, AcquireBuildPrintsItsDiagnosticLines) {
  auto host = Boards({0x10174700});
  // Every call on a closed card fails and prints its diagnostic line.
  legacy::COrx2Card closed;
  testing::internal::CaptureStdout();
  uint32_t value = 0;
  EXPECT_FALSE(closed.ReadRegister(RegBoardID, &value));
  EXPECT_FALSE(closed.ConfigureInterrupt(true, kIntInput1Vertical));
  EXPECT_FALSE(closed.MapFrameBuffers());
  EXPECT_FALSE(closed.DmaTransfer(1, true, 0, &value, 0, 4, true));
  const std::string out = testing::internal::GetCapturedStdout();
  const char* lines[] = {"ReadRegister regNumber=50, regMask=0xFFFFFFFF, regShift=-1 failed: ",
                         "ConfigureInterrupt(bool bEnable = 1, Type = 2) failed: ", "MapFrameBuffers failed: ",
                         "DmaTransfer failed: "};
  // Each search starts where the previous line was found, so the lines must appear in this order.
  size_t at = 0;
  for (const char* line : lines) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
  }

  // A refused subscription: this process holds its share of the type's 16 slots (4) already.
  std::vector<std::unique_ptr<legacy::COrx2Card>> others;
  // Four cards on board 0 each take one slot, using the handle slot each card provides.
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::make_unique<legacy::COrx2Card>(0));
    ASSERT_TRUE(others.back()->ConfigureSubscription(true, kIntOutputVertical,
                                                      others.back()->EventHandleSlot(kIntOutputVertical)));
  }
  legacy::COrx2Card card(0);
  void* event = nullptr;
  testing::internal::CaptureStdout();
  // The card after them is refused: it prints one line with no closing parenthesis, and event
  // stays null.
  EXPECT_FALSE(card.ConfigureSubscription(true, kIntOutputVertical, &event));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ConfigureSubscription failed (bSubsribe = 1, SubscriptionType = 0\n");
  EXPECT_EQ(event, nullptr);

  // The deprecated names are plain register-11 accesses with error display off, and say so with it on.
  ryx::user::CaptureMessageBoxes(true);
  // This card was opened without error display, so the write goes through with no box.
  ASSERT_TRUE(card.WriteMixerCoeficient(0x8000));
  EXPECT_EQ(host->host().Board(0).Read(RegMixerCoefficient), 0x8000u);
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
  legacy::COrx2Card loud(0, true);
  // The value written through the other card reads back here, and error display adds exactly one
  // deprecation box.
  ASSERT_TRUE(loud.ReadMixerCoeficient(&value));
  EXPECT_EQ(value, 0x8000u);
  auto boxes = ryx::user::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "ReadMixerCoeficient() deprecated -- use ReadMixerCoefficient() instead.");
  ryx::user::CaptureMessageBoxes(false);
}

}  // namespace
