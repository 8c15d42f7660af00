// The driver's FPGA loader: picks the ".bit" file of a board (at start and on the return to full power,
// on a switch through virtual register 10050, or the HD and SD firmware of the dual-firmware board),
// reads its header, streams the configuration bytes into register 17 and keeps the description of the
// loaded design in the device's 1024-byte record.
#pragma once

#include <span>

#include "nt/kernel.h"

class COrx2Device;

// Loaded bit-file kinds.
inline constexpr ULONG kBitfileKindNone = 0;
inline constexpr ULONG kBitfileKindHDFirmware = 1;  // "zdxt_top.bit" of board 0x10182800
inline constexpr ULONG kBitfileKindSDFirmware = 2;  // "zhds_top.bit" of board 0x10182800

inline constexpr ULONG kBitfileHeaderBufferSize = 4096;
inline constexpr ULONG kBitfileHeaderReadLimit = 127;  // the sync word must end within these bytes
inline constexpr ULONG kBitfileHeaderTag = PoolTag("Wdm ");

// A text of the header: where it starts in the header buffer and the length its field gives.
struct BitfileHeaderText {
  const char* text = nullptr;
  ULONG length = 0;
};

// One per device. A load opens the file, reads, programs and closes it again; between loads only the
// lock and the loaded kind carry anything.
struct BitFileLoader {
  BitFileLoader();

  BOOLEAN ready = FALSE;  // a file is open and the header buffer exists
  PUCHAR header = nullptr;
  BitfileHeaderText date, time, design_name, part_name;
  ULONG bitstream_length = 0;  // N, counting the sync word
  ULONG header_count = 0;      // bytes read into the header buffer
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io_status{};
  ULONG board_id = 0;
  volatile ULONG* program_register = nullptr;  // RegFlashProgramReg
  ULONG kind = kBitfileKindNone;               // of the file being loaded

  // The kind of the design last loaded successfully on this board.
  ULONG loaded_kind = kBitfileKindNone;
  // Loads on one board follow each other: two switch requests would otherwise share the one loader.
  KMUTEX lock;
};

// ---- the four loads; each true when the design is programmed and running

// The start-up file of the board ID (device start and return to D0).
bool DownloadBitFile(COrx2Device* device);
// The switch file of a BitfileType (virtual register 10050).
bool DownloadBitFileOfType(COrx2Device* device, ULONG bitfile_type);
// Properties 33 and 34: load the firmware of board 0x10182800 and program the matching video standard.
bool ReloadHDFirmware(COrx2Device* device);
bool ReloadSDFirmware(COrx2Device* device);

// Closes whatever a load left open (the device is going away).
void ReleaseBitFileLoader(COrx2Device* device);

// The kind of the design last loaded on the board (raw; ReportedBitfileKind of features.h for clients).
ULONG GetLoadedBitfileKind(const COrx2Device* device);

// ---- tables (null: no file)

const char* StartupBitfileName(ULONG board_id);
const char* SwitchBitfileName(ULONG board_id, ULONG bitfile_type);
const char* FirmwareBitfileName(ULONG board_id, bool hd);
// The kind a file carries on a board: 1 and 2 for the two firmware files of 0x10182800, else 0.
ULONG BitfileKindOf(ULONG board_id, const char* file_name);
// BitfileType of a design by board ID and design name (at most 16 bytes compared).
ULONG ClassifyDesign(ULONG board_id, const char* design_name, size_t length);

// ---- loader steps

// Opens "\SystemRoot\system32\drivers\<file_name>" for reading and allocates the header buffer.
bool LoaderOpenFile(BitFileLoader* loader, const char* file_name, volatile ULONG* program_register);
// Reads the header up to the sync word and parses its fields; every length is checked against the bytes read.
bool LoaderReadHeader(BitFileLoader* loader);
// The programming handshake through register 17; audio_counter is RegAudCounter, which a started design runs.
bool LoaderProgram(BitFileLoader* loader, volatile ULONG* audio_counter);
// Fills a BitFileInfo record from the header (board ID for the classifier from the loader).
bool LoaderFillInfo(const BitFileLoader* loader, std::span<UCHAR, 1024> record);
void LoaderClose(BitFileLoader* loader);

// Zeroed pool with the driver's tag "Vqzt"; null when the pool is exhausted.
PVOID AllocateZeroedPool(SIZE_T size, POOL_TYPE pool_type);
