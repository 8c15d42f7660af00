/*
 * Brings the board to a known state. It sets a start video format chosen from the loaded design or
 * the board model, then fixed channel and video processor defaults, audio for boards that take it,
 * and second-generation values stored in the device. Scan mode and interrupts come last.
 * InitializeBoard runs all of these in that order, while ApplyBoardDefaults repeats only the
 * channel defaults and the scan mode and interrupt step.
 */
#include "windriver/board_init.h"

#include "devlib/BoardModels.h"
#include "devlib/Registers.h"
#include "windriver/audio_mixer.h"
#include "windriver/bitfile_loader.h"
#include "windriver/driver_log.h"
#include "windriver/features.h"
#include "windriver/interrupts.h"
#include "windriver/registers.h"

namespace {

// 1080i 29.97 on a board that runs HD formats, else the first format the board offers, 525 lines at 29.97
// (an SD board cannot run 1080 lines).
const StartFormat& StartFormatOf(COrx2Device* device, ULONG board_id) {
  // The dual-firmware board runs what its loaded design runs.
  if (IsDualFirmwareBoard(device)) return GetLoadedBitfileKind(device) == kBitfileKindSDFirmware ? kSDStartFormat : kHDStartFormat;
  // Any other board goes by its model: only a board listed as SD and not HD starts in the SD
  // format, and a board listed as both, or as neither, starts in HD.
  const BoardModel& model = BoardModelOf(board_id);
  return model.sd && !model.hd ? kSDStartFormat : kHDStartFormat;
}

constexpr ULONG kAudControlStart = 0x300;

// A write that replaces the register, under the register spin lock.
void WriteWhole(COrx2Device* device, ULONG reg, ULONG value) {
  // The all-ones mask lets every bit of value through, so nothing of the register's old contents
  // survives.
  SyncWriteRegister(device, RegisterAddress(device, reg), 0xFFFFFFFF, value, TRUE);
}

// Steps shared by the full and the reduced initialisation: reference, channels, video processor.
void WriteChannelDefaults(COrx2Device* device) {
  SetReferenceSourceField(device, 1);  // input 1
  SetCh1CaptureMode(device, 0);
  SetCh1FrameBufferFormat(device, 1);  // 8-bit YCbCr
  WriteWhole(device, RegCh1OutputFrame, 0);
  WriteWhole(device, RegCh1InputFrame, 0);
  WriteWhole(device, RegCh1PCIAccessFrame, 0);
  // Mask 0x1 touches bit 0 alone: it is cleared and the rest of channel 2's control keeps its
  // bits.
  SyncWriteRegister(device, RegisterAddress(device, RegCh2Control), 0x1, 0, FALSE);
  WriteWhole(device, RegCh2OutputFrame, 0);
  WriteWhole(device, RegCh2InputFrame, 0);
  WriteWhole(device, RegCh2PCIAccessFrame, 1);
  WriteVidProcControlReg(device, 5);
  WriteVidProcXptControlReg(device, 0);
  WriteMixerCoefficientReg(device, 0x10000);  // 1.0
}

// Scan mode and the interrupts that run from start on.
void WriteScanAndInterrupts(COrx2Device* device) {
  SetScanModeField(device, IsProgressiveStandard(device) ? 0 : 1);
  // Flags left from before are cleared ahead of enabling, so the first interrupts start from an
  // empty set.
  InterlockedExchange(&device->isr_flags, 0);
  EnableInterruptType(device, kIntOutputVertical);
  EnableInterruptType(device, kIntInput1Vertical);
  EnableInterruptType(device, kIntInput2Vertical);
  // Engines are numbered from 1, so the loop runs up to and including kDmaEngineCount.
  for (ULONG engine = 1; engine <= kDmaEngineCount; ++engine) EnableEngineInterrupt(device, engine);
}

void SetSecondGeneration(COrx2Device* device, ULONG reg, ULONG value) {
  // Indexed from kRegInputSelect, so reg must be kRegInputSelect or a later register inside the
  // stored range.
  device->second_generation_values[reg - kRegInputSelect] = value;
}

}  // namespace

// Decodes global control: the standard is bits 7 to 9, the rate is bits 0 to 2 plus 8 when bit 22
// is set, and bits 3 to 6 equal to 10 pick the wide result. For example, standard 1 with rate bits
// 0 and bit 22 set gives rate 8, so 17.
ULONG CurrentVideoFormat(COrx2Device* device) {
  const ULONG global = ReadBoardRegister(device, RegGlobalControl);
  const ULONG standard = (global >> 7) & 0x7;
  const ULONG rate = (global & 0x7) + ((global >> 22) & 1 ? 8 : 0);
  const bool wide = ((global >> 3) & 0xF) == 10;  // 2048 x 1080
  switch (standard) {
    case 0:
      switch (rate) {
        case 3: return 3;
        case 4: return 2;
        case 5: return 1;
        case 6: return wide ? 16 : 7;
        case 7: return wide ? 15 : 6;
      }
      break;
    case 1:
      switch (rate) {
        case 1: return 5;
        case 2: return 4;
        case 8: return 17;
      }
      break;
    case 2:
      if (rate == 4) return 32;
      break;
    case 3: return 33;
    case 4:
      switch (rate) {
        case 3: return 9;
        case 4: return 8;
        case 5: return 10;
        case 6: return wide ? 14 : 12;
        case 7: return wide ? 13 : 11;
      }
      break;
    case 5:
      if (rate == 13) return 65;
      if (rate == 14) return 64;
      break;
  }
  // Any standard and rate pair not listed above, standards 6 and 7 included, reports 0.
  return 0;
}

void DumpRegisters(COrx2Device* device) {
  // Registers 0 to 14 are read only when level 1 logging is on, so no board reads happen
  // otherwise.
  if (!DriverLogEnabled(kLogLevel1)) return;
  for (ULONG reg = 0; reg <= 14; ++reg)
    DeviceLog("Register %d = %X \r\n", static_cast<int>(reg), ReadBoardRegister(device, reg));
}

NTSTATUS InitializeBoard(COrx2Device* device) {
  DriverLog(kLogLevel1, kLogPrefixDevice, "InitializeBoard \r\n");
  const ULONG board_id = ReadBoardRegister(device, RegBoardID);
  const StartFormat& start = StartFormatOf(device, board_id);
  SetStandardField(device, start.standard);
  SetGeometryField(device, start.geometry);
  SetFrameRateField(device, start.rate);
  WriteOutputTimingReg(device, start.output_timing);
  WriteChannelDefaults(device);

  if (BoardInitialisesAudio(board_id)) {
    DriverLog(kLogLevel1, kLogPrefixDevice, "LoadAndCommitAudioProperties \r\n");
    WriteWhole(device, RegAudControl, kAudControlStart);
    LoadAndCommitAudioProperties(device);
    DriverLog(kLogLevel1, kLogPrefixDevice, "LoadAndCommitAudioProperties -done.\r\n");
  }

  device->freeze_bitfile = 0;
  SetSecondGeneration(device, kRegInputSelect, 0);
  DumpRegisters(device);
  // Read back after the start format was written above, so the stored value is the start format's
  // number.
  SetSecondGeneration(device, kRegSecondaryFormat, CurrentVideoFormat(device));
  SetSecondGeneration(device, kRegSDIOutput2VideoSelect, 0);
  SetSecondGeneration(device, kRegSDIOutput1VideoSelect, 0);
  SetSecondGeneration(device, kRegAnalogOutputVideoSelect, 0);
  SetSecondGeneration(device, kRegAnalogOutputType, 1);
  SetSecondGeneration(device, kRegAnalogBlackLevel, 1);

  WriteScanAndInterrupts(device);
  return STATUS_SUCCESS;
}

void ApplyBoardDefaults(COrx2Device* device) {
  WriteChannelDefaults(device);
  WriteScanAndInterrupts(device);
}
