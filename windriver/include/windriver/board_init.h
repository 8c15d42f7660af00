// Board initialisation: the register defaults the driver writes after every FPGA load, before any client
// or pin uses the board.
#pragma once

#include "devlib/Registers.h"
#include "windriver/device.h"

// What the global control register's standard, geometry and rate fields and the output timing start on:
// 1080i 29.97 for the HD firmware and boards that run HD formats, 525 lines 29.97 for the SD ones.
struct StartFormat {
  ULONG standard, geometry, rate, output_timing;
};
inline constexpr StartFormat kHDStartFormat = {0, 0, 4, kOutputTiming1080};
inline constexpr StartFormat kSDStartFormat = {2, 2, 4, kOutputTiming525};

// Full initialisation at start and on return to D0, with the interrupt connected.
NTSTATUS InitializeBoard(COrx2Device* device);
// The reduced form after a firmware reload: no log lines, no audio, no virtual registers.
void ApplyBoardDefaults(COrx2Device* device);
// Registers 0 to 14, one log line each, when the debug level is 1 or more.
void DumpRegisters(COrx2Device* device);

// The video format (VideoFormat number) that the global control register describes; 0 when none.
ULONG CurrentVideoFormat(COrx2Device* device);
