// Register numbers, register fields, virtual registers, interrupt types, bit-file types and the driver's
// version word. Shared by the library, the driver and the board model, so it stays plain C++.
#pragma once

#include <cstdint>

// Board registers 0-2047 are the 32-bit words of the register window; 10000 and up are kept by the driver.
inline constexpr uint32_t kBoardRegisterCount = 2048;
// Virtual register numbers start here, well past the last board register (2047), so the two ranges
// cannot overlap. Being at or above this base does not make a number virtual: only the numbers
// IsVirtualRegister lists are.
inline constexpr uint32_t kVirtualRegisterBase = 10000;
// One name per register from 0 to 146, so the last entry of kRegisterNames is register 146. Board
// registers 147 to 2047 and every virtual register have no name.
inline constexpr uint32_t kRegisterNameCount = 147;

// Each value is a 32-bit word index into the register window, not a byte offset;
// RegisterByteOffset multiplies by four. The values run from 0 to 146 without gaps, with reserved
// names filling the holes, so each value is also its index in kRegisterNames.
enum RegisterNum : uint32_t {
  RegGlobalControl = 0,
  RegCh1Control = 1,
  RegCh1PCIAccessFrame = 2,
  RegCh1OutputFrame = 3,
  RegCh1InputFrame = 4,
  RegCh2Control = 5,
  RegCh2PCIAccessFrame = 6,
  RegCh2OutputFrame = 7,
  RegCh2InputFrame = 8,
  RegVidProcControl = 9,
  RegVidProcXptControl = 10,
  RegMixerCoefficient = 11,
  RegSplitControl = 12,
  RegFlatMattleValue = 13,
  RegOutputTimingControl = 14,
  RegRollControl = 15,
  RegReserved2 = 16,
  RegFlashProgramReg = 17,
  RegLineCount = 18,
  RegReserved3 = 19,
  RegVidIntControl = 20,
  RegStatus = 21,
  RegInputStatus = 22,
  RegAudDetect = 23,
  RegAudControl = 24,
  RegAudSourceSelect = 25,
  RegAudOutputLastAddr = 26,
  RegAudInputLastAddr = 27,
  RegAudCounter = 28,
  RegRP188InOut1DBB = 29,
  RegRP188InOut1Bits0_31 = 30,
  RegRP188InOut1Bits32_63 = 31,
  RegDMA1HostAddr = 32,
  RegDMA1LocalAddr = 33,
  RegDMA1XferCount = 34,
  RegDMA1NextDesc = 35,
  RegDMA2HostAddr = 36,
  RegDMA2LocalAddr = 37,
  RegDMA2XferCount = 38,
  RegDMA2NextDesc = 39,
  RegDMA3HostAddr = 40,
  RegDMA3LocalAddr = 41,
  RegDMA3XferCount = 42,
  RegDMA3NextDesc = 43,
  RegDMA4HostAddr = 44,
  RegDMA4LocalAddr = 45,
  RegDMA4XferCount = 46,
  RegDMA4NextDesc = 47,
  RegDMAControl = 48,
  RegDMAIntControl = 49,
  RegBoardID = 50,
  RegReserved51 = 51,
  RegReserved52 = 52,
  RegReserved53 = 53,
  RegReserved54 = 54,
  RegReserved55 = 55,
  RegReserved56 = 56,
  RegReserved57 = 57,
  RegReserved58 = 58,
  RegReserved59 = 59,
  RegReserved60 = 60,
  RegReserved61 = 61,
  RegReserved62 = 62,
  RegReserved63 = 63,
  RegRP188InOut2DBB = 64,
  RegRP188InOut2Bits0_31 = 65,
  RegRP188InOut2Bits32_63 = 66,
  RegReserved67 = 67,
  RegCh1ColorCorrectioncontrol = 68,
  RegCh2ColorCorrectioncontrol = 69,
  RegRS422Transmit = 70,
  RegRS422Receive = 71,
  RegRS422Control = 72,
  RegReserved73 = 73,
  RegReserved74 = 74,
  RegReserved75 = 75,
  RegReserved76 = 76,
  RegReserved77 = 77,
  RegReserved78 = 78,
  RegReserved79 = 79,
  RegReserved80 = 80,
  RegReserved81 = 81,
  RegReserved82 = 82,
  RegReserved83 = 83,
  RegReserved84 = 84,
  RegReserved85 = 85,
  RegReserved86 = 86,
  RegReserved87 = 87,
  RegReserved88 = 88,
  RegReserved89 = 89,
  RegReserved90 = 90,
  RegReserved91 = 91,
  RegReserved92 = 92,
  RegReserved93 = 93,
  RegReserved94 = 94,
  RegReserved95 = 95,
  RegReserved96 = 96,
  RegReserved97 = 97,
  RegReserved98 = 98,
  RegReserved99 = 99,
  RegReserved100 = 100,
  RegReserved101 = 101,
  RegReserved102 = 102,
  RegReserved103 = 103,
  RegReserved104 = 104,
  RegReserved105 = 105,
  RegReserved106 = 106,
  RegReserved107 = 107,
  RegReserved108 = 108,
  RegReserved109 = 109,
  RegReserved110 = 110,
  RegReserved111 = 111,
  RegReserved112 = 112,
  RegReserved113 = 113,
  RegReserved114 = 114,
  RegReserved115 = 115,
  RegReserved116 = 116,
  RegReserved117 = 117,
  RegReserved118 = 118,
  RegReserved119 = 119,
  RegReserved120 = 120,
  RegReserved121 = 121,
  RegReserved122 = 122,
  RegReserved123 = 123,
  RegReserved124 = 124,
  RegReserved125 = 125,
  RegReserved126 = 126,
  RegReserved127 = 127,
  RegRavu2AnalogOutControl = 128,
  RegRavu2SDIOut1Control = 129,
  RegRavu2SDIOut2Control = 130,
  RegRavu2ConversionControl = 131,
  RegRavu2FrameSync1Control = 132,
  RegReserved133 = 133,
  RegRavu2FrameSync2Control = 134,
  RegReserved135 = 135,
  RegXpt1 = 136,
  RegXpt2 = 137,
  RegXpt3 = 138,
  RegReserved139 = 139,
  RegReserved140 = 140,
  RegReserved141 = 141,
  RegRavu2CSCoefficients1_2 = 142,
  RegRavu2CSCoefficients3_4 = 143,
  RegRavu2CSCoefficients5_6 = 144,
  RegRavu2CSCoefficients7_8 = 145,
  RegRavu2CSCoefficients9 = 146,
};

// Display and diagnostic names, index = register number.
inline constexpr const char* kRegisterNames[kRegisterNameCount] = {
    "RegGlobalControl",  // 0
    "RegCh1Control",  // 1
    "RegCh1PCIAccessFrame",  // 2
    "RegCh1OutputFrame",  // 3
    "RegCh1InputFrame",  // 4
    "RegCh2Control",  // 5
    "RegCh2PCIAccessFrame",  // 6
    "RegCh2OutputFrame",  // 7
    "RegCh2InputFrame",  // 8
    "RegVidProcControl",  // 9
    "RegVidProcXptControl",  // 10
    "RegMixerCoefficient",  // 11
    "RegSplitControl",  // 12
    "RegFlatMattleValue",  // 13
    "RegOutputTimingControl",  // 14
    "RegRollControl",  // 15
    "RegReserved2",  // 16
    "RegFlashProgramReg",  // 17
    "RegLineCount",  // 18
    "RegReserved3",  // 19
    "RegVidIntControl",  // 20
    "RegStatus",  // 21
    "RegInputStatus",  // 22
    "RegAudDetect",  // 23
    "RegAudControl",  // 24
    "RegAudSourceSelect",  // 25
    "RegAudOutputLastAddr",  // 26
    "RegAudInputLastAddr",  // 27
    "RegAudCounter",  // 28
    "RegRP188InOut1DBB",  // 29
    "RegRP188InOut1Bits0_31",  // 30
    "RegRP188InOut1Bits32_63",  // 31
    "RegDMA1HostAddr",  // 32
    "RegDMA1LocalAddr",  // 33
    "RegDMA1XferCount",  // 34
    "RegDMA1NextDesc",  // 35
    "RegDMA2HostAddr",  // 36
    "RegDMA2LocalAddr",  // 37
    "RegDMA2XferCount",  // 38
    "RegDMA2NextDesc",  // 39
    "RegDMA3HostAddr",  // 40
    "RegDMA3LocalAddr",  // 41
    "RegDMA3XferCount",  // 42
    "RegDMA3NextDesc",  // 43
    "RegDMA4HostAddr",  // 44
    "RegDMA4LocalAddr",  // 45
    "RegDMA4XferCount",  // 46
    "RegDMA4NextDesc",  // 47
    "RegDMAControl",  // 48
    "RegDMAIntControl",  // 49
    "RegBoardID",  // 50
    "RegReserved51",  // 51
    "RegReserved52",  // 52
    "RegReserved53",  // 53
    "RegReserved54",  // 54
    "RegReserved55",  // 55
    "RegReserved56",  // 56
    "RegReserved57",  // 57
    "RegReserved58",  // 58
    "RegReserved59",  // 59
    "RegReserved60",  // 60
    "RegReserved61",  // 61
    "RegReserved62",  // 62
    "RegReserved63",  // 63
    "RegRP188InOut2DBB",  // 64
    "RegRP188InOut2Bits0_31",  // 65
    "RegRP188InOut2Bits32_63",  // 66
    "RegReserved67",  // 67
    "RegCh1ColorCorrectioncontrol",  // 68
    "RegCh2ColorCorrectioncontrol",  // 69
    "RegRS422Transmit",  // 70
    "RegRS422Receive",  // 71
    "RegRS422Control",  // 72
    "RegReserved73",  // 73
    "RegReserved74",  // 74
    "RegReserved75",  // 75
    "RegReserved76",  // 76
    "RegReserved77",  // 77
    "RegReserved78",  // 78
    "RegReserved79",  // 79
    "RegReserved80",  // 80
    "RegReserved81",  // 81
    "RegReserved82",  // 82
    "RegReserved83",  // 83
    "RegReserved84",  // 84
    "RegReserved85",  // 85
    "RegReserved86",  // 86
    "RegReserved87",  // 87
    "RegReserved88",  // 88
    "RegReserved89",  // 89
    "RegReserved90",  // 90
    "RegReserved91",  // 91
    "RegReserved92",  // 92
    "RegReserved93",  // 93
    "RegReserved94",  // 94
    "RegReserved95",  // 95
    "RegReserved96",  // 96
    "RegReserved97",  // 97
    "RegReserved98",  // 98
    "RegReserved99",  // 99
    "RegReserved100",  // 100
    "RegReserved101",  // 101
    "RegReserved102",  // 102
    "RegReserved103",  // 103
    "RegReserved104",  // 104
    "RegReserved105",  // 105
    "RegReserved106",  // 106
    "RegReserved107",  // 107
    "RegReserved108",  // 108
    "RegReserved109",  // 109
    "RegReserved110",  // 110
    "RegReserved111",  // 111
    "RegReserved112",  // 112
    "RegReserved113",  // 113
    "RegReserved114",  // 114
    "RegReserved115",  // 115
    "RegReserved116",  // 116
    "RegReserved117",  // 117
    "RegReserved118",  // 118
    "RegReserved119",  // 119
    "RegReserved120",  // 120
    "RegReserved121",  // 121
    "RegReserved122",  // 122
    "RegReserved123",  // 123
    "RegReserved124",  // 124
    "RegReserved125",  // 125
    "RegReserved126",  // 126
    "RegReserved127",  // 127
    "RegRavu2AnalogOutControl",  // 128
    "RegRavu2SDIOut1Control",  // 129
    "RegRavu2SDIOut2Control",  // 130
    "RegRavu2ConversionControl",  // 131
    "RegRavu2FrameSync1Control",  // 132
    "RegReserved133",  // 133
    "RegRavu2FrameSync2Control",  // 134
    "RegReserved135",  // 135
    "Xpt1 COMP CONV CSC LUT",  // 136
    "Xpt2 DLO FS2 FS1 FB1",  // 137
    "Xpt3 X OUT2 OUT1 AVID",  // 138
    "RegReserved139",  // 139
    "RegReserved140",  // 140
    "RegReserved141",  // 141
    "RegRavu2CSCoefficients1_2",  // 142
    "RegRavu2CSCoefficients3_4",  // 143
    "RegRavu2CSCoefficients5_6",  // 144
    "RegRavu2CSCoefficients7_8",  // 145
    "RegRavu2CSCoefficients9",  // 146
};

// The name of a register for display; nullptr past the name table.
inline constexpr const char* GetRegisterName(uint32_t reg) {
  // The bound check keeps the table read in range. Any number from 147 up, including every virtual
  // register, gets nullptr, so callers must check for it before printing.
  return reg < kRegisterNameCount ? kRegisterNames[reg] : nullptr;
}

// Byte offset of a board register inside the register window.
inline constexpr uint32_t RegisterByteOffset(uint32_t reg) { return reg * 4; }

// ---- Register fields: (mask, shift) pairs as ReadRegister/WriteRegister take them. ----

// A whole-register access: the shift aligns to the mask's lowest bit, which is bit 0.
inline constexpr uint32_t kRegMaskWhole = 0xFFFFFFFF;
// These two values are the default mask and shift arguments of ReadRegister and WriteRegister, so
// leaving them out means a whole-register access.
inline constexpr uint32_t kRegShiftWhole = 0xFFFFFFFF;

// RegGlobalControl (0)
inline constexpr uint32_t kRegMaskFrameRate = 0x7;
inline constexpr uint32_t kRegShiftFrameRate = 0;
// Bits 3 to 6, a 4-bit code from 0 to 15.
inline constexpr uint32_t kRegMaskFrameGeometry = 0x78;
inline constexpr uint32_t kRegShiftFrameGeometry = 3;
// Bits 7 to 9. For example, register 0 = 0x2A9 gives standard (0x280 >> 7) = 5, geometry (0x28 >>
// 3) = 5 and frame-rate low bits 1.
inline constexpr uint32_t kRegMaskVideoStandard = 0x380;
inline constexpr uint32_t kRegShiftVideoStandard = 7;
inline constexpr uint32_t kRegMaskReferenceSource = 0xC00;  // 0 external, 1 input 1, 2 input 2, 3 free run
inline constexpr uint32_t kRegShiftReferenceSource = 10;
// Bit 22 holds only bit 3 of the frame-rate code, apart from bits 0 to 2. Read or write the whole
// code with FrameRateFromGlobalControl and GlobalControlWithFrameRate, not with this field alone.
inline constexpr uint32_t kRegMaskFrameRateHigh = 0x400000;  // bit 3 of the frame-rate code
inline constexpr uint32_t kRegShiftFrameRateHigh = 22;
// COrx2TestPattern writes its global_control_bit27 value here after each download.
inline constexpr uint32_t kRegMaskTestPattern = 0x8000000;
inline constexpr uint32_t kRegShiftTestPattern = 27;

// These are the four values of the 2-bit reference-source field, so every code the field can hold
// is named.
enum ReferenceSource : uint32_t {
  kReferenceExternal = 0,
  kReferenceInput1 = 1,
  kReferenceInput2 = 2,
  kReferenceFreeRun = 3,
};

// RegCh1Control (1) and RegCh2Control (5)
inline constexpr uint32_t kRegMaskChannelMode = 0x1;  // 1 capture, 0 display
inline constexpr uint32_t kRegShiftChannelMode = 0;
// Bits 1 to 4 hold a 4-bit code (0 to 15). WriteFrameBufferLine handles formats 0 to 11 and writes
// nothing for a higher one.
inline constexpr uint32_t kRegMaskFrameBufferFormat = 0x1E;
inline constexpr uint32_t kRegShiftFrameBufferFormat = 1;
inline constexpr uint32_t kRegMaskKeyCapture = 0x20;  // channel 1 only
inline constexpr uint32_t kRegShiftKeyCapture = 5;
inline constexpr uint32_t kRegMaskChannelBit10 = 0x400;  // cleared by the test patterns
inline constexpr uint32_t kRegShiftChannelBit10 = 10;
inline constexpr uint32_t kRegMaskInputSelect = 0x8000;  // channel 1, second-generation boards
inline constexpr uint32_t kRegShiftInputSelect = 15;
inline constexpr uint32_t kRegMaskDither8BitInputs = 0x10000;
inline constexpr uint32_t kRegShiftDither8BitInputs = 16;

// The two values of the 1-bit channel-mode field.
inline constexpr uint32_t kChannelModeDisplay = 0;
inline constexpr uint32_t kChannelModeCapture = 1;

// RegVidProcControl (9)
inline constexpr uint32_t kRegMaskVidProcMode = 0x3F;
inline constexpr uint32_t kRegShiftVidProcMode = 0;
// Bits 8 and 9 could hold 0 to 3, but SetCh2OutputMode accepts only 0 to 2.
inline constexpr uint32_t kRegMaskCh2OutputMode = 0x300;
inline constexpr uint32_t kRegShiftCh2OutputMode = 8;
inline constexpr uint32_t kVidProcModeKey = 1;
inline constexpr uint32_t kVidProcModeMix = 5;
inline constexpr uint32_t kVidProcModeSplit = 9;

// RegVidProcXptControl (10): one source number per nibble.
inline constexpr uint32_t kRegMaskXptForegroundVideo = 0xF;
inline constexpr uint32_t kRegShiftXptForegroundVideo = 0;
inline constexpr uint32_t kRegMaskXptBackgroundVideo = 0xF0;
inline constexpr uint32_t kRegShiftXptBackgroundVideo = 4;
inline constexpr uint32_t kRegMaskXptForegroundKey = 0xF00;
inline constexpr uint32_t kRegShiftXptForegroundKey = 8;
inline constexpr uint32_t kRegMaskXptBackgroundKey = 0xF000;
inline constexpr uint32_t kRegShiftXptBackgroundKey = 12;

// RegMixerCoefficient (11): 16.16 fixed point.
inline constexpr uint32_t kMixerCoefficientOne = 0x10000;

// RegSplitControl (12)
inline constexpr uint32_t kRegMaskSplitMode = 0xC0000000;
inline constexpr uint32_t kRegShiftSplitMode = 30;
// Bits 16 to 28, 13 bits wide. Bit 29 and bits 0 and 1 belong to no split field.
inline constexpr uint32_t kRegMaskSplitReciprocalWidth = 0x1FFF0000;
inline constexpr uint32_t kRegShiftSplitReciprocalWidth = 16;
// Bits 2 to 15, a 14-bit position.
inline constexpr uint32_t kRegMaskSplitPosition = 0xFFFC;
inline constexpr uint32_t kRegShiftSplitPosition = 2;

// RegOutputTimingControl (14): vertical count in the upper half, horizontal in the lower.
inline constexpr uint32_t MakeOutputTiming(uint32_t vertical, uint32_t horizontal) {
  // Only the horizontal count is masked. A vertical count above 0xFFFF loses its high bits in the
  // shift. For example, 1123 and 1904 give 0x04630770.
  return (vertical << 16) | (horizontal & 0xFFFF);
}
// These reverse MakeOutputTiming for any vertical count that fits in 16 bits.
inline constexpr uint32_t OutputTimingVertical(uint32_t timing) { return timing >> 16; }
inline constexpr uint32_t OutputTimingHorizontal(uint32_t timing) { return timing & 0xFFFF; }
// The timing of each line structure the formats use, for the library's format table and the driver's
// start formats alike.
inline constexpr uint32_t kOutputTiming1080 = MakeOutputTiming(1123, 1904);
inline constexpr uint32_t kOutputTiming720 = MakeOutputTiming(745, 1263);
inline constexpr uint32_t kOutputTiming525 = MakeOutputTiming(525, 1440);
inline constexpr uint32_t kOutputTiming625 = MakeOutputTiming(623, 1440);
inline constexpr uint32_t kOutputTiming1556 = MakeOutputTiming(1978, 2204);

// RegRollControl (15): bit 31 set means a 4096 x 4096 active frame.
inline constexpr uint32_t kRegMaskRollLargeFrame = 0x80000000;

// RegFlashProgramReg (17)
inline constexpr uint32_t kFlashProgramConfigDone = 0x200;

// RegStatus (21)
inline constexpr uint32_t kRegMaskBoardRevision = 0xF;
inline constexpr uint32_t kRegShiftBoardRevision = 0;

// RegAudControl (24): the bit that AutoCirculate audio mode switches.
inline constexpr uint32_t kRegMaskAudControlBit9 = 0x200;
inline constexpr uint32_t kRegShiftAudControlBit9 = 9;

// RegDMAControl (48)
inline constexpr uint32_t kRegMaskForce64BitTransfers = 0x10;
inline constexpr uint32_t kRegShiftForce64BitTransfers = 4;
inline constexpr uint32_t kRegMaskPci64BitSlot = 0x20;  // read only
inline constexpr uint32_t kRegShiftPci64BitSlot = 5;
// Bits 8 to 15, version 0 to 255. The failure value 0xFFFF of GetPCIFPGAVersion lies outside this
// range.
inline constexpr uint32_t kRegMaskPciFpgaVersion = 0xFF00;
inline constexpr uint32_t kRegShiftPciFpgaVersion = 8;

// Serial number: eight characters, lowest byte of register 54 first.
inline constexpr uint32_t kRegSerialNumberLow = 54;
inline constexpr uint32_t kRegSerialNumberHigh = 55;

// RegRavu2AnalogOutControl (128)
inline constexpr uint32_t kRegMaskAnalogOutputType = 0x1F;
inline constexpr uint32_t kRegShiftAnalogOutputType = 0;
// A 4-bit input type in bits 16 to 19.
inline constexpr uint32_t kRegMaskAnalogInputType = 0xF0000;
inline constexpr uint32_t kRegShiftAnalogInputType = 16;

// RegRavu2ConversionControl (131): 0 letterbox, 1 crop, 2 anamorphic.
inline constexpr uint32_t kRegMaskDownConvertMode = 0x30;
inline constexpr uint32_t kRegShiftDownConvertMode = 4;

// Frame-rate code split over register 0: bits 0-2 and bit 22 as its bit 3.
inline constexpr uint32_t FrameRateFromGlobalControl(uint32_t reg0) {
  // The code is put together from bits 0 to 2 and bit 22. For example, register 0 = 0x400005 gives
  // 5 | (1 << 3) = 13.
  return (reg0 & kRegMaskFrameRate) | (((reg0 & kRegMaskFrameRateHigh) >> kRegShiftFrameRateHigh) << 3);
}
// Register 0 with its frame-rate bits replaced by the code's.
inline constexpr uint32_t GlobalControlWithFrameRate(uint32_t reg0, uint32_t rate) {
  // This clears bits 0 to 2 and bit 22, then writes the code's low three bits and its bit 3. Code
  // bits above 3 are dropped. For example, code 13 into 0x2A9 gives 0x4002AD, and
  // FrameRateFromGlobalControl reads 13 back from it.
  return (reg0 & ~(kRegMaskFrameRate | kRegMaskFrameRateHigh)) | (rate & 0x7) |
         (((rate >> 3) & 1) << kRegShiftFrameRateHigh);
}

// ---- RegInputStatus (22): three format descriptions. ----

enum InputStatusSource : uint32_t {
  // Selects which of the three descriptions in register 22 DecodeInputStatus reads.
  kInputStatusInput1 = 0,
  kInputStatusInput2 = 1,
  kInputStatusReference = 2,
};

// All fields default to zero, which is also the result for a source that matches no case.
struct InputStatusFields {
  uint32_t rate = 0;  // FrameRate code
  uint32_t kind = 0;  // 1 525, 2 625, 3 720p, 4 1080, 8 2K 1080 lines, 9 2K 1556 lines
  bool progressive = false;
};

inline constexpr InputStatusFields DecodeInputStatus(uint32_t reg22, InputStatusSource source) {
  // Input 1 and input 2 keep bit 3 of their rate and kind codes in bits 28 to 31, apart from the
  // low bits. For example, register 22 = 0x40000094 gives input 1 rate 4, kind (9 & 7) | 8 = 9 and
  // progressive 1.
  InputStatusFields f;
  switch (source) {
    case kInputStatusInput1:
      f.rate = (reg22 & 0x7) | (((reg22 >> 28) & 1) << 3);
      f.kind = ((reg22 >> 4) & 0x7) | (((reg22 >> 30) & 1) << 3);
      f.progressive = (reg22 >> 7) & 1;
      break;
    case kInputStatusInput2:
      f.rate = ((reg22 >> 8) & 0x7) | (((reg22 >> 29) & 1) << 3);
      f.kind = ((reg22 >> 12) & 0x7) | (((reg22 >> 31) & 1) << 3);
      f.progressive = (reg22 >> 15) & 1;
      break;
    case kInputStatusReference:
      // The reference rate is four contiguous bits with no high bit elsewhere. Its kind has only
      // three bits (20 to 22), so kinds 8 and 9 cannot be decoded for the reference.
      f.rate = (reg22 >> 16) & 0xF;
      f.kind = (reg22 >> 20) & 0x7;
      f.progressive = (reg22 >> 23) & 1;
      break;
  }
  return f;
}

// An input is autotimed while its bit (3 for input 1, 11 for input 2) is clear.
inline constexpr bool InputIsAutotimed(uint32_t reg22, InputStatusSource input) {
  // Bits 3 and 11 sit inside each input's description, between its kind and progressive bits. A
  // reference source, or any other value, is never autotimed.
  if (input == kInputStatusInput1) return (reg22 & 0x8) == 0;
  if (input == kInputStatusInput2) return (reg22 & 0x800) == 0;
  return false;
}

// ---- Virtual registers, kept by the driver per board. ----

enum VirtualRegisterNum : uint32_t {
  // The numbers are sparse. Gaps such as 10004 and 10006 to 10019 are not virtual registers.
  kRegRelativeVideoPlaybackDelay = 10000,
  kRegAudioRecordPinDelay = 10001,
  kRegDriverVersion = 10002,
  kRegAutoCirculateAudioMode = 10003,
  kRegStrictTiming = 10005,
  kRegInputSelect = 10020,
  kRegSecondaryFormat = 10021,
  kRegSDIOutput1VideoSelect = 10022,
  kRegSDIOutput2VideoSelect = 10023,
  kRegAnalogOutputVideoSelect = 10024,
  kRegAnalogOutputType = 10025,
  kRegAnalogBlackLevel = 10026,
  kRegSwitchBitfile = 10050,
  kRegAudioMultiplexor0 = 10060,
  kRegAudioMultiplexor1 = 10061,
  kRegAudioMultiplexor2 = 10062,
  kRegLoadedBitfileKind = 10063,
  kRegDriverVersion2 = 10064,
  kRegDriverBuildDate = 10065,
  kRegZTAudioCapturePinConnected = 10066,
  kRegFreezeBitfile = 10100,
};

// Starting values when the driver creates a board's device.
inline constexpr uint32_t kDefaultRelativeVideoPlaybackDelay = 0;
inline constexpr uint32_t kDefaultAudioRecordPinDelay = 99;
inline constexpr uint32_t kDefaultStrictTiming = 0;

inline constexpr bool IsVirtualRegister(uint32_t reg) {
  // Exactly the 21 enum values return true. A new virtual register must be added here as well as
  // to the enum, or it will be treated as not virtual.
  switch (reg) {
    case kRegRelativeVideoPlaybackDelay:
    case kRegAudioRecordPinDelay:
    case kRegDriverVersion:
    case kRegAutoCirculateAudioMode:
    case kRegStrictTiming:
    case kRegInputSelect:
    case kRegSecondaryFormat:
    case kRegSDIOutput1VideoSelect:
    case kRegSDIOutput2VideoSelect:
    case kRegAnalogOutputVideoSelect:
    case kRegAnalogOutputType:
    case kRegAnalogBlackLevel:
    case kRegSwitchBitfile:
    case kRegAudioMultiplexor0:
    case kRegAudioMultiplexor1:
    case kRegAudioMultiplexor2:
    case kRegLoadedBitfileKind:
    case kRegDriverVersion2:
    case kRegDriverBuildDate:
    case kRegZTAudioCapturePinConnected:
    case kRegFreezeBitfile:
      return true;
    default:
      return false;
  }
}

// GET is refused only for the switch request; SET is refused for the read-only numbers.
inline constexpr bool VirtualRegisterReadable(uint32_t reg) {
  // Twenty of the 21 numbers are readable. The switch register is write-only.
  return IsVirtualRegister(reg) && reg != kRegSwitchBitfile;
}
inline constexpr bool VirtualRegisterWritable(uint32_t reg) {
  // Fourteen numbers can be written. The seven refused ones are the version, build, multiplexor
  // and loaded-bit-file numbers, which are read-only. kRegSwitchBitfile is accepted here even
  // though it cannot be read.
  if (!IsVirtualRegister(reg)) return false;
  switch (reg) {
    case kRegDriverVersion:
    case kRegAudioMultiplexor0:
    case kRegAudioMultiplexor1:
    case kRegAudioMultiplexor2:
    case kRegLoadedBitfileKind:
    case kRegDriverVersion2:
    case kRegDriverBuildDate:
      return false;
    default:
      return true;
  }
}

// ---- Interrupt sources as requests number them. ----

enum InterruptType : uint32_t {
  // Types 0, 2 to 11, 14 and 15 are the 13 types with an event slot, which is kEventSlotCount. The
  // six types 0 and 2 to 6 are the ones with wait counters, which is kWaitCounterCount.
  kIntOutputVertical = 0,
  kIntEnableMask = 1,  // no source: an enable request returns the interrupt-enable register
  kIntInput1Vertical = 2,
  kIntInput2Vertical = 3,
  kIntAudio = 4,
  kIntStatusBit26 = 5,
  kIntStatusBit27 = 6,
  kIntDma1 = 7,
  kIntDma2 = 8,
  kIntDma3 = 9,
  kIntDma4 = 10,
  kIntChangeEvent = 11,
  kIntCountQuery = 12,  // no source: the count query
  // 13 has no source.
  kIntStatusBit24 = 14,
  kIntStatusBit15 = 15,
  // This counts every number from 0 to 15, including 1, 12 and 13, which have no source.
  kNumInterruptTypes = 16,
};

// ---- Bit-file designs (written to kRegSwitchBitfile). ----

enum BitfileType : uint32_t {
  // Zero selects no design. The SD and HD designs of each board sit next to each other as values
  // 1/2 and 5/6.
  kBitfileNone = 0,
  kBitfilePemuHsSD = 1,  // board 0x10182800
  kBitfilePemuHsHD = 2,
  kBitfileType3 = 3,
  kBitfileType4 = 4,
  kBitfilePemuLhSD = 5,  // board 0x10184500
  kBitfilePemuLhHD = 6,
  kBitfileType7 = 7,
  kBitfileType8 = 8,
};

// ---- Driver version word (virtual register 10002). ----

inline constexpr uint32_t kDriverVersion = 0x2052;
inline constexpr uint32_t kDriverBuildDate = 20050617;

// The flags are bits 13, 14 and 15 of the version word.
inline constexpr uint32_t kDriverVersionSubscribeByHandle = 0x2000;  // takes subscriptions by handle
inline constexpr uint32_t kDriverVersionBeta = 0x4000;
inline constexpr uint32_t kDriverVersionDebug = 0x8000;

// The minor field is bits 0 to 3 and the major field bits 4 to 7.
inline constexpr uint32_t DriverVersionMinor(uint32_t v) { return v & 0xF; }
inline constexpr uint32_t DriverVersionMajor(uint32_t v) { return (v >> 4) & 0xF; }
// Bits 8 to 13, which include the kDriverVersionSubscribeByHandle bit. For 0x2052 the three fields
// give minor 2, major 5 and build 32, and that 32 is exactly the 0x2000 bit.
inline constexpr uint32_t DriverVersionBuild(uint32_t v) { return (v >> 8) & 0x3F; }

// ---- Board IDs. ----

inline constexpr uint32_t kBoardIdNone = 0xFFFFFFFF;  // no board, or the ID could not be read
