/*
 * Finds the programmable-logic bit file for the board ID read from the card, looks for it in the
 * system drivers folder and streams it into the board one byte at a time through a programming
 * register. Each public entry point takes the loader mutex and then goes through LoadFile, which
 * calls LoaderOpenFile, LoaderReadHeader, LoaderProgram, LoaderFillInfo and LoaderClose in that
 * order on the device's single BitFileLoader. The header text fields point into the loader's
 * header buffer, so the record must be filled before the close frees that buffer. A successful
 * load records its kind (HD, SD or none), which GetLoadedBitfileKind reports.
 */
#include "windriver/bitfile_loader.h"

#include <cstring>

#include "devlib/BitfileFormat.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "ryx/byteorder.h"
#include "windriver/device.h"
#include "windriver/driver_log.h"
#include "windriver/board_init.h"
#include "windriver/registers.h"
#include "windriver/trace.h"

namespace {

constexpr char kDriverFolder[] = "\\SystemRoot\\system32\\drivers\\";

constexpr ULONG kPortLoad = 0x100;  // starts a load; bit 8 reads set until the port is ready
constexpr ULONG kPortDone = 0x200;
constexpr ULONG kPortStartup = 0x400;
// Negative values are relative intervals in 100 ns units, so -200000 is 20 ms.
constexpr LONGLONG kReadyWait = -200000;  // 20 ms, relative
constexpr LONGLONG kDonePollWait = -10000;  // 1 ms
// With the 1 ms wait per poll, the done bit gets at least 3 s to appear.
constexpr int kDonePolls = 3000;
// These reads run back to back with no delay between them.
constexpr int kCounterPolls = 300000;

// This is the only board with HD/SD firmware reloads and a non-none bitfile kind. Its start-up
// file is the HD firmware, so a start-up load records the HD kind.
constexpr ULONG kDualFirmwareBoard = 0x10182800;

struct StartupFile {
  ULONG board_id;
  const char* file;
};
constexpr StartupFile kStartupFiles[] = {
    {0x10111900, "sd_top.bit"},       {0x10114400, "sd_top.bit"},       {0x10133700, "sd_top.bit"},
    {0x10113800, "hd_top.bit"},       {0x10120900, "hd_top.bit"},       {0x10133900, "hd_top.bit"},
    {0x10113801, "zdr_top.bit"},      {0x10133901, "zdr_top.bit"},      {0x10128600, "zsd_22_top.bit"},
    {0x10152100, "zsd_22_top.bit"},   {0x10148300, "zhd_22_top.bit"},   {0x10160100, "zhd_22_top.bit"},
    {0x10156100, "hdorx_2_top.bit"},  {0x10160200, "hdorx_2_top.bit"},  {0x10174700, "z2_top.bit"},
    {0x10182800, "zdxt_top.bit"},     {0x10183400, "zls_uart_top.bit"}, {0x10184500, "zlh_sd_top.bit"},
    {0x10196500, "pemu2_top.bit"},
};

struct SwitchFile {
  ULONG type;
  ULONG board_id;
  const char* file;
};
// Types 3 and 4 belong to 0x10174700: its start-up design is "z2_top.bit", and only there does the
// classifier recognise the two designs.
constexpr SwitchFile kSwitchFiles[] = {
    {1, 0x10182800, "zhds_top.bit"},   {2, 0x10182800, "zdxt_top.bit"},  {3, 0x10174700, "z2_top.bit"},
    {4, 0x10174700, "z2_uc_top.bit"},  {5, 0x10184500, "zlh_sd_top.bit"}, {6, 0x10184500, "zlh_hd_top.bit"},
    {7, 0x10183400, "zls_uart_top.bit"}, {8, 0x10183400, "zls_top.bit"},
};

constexpr const char* kHDFirmware = "zdxt_top.bit";
constexpr const char* kSDFirmware = "zhds_top.bit";

struct DesignClass {
  ULONG board_id;
  const char* design;
  ULONG type;
};
constexpr DesignClass kDesignClasses[] = {
    {0x10174700, "z2_top.ncd", 3},  {0x10174700, "z2_uc_top.ncd", 4},   {0x10182800, "zhds_top.ncd", 1},
    {0x10182800, "zdm_top.ncd", 2}, {0x10183400, "zls_top.ncd", 7},     {0x10183400, "zls_ch2.ncd", 8},
    {0x10184500, "zlh_sd_top.ncd", 5}, {0x10184500, "zlh_hd_top.ncd", 6},
};

void WritePort(volatile ULONG* reg, ULONG value) {
  WRITE_REGISTER_ULONG(reg, value);
  StoreFence();
}

ULONG ReadPort(volatile ULONG* reg) {
  ULONG v = READ_REGISTER_ULONG(reg);
  StoreFence();
  return v;
}

void Delay(LONGLONG relative) {
  LARGE_INTEGER interval;
  interval.QuadPart = relative;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// One byte from the file's current position; false at the end or on any failure.
bool ReadByte(BitFileLoader* l, UCHAR* byte) {
  // The handle is opened for synchronous I/O, so the call returns with Information holding the
  // bytes read. At end of file the status is not a success, which ends the caller's loop.
  NTSTATUS s = ZwReadFile(l->file, nullptr, nullptr, nullptr, &l->io_status, byte, 1, nullptr, nullptr);
  return NT_SUCCESS(s) && l->io_status.Information == 1;
}

// The text of a field up to its NUL, inside the field and at most 16 bytes.
size_t FieldTextLength(const char* text, size_t length) {
  size_t n = 0;
  while (n < length && n < BitFileInfo::kTextSize && text[n] != '\0') ++n;
  return n;
}

// Layout after the preamble: tags 'a' to 'd', each followed by a big-endian 16-bit length and that
// much text. Then 'e' and a big-endian 32-bit bitstream length. The sync word must come last. Each
// check keeps pos within n, so n - pos cannot wrap.
bool ParseHeader(BitFileLoader* l) {
  const UCHAR* h = l->header;
  const ULONG n = l->header_count;
  if (n < sizeof kBitfilePreamble || std::memcmp(h, kBitfilePreamble, sizeof kBitfilePreamble) != 0) return false;
  ULONG pos = sizeof kBitfilePreamble;
  auto text = [&](char tag, BitfileHeaderText* out) {
    if (n - pos < 3 || h[pos] != static_cast<UCHAR>(tag)) return false;
    // Length bytes 0x00 0x0C give 12 bytes of text after the three-byte tag and length.
    const ULONG length = ryx::LoadBe16(h + pos + 1);
    pos += 3;
    if (length > n - pos) return false;
    // The text stays in the header buffer and is valid only until LoaderClose frees it.
    out->text = reinterpret_cast<const char*>(h + pos);
    out->length = length;
    pos += length;
    return true;
  };
  if (!text('a', &l->design_name) || !text('b', &l->part_name) || !text('c', &l->date) || !text('d', &l->time))
    return false;
  if (n - pos < 5 || h[pos] != 'e') return false;
  l->bitstream_length = ryx::LoadBe32(h + pos + 1);
  pos += 5;
  // The header as read ends with the sync word, and N counts it.
  if (n - pos != sizeof kBitfileSyncWord || std::memcmp(h + pos, kBitfileSyncWord, sizeof kBitfileSyncWord) != 0) return false;
  // LoaderProgram counts the sync word toward bitstream_length, so a smaller length could never
  // match.
  return l->bitstream_length >= sizeof kBitfileSyncWord;
}

// Callers compare only against kLoaded. The other two values differ only in which step failed.
enum class LoadResult { kNotLoaded, kProgrammingFailed, kLoaded };

// Open, read the header, program, and on success take the new record and kind; always closed after.
LoadResult LoadFile(COrx2Device* d, ULONG board_id, const char* file) {
  BitFileLoader& l = d->bitfile_loader;
  l.board_id = board_id;
  // The kind is set before loading, but it only becomes loaded_kind on success. A failed load
  // leaves the previously loaded kind in place.
  l.kind = BitfileKindOf(board_id, file);
  if (!LoaderOpenFile(&l, file, RegisterAddress(d, RegFlashProgramReg))) return LoadResult::kNotLoaded;
  if (!LoaderReadHeader(&l)) {
    DriverLog(kLogLevel1, kLogPrefixDevice, "Bit file %s: no valid header\r\n", file);
    LoaderClose(&l);
    return LoadResult::kNotLoaded;
  }
  const bool programmed = LoaderProgram(&l, RegisterAddress(d, RegAudCounter));
  if (programmed) {
    l.loaded_kind = l.kind;
    LoaderFillInfo(&l, d->bitfile_info);
  } else {
    DriverLog(kLogLevel1, kLogPrefixDevice, "Bit file %s: programming failed\r\n", file);
  }
  LoaderClose(&l);
  return programmed ? LoadResult::kLoaded : LoadResult::kProgrammingFailed;
}

// Holds the device's loader mutex for the scope, waiting with no timeout. Copying is deleted so
// the mutex is released exactly once.
class LoaderLock {
 public:
  explicit LoaderLock(COrx2Device* d) : mutex_(&d->bitfile_loader.lock) {
    KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~LoaderLock() { KeReleaseMutex(mutex_, FALSE); }
  LoaderLock(const LoaderLock&) = delete;
  LoaderLock& operator=(const LoaderLock&) = delete;

 private:
  PKMUTEX mutex_;
};

// Loads the HD or SD firmware and then programs the start format into the timing registers. It
// returns false for any board except the dual-firmware one, because FirmwareBitfileName returns
// null there.
bool ReloadFirmware(COrx2Device* d, bool hd) {
  const char* which = hd ? "HD" : "SD";
  TraceFirmwareReload(which, "Inception");
  if (!d->ba0.mapped) return false;
  LoaderLock lock(d);
  const ULONG board_id = ReadBoardRegister(d, RegBoardID);
  const char* file = FirmwareBitfileName(board_id, hd);
  if (!file || LoadFile(d, board_id, file) != LoadResult::kLoaded) return false;

  const StartFormat& start = hd ? kHDStartFormat : kSDStartFormat;
  volatile ULONG* global = RegisterAddress(d, RegGlobalControl);
  // Each field goes in under its own mask. The standard is shifted left by 7, the geometry by 3,
  // and the rate is written unshifted.
  SyncWriteRegister(d, global, kRegMaskVideoStandard, start.standard << 7, FALSE);
  SyncWriteRegister(d, global, kRegMaskFrameGeometry, start.geometry << 3, FALSE);
  SyncWriteRegister(d, global, kRegMaskFrameRate, start.rate, FALSE);
  SyncWriteRegister(d, RegisterAddress(d, RegOutputTimingControl), 0xFFFFFFFF, start.output_timing, FALSE);
  TraceFirmwareReload(which, "Completion");
  // Board defaults are applied after the completion trace, once the new design is running.
  ApplyBoardDefaults(d);
  return true;
}

}  // namespace

// Level 0 is the mutex level passed to KeInitializeMutex.
BitFileLoader::BitFileLoader() { KeInitializeMutex(&lock, 0); }

// The first board ID match wins. An unlisted board gets null, and DownloadBitFile logs it.
const char* StartupBitfileName(ULONG board_id) {
  for (const StartupFile& f : kStartupFiles)
    if (f.board_id == board_id) return f.file;
  return nullptr;
}

// Both type and board must match. Type 1 on board 0x10182800 gives "zhds_top.bit", which
// BitfileKindOf reports as SD firmware.
const char* SwitchBitfileName(ULONG board_id, ULONG bitfile_type) {
  for (const SwitchFile& f : kSwitchFiles)
    if (f.type == bitfile_type && f.board_id == board_id) return f.file;
  return nullptr;
}

const char* FirmwareBitfileName(ULONG board_id, bool hd) {
  if (board_id != kDualFirmwareBoard) return nullptr;
  return hd ? kHDFirmware : kSDFirmware;
}

ULONG BitfileKindOf(ULONG board_id, const char* file_name) {
  if (board_id != kDualFirmwareBoard || !file_name) return kBitfileKindNone;
  if (std::strcmp(file_name, kHDFirmware) == 0) return kBitfileKindHDFirmware;
  if (std::strcmp(file_name, kSDFirmware) == 0) return kBitfileKindSDFirmware;
  return kBitfileKindNone;
}

// The whole design name, up to its NUL and at most 16 bytes, must equal a table entry for this
// board. So "z2_top.ncdX" does not match "z2_top.ncd". Anything unmatched, including a null name,
// gives 0.
ULONG ClassifyDesign(ULONG board_id, const char* design_name, size_t length) {
  if (!design_name) return 0;
  const size_t n = FieldTextLength(design_name, length);
  for (const DesignClass& c : kDesignClasses) {
    if (c.board_id == board_id && std::strlen(c.design) == n && std::memcmp(c.design, design_name, n) == 0)
      return c.type;
  }
  return 0;
}

PVOID AllocateZeroedPool(SIZE_T size, POOL_TYPE pool_type) {
  PVOID p = ExAllocatePoolWithTag(pool_type, size, kDeviceTag);
  // Memory is zeroed only when the allocation succeeds. On failure the null is passed straight
  // back.
  if (p) RtlZeroMemory(p, size);
  return p;
}

bool LoaderOpenFile(BitFileLoader* l, const char* file_name, volatile ULONG* program_register) {
  l->program_register = program_register;
  // The loader is marked not ready first, so a failed open leaves LoaderReadHeader and
  // LoaderProgram refusing to run.
  l->ready = FALSE;
  l->file = nullptr;

  WCHAR path[96];
  // The folder prefix is 29 characters without the literal's NUL, so file names of up to 66
  // characters fit in the 96-character buffer.
  const size_t folder = sizeof kDriverFolder - 1;
  const size_t name = std::strlen(file_name);
  if (folder + name >= std::size(path)) return false;
  for (size_t i = 0; i < folder; ++i) path[i] = static_cast<WCHAR>(kDriverFolder[i]);
  // Each byte is widened on its own, which maps ASCII names directly. No terminator is needed
  // because the UNICODE_STRING carries the length.
  for (size_t i = 0; i < name; ++i) path[folder + i] = static_cast<WCHAR>(static_cast<UCHAR>(file_name[i]));
  UNICODE_STRING us;
  us.Length = static_cast<USHORT>((folder + name) * sizeof(WCHAR));
  us.MaximumLength = static_cast<USHORT>(sizeof path);
  us.Buffer = path;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE file = nullptr;
  NTSTATUS s = ZwCreateFile(&file, FILE_READ_DATA | SYNCHRONIZE, &attributes, &l->io_status, nullptr,
                            FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  if (!NT_SUCCESS(s)) {
    DriverLog(kLogLevel1, kLogPrefixDevice, "Bit file %s cannot be opened (0x%X)\r\n", file_name,
              static_cast<ULONG>(s));
    return false;
  }
  l->header = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kBitfileHeaderBufferSize, kBitfileHeaderTag));
  if (!l->header) {
    ZwClose(file);
    return false;
  }
  RtlZeroMemory(l->header, kBitfileHeaderBufferSize);
  l->file = file;
  l->header_count = 0;
  // Ready is set only once both the handle and the zeroed header buffer exist.
  l->ready = TRUE;
  return true;
}

bool LoaderReadHeader(BitFileLoader* l) {
  if (!l->ready) return false;
  l->header_count = 0;
  // The fields are cleared first, so a failed or unterminated header leaves them empty.
  l->date = l->time = l->design_name = l->part_name = BitfileHeaderText{};
  l->bitstream_length = 0;
  while (l->header_count < kBitfileHeaderReadLimit) {
    if (!ReadByte(l, &l->header[l->header_count])) return false;
    ++l->header_count;
    // The header is read one byte at a time until its last bytes equal the sync word. The file
    // position then sits just past the sync word, where LoaderProgram continues reading.
    if (l->header_count >= sizeof kBitfileSyncWord &&
        std::memcmp(l->header + l->header_count - sizeof kBitfileSyncWord, kBitfileSyncWord, sizeof kBitfileSyncWord) == 0)
      return ParseHeader(l);
  }
  return false;
}

bool LoaderProgram(BitFileLoader* l, volatile ULONG* audio_counter) {
  if (!l->ready || !l->file || !l->program_register || !audio_counter) return false;
  volatile ULONG* port = l->program_register;

  // If the load bit still reads set after the 20 ms wait, the port never became ready. The port is
  // cleared and the load abandoned.
  WritePort(port, kPortLoad);
  Delay(kReadyWait);
  if (ReadPort(port) & kPortLoad) {
    WritePort(port, 0);
    return false;
  }
  // The header read already consumed the sync word from the file, so it is sent here before the
  // remaining bytes. Each byte goes out as one 32-bit register write.
  for (UCHAR b : kBitfileSyncWord) WritePort(port, b);
  ULONGLONG count = sizeof kBitfileSyncWord;
  UCHAR byte = 0;
  while (ReadByte(l, &byte)) {
    WritePort(port, byte);
    ++count;
  }
  // A read error also ends the loop above, so a short file is caught here. A bitstream length of
  // 1000 needs exactly 1000 minus the sync word's size bytes after the header.
  if (count != l->bitstream_length) {
    WritePort(port, 0);
    return false;
  }

  bool done = false;
  for (int i = 0; i < kDonePolls && !done; ++i) {
    Delay(kDonePollWait);
    done = (ReadPort(port) & kPortDone) != 0;
  }
  // The startup command is written whether or not the done bit appeared. Only afterwards is a
  // timeout reported as failure.
  WritePort(port, kPortStartup);
  if (!done) return false;

  // A started design runs the audio counter.
  const ULONG first = ReadPort(audio_counter);
  // Success means the counter changed at least once within the reads.
  for (int i = 0; i < kCounterPolls; ++i)
    if (ReadPort(audio_counter) != first) return true;
  return false;
}

// Must run while the header buffer is still allocated, because the text fields point into it. The
// part name is not copied into the record.
bool LoaderFillInfo(const BitFileLoader* l, std::span<UCHAR, 1024> record) {
  if (!l->file || !l->header) return false;
  BitFileInfo info;
  info.stream_length = l->bitstream_length;
  auto put = [](std::array<char, BitFileInfo::kTextSize>& field, const BitfileHeaderText& t) {
    field.fill('\0');
    // Each field is zero-filled and then takes at most 16 bytes of text. A missing text leaves the
    // field all zeros.
    if (t.text) std::memcpy(field.data(), t.text, FieldTextLength(t.text, t.length));
  };
  put(info.date, l->date);
  put(info.time, l->time);
  put(info.design_name, l->design_name);
  info.bitfile_type = ClassifyDesign(l->board_id, l->design_name.text, l->design_name.length);
  return info.Build(record);
}

// Can be called more than once, since every resource is checked before release. The kind,
// loaded_kind and board_id are left untouched.
void LoaderClose(BitFileLoader* l) {
  if (l->file) ZwClose(l->file);
  l->file = nullptr;
  if (l->header) ExFreePoolWithTag(l->header, kBitfileHeaderTag);
  l->header = nullptr;
  l->header_count = 0;
  l->date = l->time = l->design_name = l->part_name = BitfileHeaderText{};
  l->ready = FALSE;
}

bool DownloadBitFile(COrx2Device* d) {
  if (!d->ba0.mapped) return false;
  LoaderLock lock(d);
  const ULONG board_id = ReadBoardRegister(d, RegBoardID);
  const char* file = StartupBitfileName(board_id);
  if (!file) {
    // The board ID is stored even on a miss, while loaded_kind keeps its previous value.
    d->bitfile_loader.board_id = board_id;
    DriverLog(kLogLevel1, kLogPrefixDevice, "No bit file for board ID 0x%X\r\n", board_id);
    return false;
  }
  return LoadFile(d, board_id, file) == LoadResult::kLoaded;
}

// The type and board must both match a switch table entry. An unknown pair is logged and nothing
// is loaded.
bool DownloadBitFileOfType(COrx2Device* d, ULONG bitfile_type) {
  if (!d->ba0.mapped) return false;
  LoaderLock lock(d);
  const ULONG board_id = ReadBoardRegister(d, RegBoardID);
  const char* file = SwitchBitfileName(board_id, bitfile_type);
  if (!file) {
    DriverLog(kLogLevel1, kLogPrefixDevice, "No bit file of type %u for board ID 0x%X\r\n", bitfile_type, board_id);
    return false;
  }
  return LoadFile(d, board_id, file) == LoadResult::kLoaded;
}

bool ReloadHDFirmware(COrx2Device* d) { return ReloadFirmware(d, true); }
bool ReloadSDFirmware(COrx2Device* d) { return ReloadFirmware(d, false); }

void ReleaseBitFileLoader(COrx2Device* d) { LoaderClose(&d->bitfile_loader); }

// Gives the kind from the last successful load only. It can be HD or SD only on the dual-firmware
// board.
ULONG GetLoadedBitfileKind(const COrx2Device* d) { return d->bitfile_loader.loaded_kind; }
