/*
 * Helpers shared by the capture and playback tools: finding the board host's boards and their
 * capture, render and audio filters, reading board registers, and turning statuses, formats and
 * signal codes into text. Most lookups start from media::EnumerateFilters and keep only the
 * entries whose board number matches. An opened filter and its chosen pin travel together in a
 * BoardPin. ReadInput, ReadOutput, ModelOf and DescribeBoard all read registers through the same
 * ReadRegister property call on an open filter. A pin is claimed in two steps: ClaimOnClock
 * (clock, then ACQUIRE) and then RunClaimed.
 */
#include "board_pins.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "devlib/BoardModels.h"
#include "devlib/Registers.h"
#include "ryx/byteorder.h"
#include "ryx/ksrecords.h"
#include "ryx/win32.h"
#include "ryx/wire.h"

namespace ryx::tools {

// Turns an NTSTATUS into its symbolic name, adding a short explanation for the statuses a user is
// likely to see; unknown values fall back to hexadecimal.
std::string StatusText(NTSTATUS s) {
  struct Row {
    NTSTATUS status;
    const char* name;
    const char* sentence;
  };
  // Rows are matched in order and the first match wins, so when two constants share a value, the
  // later row's name is never printed.
  static constexpr Row kRows[] = {
      {STATUS_SUCCESS, "STATUS_SUCCESS", nullptr},
      {STATUS_TIMEOUT, "STATUS_TIMEOUT", nullptr},
      {STATUS_PENDING, "STATUS_PENDING", nullptr},
      {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW", nullptr},
      {STATUS_DEVICE_BUSY, "STATUS_DEVICE_BUSY", "the board is busy"},
      {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL", nullptr},
      {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED", nullptr},
      {STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE", nullptr},
      {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER", "the driver finds the format inconsistent"},
      {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE", nullptr},
      {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST", nullptr},
      {STATUS_NO_MEMORY, "STATUS_NO_MEMORY", "out of memory"},
      {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED", nullptr},
      {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL", nullptr},
      {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND", "no such filter"},
      {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES", "the pin or its engine is in use"},
      {STATUS_DEVICE_NOT_READY, "STATUS_DEVICE_NOT_READY", nullptr},
      {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT", nullptr},
      {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED", nullptr},
      {STATUS_INTERNAL_ERROR, "STATUS_INTERNAL_ERROR", nullptr},
      {STATUS_CANCELLED, "STATUS_CANCELLED", nullptr},
      {STATUS_INVALID_BUFFER_SIZE, "STATUS_INVALID_BUFFER_SIZE", nullptr},
      {STATUS_NOT_FOUND, "STATUS_NOT_FOUND", nullptr},
      {STATUS_NO_MATCH, "STATUS_NO_MATCH", "no data range of the pin takes the format"},
      {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED", "no board host"},
      {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE", "the pin is in the wrong state"},
      {STATUS_WAIT_0, "STATUS_WAIT_0", nullptr},
      {STATUS_ACCESS_VIOLATION, "STATUS_ACCESS_VIOLATION", nullptr},
      {STATUS_CANNOT_DELETE, "STATUS_CANNOT_DELETE", nullptr},
      {STATUS_CONFLICTING_ADDRESSES, "STATUS_CONFLICTING_ADDRESSES", nullptr},
      {STATUS_DATA_ERROR, "STATUS_DATA_ERROR", nullptr},
      {STATUS_DELETE_PENDING, "STATUS_DELETE_PENDING", nullptr},
      {STATUS_END_OF_FILE, "STATUS_END_OF_FILE", nullptr},
      {STATUS_INFO_LENGTH_MISMATCH, "STATUS_INFO_LENGTH_MISMATCH", nullptr},
      {STATUS_INVALID_INFO_CLASS, "STATUS_INVALID_INFO_CLASS", nullptr},
      {STATUS_KEY_DELETED, "STATUS_KEY_DELETED", nullptr},
      {STATUS_NOT_MAPPED_VIEW, "STATUS_NOT_MAPPED_VIEW", nullptr},
      {STATUS_NO_MORE_ENTRIES, "STATUS_NO_MORE_ENTRIES", nullptr},
      {STATUS_NO_SUCH_FILE, "STATUS_NO_SUCH_FILE", nullptr},
      {STATUS_OBJECT_NAME_COLLISION, "STATUS_OBJECT_NAME_COLLISION", nullptr},
      {STATUS_OBJECT_NAME_INVALID, "STATUS_OBJECT_NAME_INVALID", nullptr},
      {STATUS_OBJECT_PATH_NOT_FOUND, "STATUS_OBJECT_PATH_NOT_FOUND", nullptr},
      {STATUS_OBJECT_TYPE_MISMATCH, "STATUS_OBJECT_TYPE_MISMATCH", nullptr},
      {STATUS_PRIVILEGE_NOT_HELD, "STATUS_PRIVILEGE_NOT_HELD", nullptr},
      {STATUS_PROCESS_IS_TERMINATING, "STATUS_PROCESS_IS_TERMINATING", nullptr},
  };
  for (const Row& r : kRows) {
    if (r.status != s) continue;
    // A row without a sentence yields the bare name, e.g. "STATUS_TIMEOUT"; with one it yields
    // "STATUS_NO_MATCH (no data range of the pin takes the format)".
    return r.sentence ? std::string(r.name) + " (" + r.sentence + ")" : r.name;
  }
  char text[32];
  // "status 0x" plus eight hex digits is 17 characters, well within the 32-byte buffer.
  std::snprintf(text, sizeof text, "status 0x%08X", static_cast<unsigned>(s));
  return text;
}

std::string AvError(int e) {
  // The buffer starts zeroed, so the result is an empty string rather than garbage if av_strerror
  // writes nothing.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, text, sizeof text);
  return text;
}

std::optional<cli::Args> ParseCommandLine(const cli::Program& program, int argc, char** argv, int* exit_code) {
  // argv[0] is the program path and is skipped; only the arguments reach the parser.
  std::vector<std::string> words(argv + 1, argv + argc);
  for (std::string& w : words) {
    // Only exact words are rewritten: "-v" becomes "--verbose", but a combined "-vh" is left for
    // the parser to judge.
    if (w == "-v") w = "--verbose";
    if (w == "-h") w = "--help";
  }
  return program.Parse(words, exit_code);
}

bool NumberOption(const cli::Program& program, const cli::Args& args, const char* name, long long lo, long long hi,
                  const char* what, long* out, int* exit_code) {
  // An absent option is not an error, and *out keeps the caller's default.
  if (!args.Has(name)) return true;
  const auto v = cli::ParseInteger(args.Get(name), lo, hi);
  if (!v) {
    *exit_code = program.Usage(std::string(name) + " takes " + what + " from " + std::to_string(lo) + " to " +
                               std::to_string(hi) + ", not '" + args.Get(name) + "'");
    return false;
  }
  *out = static_cast<long>(*v);
  return true;
}

std::string HostSocket() { return wire::DefaultSocketPath(); }

bool BoardNumbers(std::vector<int>* out, std::string* error) {
  out->clear();
  // Without a board host the enumeration itself fails; an empty list is a host without boards.
  HDEVINFO set = SetupDiGetClassDevsA(&KSCATEGORY_CAPTURE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    *error = e == ERROR_DEV_NOT_EXIST    ? "no board host answers at " + HostSocket() + " (start boardhost first)"
             : e == ERROR_ACCESS_DENIED ? "permission denied: the board host at " + HostSocket() + " belongs to another user"
                                        : "the board host at " + HostSocket() + " does not list its boards (error " +
                                              std::to_string(e) + ")";
    return false;
  }
  SetupDiDestroyDeviceInfoList(set);
  // Every board has a video capture filter; its audio filters are capture filters too.
  for (const media::FilterEntry& e : media::EnumerateFilters(KSCATEGORY_CAPTURE)) {
    // Entries with a negative board number are skipped, and a board is dropped only when it
    // directly repeats the previous entry, so several filters of one board listed together add it
    // once.
    if (e.board >= 0 && (out->empty() || out->back() != e.board)) out->push_back(e.board);
  }
  return true;
}

namespace {

// "2 boards, 0 and 1"; "only board 0"; "no boards".
std::string BoardsText(const std::vector<int>& boards) {
  if (boards.empty()) return "no boards";
  if (boards.size() == 1) return "only board " + std::to_string(boards[0]);
  const size_t n = boards.size();
  std::string text = std::to_string(n) + " boards, ";
  if (n == 2) return text + std::to_string(boards[0]) + " and " + std::to_string(boards[1]);
  // The range form is used only when the numbers span exactly n values: {0,1,2} gives "3 boards, 0
  // to 2", while {0,2,5} falls through to "3 boards, 0, 2, 5".
  if (boards.back() - boards.front() + 1 == static_cast<int>(n)) {
    return text + std::to_string(boards.front()) + " to " + std::to_string(boards.back());
  }
  for (size_t i = 0; i < n; ++i) text += (i ? ", " : "") + std::to_string(boards[i]);
  return text;
}

}  // namespace

cli::Option ListBoardsOption() {
  return {"--list-boards", "", "list the board host's boards and the filters each has"};
}

bool CheckBoard(int board, std::string* error) {
  std::vector<int> boards;
  // Short-circuits: when the host does not answer, BoardNumbers' message is kept and HasBoard
  // never runs.
  return BoardNumbers(&boards, error) && HasBoard(boards, board, error);
}

bool HasBoard(const std::vector<int>& boards, int board, std::string* error) {
  if (std::find(boards.begin(), boards.end(), board) != boards.end()) return true;
  *error = "no board " + std::to_string(board) + " (the board host at " + HostSocket() + " has " + BoardsText(boards) +
           (boards.empty() ? ")" : "; --list-boards lists them)");
  return false;
}

bool OpenVideoPin(int board, const GUID& category, BoardPin* out, std::string* error) {
  for (const media::FilterEntry& e : media::EnumerateFilters(category)) {
    if (e.board != board) continue;
    NTSTATUS s = STATUS_SUCCESS;
    // Open reports its failure status through s, which the error message then turns into text.
    out->filter = media::Filter::Open(e.path, &s);
    if (!out->filter) {
      *error = "cannot open " + e.path + ": " + StatusText(s);
      return false;
    }
    std::vector<media::PinInfo> pins;
    if (!NT_SUCCESS(s = out->filter->Pins(&pins))) {
      *error = "cannot list the pins of " + e.path + ": " + StatusText(s);
      return false;
    }
    for (media::PinInfo& p : pins) {
      // The first pin whose first data range is a video record is chosen; later ranges of that pin
      // are not inspected for this choice.
      if (!p.ranges.empty() && media::IsVideoRecord(p.ranges[0])) {
        out->pin = std::move(p);
        return true;
      }
    }
  }
  *error = "board " + std::to_string(board) + " has no video " +
           std::string(category == KSCATEGORY_RENDER ? "render" : "capture") + " filter";
  return false;
}

bool OpenAudioPin(int board, uint32_t dataflow, BoardPin* out, std::string* error) {
  // Tracks whether the board had any audio filter at all, so the message can tell "no audio
  // filter" apart from "no audio" on filters that exist.
  bool any = false;
  for (const media::FilterEntry& e : media::EnumerateFilters(KSCATEGORY_AUDIO)) {
    if (e.board != board) continue;
    any = true;
    out->filter = media::Filter::Open(e.path);
    if (!out->filter) continue;  // boards without audio refuse to open their audio filters
    std::vector<media::PinInfo> pins;
    if (!NT_SUCCESS(out->filter->Pins(&pins))) continue;
    for (media::PinInfo& p : pins) {
      if (p.dataflow != dataflow) continue;
      for (const auto& r : p.ranges) {
        // The size check keeps the 16-byte SubFormat comparison inside the range record; only PCM
        // ranges of the requested dataflow qualify.
        if (media::IsAudioRecord(r) && r.size() >= sizeof(KSDATARANGE) &&
            std::memcmp(r.data() + offsetof(KSDATAFORMAT, SubFormat), &KSDATAFORMAT_SUBTYPE_PCM, 16) == 0) {
          out->pin = std::move(p);
          return true;
        }
      }
    }
  }
  // On failure no filter from the loop stays open in *out.
  out->filter.reset();
  *error = "board " + std::to_string(board) + " has no audio" + (any ? "" : " filter");
  return false;
}

bool FormatForRange(BoardPin& p, size_t index, std::vector<uint8_t>* format, std::string* error, int64_t frame_time) {
  // The index is checked against the pin's ranges before any driver call; the message lists the
  // valid span, e.g. "formats 0 to 3" for four ranges.
  if (index >= p.pin.ranges.size()) {
    *error = "no format " + std::to_string(index) + ": the pin offers formats 0 to " +
             std::to_string(p.pin.ranges.size() - 1) + " (see --list-formats)";
    return false;
  }
  // The driver intersects the caller's range (with frame_time substituted unless 0) against the
  // pin and writes the granted format.
  NTSTATUS s = p.filter->Intersect(p.pin.id, media::CallerRange(p.pin.ranges[index], frame_time), format);
  if (!NT_SUCCESS(s)) {
    *error = "the filter grants no format for range " + std::to_string(index) + ": " + StatusText(s);
    return false;
  }
  return true;
}

std::string HostStopped() { return "the board host at " + HostSocket() + " stopped"; }

std::string UnlessHostStopped(const std::string& what) {
  std::vector<int> boards;
  std::string unused;
  // Enumerating the boards again is the probe: if the host no longer answers, the host's stop is
  // reported instead of `what`, and the enumeration's own message is discarded.
  return BoardNumbers(&boards, &unused) ? what : HostStopped();
}

bool ClaimOnClock(media::Pin& pin, media::ReferenceClock& clock, const std::string& name, const std::string& held_by,
                  std::string* error) {
  // The clock is set before ACQUIRE; a failure here skips the state change entirely.
  NTSTATUS s = pin.SetClock(&clock);
  if (!NT_SUCCESS(s)) {
    *error = s == STATUS_DEVICE_NOT_CONNECTED ? HostStopped() : "cannot give " + name + " its clock: " + StatusText(s);
    return false;
  }
  // A pin takes its engine, ring or audio system at ACQUIRE: on a started board it is refused only for what a
  // pin of another program holds.
  if (!NT_SUCCESS(s = pin.SetState(media::State::kAcquire))) {
    *error = s == STATUS_UNSUCCESSFUL          ? name + " is in use by another program: " + held_by + " (" + StatusText(s) + ")"
             : s == STATUS_DEVICE_NOT_CONNECTED ? HostStopped()
                                                : "cannot run " + name + ": " + StatusText(s);
    return false;
  }
  return true;
}

bool RunClaimed(media::Pin& pin, const std::string& name, std::string* error) {
  // Expects a pin already at ACQUIRE through ClaimOnClock.
  const NTSTATUS s = pin.SetState(media::State::kRun);
  if (NT_SUCCESS(s)) return true;
  *error = s == STATUS_DEVICE_NOT_CONNECTED ? HostStopped() : "cannot run " + name + ": " + StatusText(s);
  return false;
}

bool RunOnClock(media::Pin& pin, media::ReferenceClock& clock, const std::string& name, const std::string& held_by,
                std::string* error) {
  // RunClaimed runs only after a successful claim, and both report into the same *error.
  return ClaimOnClock(pin, clock, name, held_by, error) && RunClaimed(pin, name, error);
}

bool InputSignal::Carries(int w, int h) const {
  // Without a signal no raster is carried, not even one matching the zero width and height.
  if (!present) return false;
  if (w == width && h == height) return true;
  // A 525-line signal (720x486) also yields 720x480 pictures, and 720p yields 640x360; 720x486
  // itself passes the exact check above.
  if (width == 720 && height == 486) return w == 720 && h == 480;
  if (width == 1280 && height == 720) return w == 640 && h == 360;
  return false;
}

Scan UsualScan(int width, int height) {
  // Any raster with 576 lines counts as top field first, whatever its width; 1080 lines count only
  // at width 1920.
  if ((width == 1920 && height == 1080) || height == 576) return Scan::kTopFieldFirst;
  if (width == 720 && (height == 486 || height == 480)) return Scan::kBottomFieldFirst;
  return Scan::kProgressive;
}

// Same rate when the difference is at most 1/2000 of the larger frame time: 333667 and 333333
// differ by 334, and 334 × 2000 = 668000 > 333667, so they are two rates. Zero or negative times
// never match.
bool SameRate(int64_t a, int64_t b) { return a > 0 && b > 0 && std::llabs(a - b) * 2000 <= std::max(a, b); }

namespace {

// The board-control property set, on the capture filter with the video's own sets.
constexpr GUID kBoardControlSet = {0x84963F56, 0x67FC, 0x461C, {0x80, 0x40, 0xCC, 0x89, 0x1B, 0x87, 0x19, 0x5B}};
constexpr uint32_t kRegisterProperty = 0;
constexpr uint32_t kGlobalControlRegister = 0;
constexpr uint32_t kInputStatusRegister = 22;

// A board register read through the capture filter: the request record (register, value, mask, shift after
// the property) goes as both the input and the data.
NTSTATUS ReadRegister(media::Filter& filter, uint32_t reg, uint32_t* value) {
  // The 16-byte request tail: register at offset 0, value at 4 (left zero), and 0xFFFFFFFF at
  // offsets 8 and 12.
  std::vector<uint8_t> rest(16);
  StoreLe32(rest, 0, reg);
  StoreLe32(rest, 8, 0xFFFFFFFF);
  StoreLe32(rest, 12, 0xFFFFFFFF);
  // The 24-byte property header (16-byte set GUID, 4-byte property id, 4-byte flags) followed by
  // the request tail.
  std::vector<uint8_t> data(24 + rest.size());
  std::memcpy(data.data(), &kBoardControlSet, sizeof(GUID));
  StoreLe32(data, 16, kRegisterProperty);
  StoreLe32(data, 20, KSPROPERTY_TYPE_GET);
  std::copy(rest.begin(), rest.end(), data.begin() + 24);
  NTSTATUS s = media::Property(filter.Handle(), kBoardControlSet, kRegisterProperty, KSPROPERTY_TYPE_GET, rest, &data);
  if (!NT_SUCCESS(s)) return s;
  // The value comes back in the tail's value field, at 24 + 4 = 28, so at least 32 bytes must
  // return.
  if (data.size() < 32) return STATUS_UNSUCCESSFUL;
  *value = LoadLe32(data, 28);
  return STATUS_SUCCESS;
}

struct SignalRow {
  uint32_t kind, rate;
  // -1 lets a row match both values of the progressive bit.
  int progressive;  // 1 the progressive bit set, 0 clear, -1 either
  const char* name;
  int width, height;
  // 100 ns units, so 333667 is one frame at 29.97 fps.
  int64_t frame_time;
  Scan scan;
};

// The input status's kinds and rate codes.
constexpr SignalRow kSignals[] = {
    {1, 4, -1, "525 lines 29.97", 720, 486, 333667, Scan::kBottomFieldFirst},
    {2, 0, -1, "625 lines 25", 720, 576, 400000, Scan::kTopFieldFirst},  // any rate code
    {3, 1, -1, "720p 60", 1280, 720, 166667, Scan::kProgressive},
    {3, 2, -1, "720p 59.94", 1280, 720, 166833, Scan::kProgressive},
    {3, 8, -1, "720p 50", 1280, 720, 200000, Scan::kProgressive},
    {4, 3, 1, "1080p 30", 1920, 1080, 333333, Scan::kProgressive},
    {4, 4, 1, "1080p 29.97", 1920, 1080, 333667, Scan::kProgressive},
    {4, 5, 1, "1080p 25", 1920, 1080, 400000, Scan::kProgressive},
    {4, 6, 1, "1080p 24", 1920, 1080, 416667, Scan::kProgressive},
    {4, 7, 1, "1080p 23.98", 1920, 1080, 417084, Scan::kProgressive},
    {4, 3, 0, "1080i 60", 1920, 1080, 333333, Scan::kTopFieldFirst},
    {4, 4, 0, "1080i 59.94", 1920, 1080, 333667, Scan::kTopFieldFirst},
    {4, 5, 0, "1080i 50", 1920, 1080, 400000, Scan::kTopFieldFirst},
    {4, 6, 0, "1080psf 24", 1920, 1080, 416667, Scan::kProgressive},
    {4, 7, 0, "1080psf 23.98", 1920, 1080, 417084, Scan::kProgressive},
    {8, 6, -1, "2K 24", 2048, 1080, 416667, Scan::kProgressive},
    {8, 7, -1, "2K 23.98", 2048, 1080, 417084, Scan::kProgressive},
    {9, 13, -1, "2K 1556 lines 15", 2048, 1556, 666667, Scan::kProgressive},
    {9, 14, -1, "2K 1556 lines 14.98", 2048, 1556, 667334, Scan::kProgressive},
};

}  // namespace

bool ReadInput(BoardPin& capture, InputSignal* out, std::string* error) {
  uint32_t status = 0;
  // Any register-read failure is reported; an unrecognised code is not an error but yields an
  // empty InputSignal.
  NTSTATUS s = ReadRegister(*capture.filter, kInputStatusRegister, &status);
  if (!NT_SUCCESS(s)) {
    *error = "cannot read what the board's input carries: " + StatusText(s);
    return false;
  }
  const uint32_t rate = (status & 7) | ((status >> 28) & 1) << 3;
  const uint32_t kind = ((status >> 4) & 7) | ((status >> 30) & 1) << 3;
  const int progressive = (status >> 7) & 1;
  *out = InputSignal{};
  for (const SignalRow& r : kSignals) {
    // Kind 2 rows ignore the rate code, and -1 rows ignore the progressive bit; the first row that
    // passes wins.
    if (r.kind != kind || (r.kind != 2 && r.rate != rate) || (r.progressive >= 0 && r.progressive != progressive)) {
      continue;
    }
    *out = InputSignal{true, r.name, r.width, r.height, r.frame_time, r.scan};
    break;
  }
  return true;
}

const BoardModel* ModelOf(BoardPin& filter) {
  uint32_t id = 0;
  // A missing filter, a failed read or the no-board ID all give nullptr, the same as an ID no
  // model knows.
  if (!filter.filter || !NT_SUCCESS(ReadRegister(*filter.filter, RegBoardID, &id)) || id == kNoBoardId) return nullptr;
  return FindBoardModel(id);
}

std::string BoardText(int board, const BoardModel* model) {
  std::string text = "board " + std::to_string(board);
  if (!model) return text;
  std::string name = model->name;
  while (!name.empty() && name.back() == ' ') name.pop_back();
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", model->id);
  return text + " (" + name + ", ID " + id + ")";
}

bool BoardRuns(const BoardModel* model, int width, int height) {
  // An unknown model is not refused; callers decide what to do with it.
  if (!model) return true;
  // Rasters outside the listed SD, HD and 2K sizes are refused even on a known board.
  if (width == 720 && (height == 486 || height == 480 || height == 576)) return model->sd;
  if ((width == 1920 && height == 1080) || (width == 1280 && height == 720) || (width == 640 && height == 360)) {
    return model->hd;
  }
  if (width == 2048) return model->two_k;
  return false;
}

std::string WhatBoardRuns(const BoardModel& model) {
  // A board with HD but without SD mentions 2K only when it runs it; a board with both SD and HD
  // gets the last sentence, which does not mention 2K.
  if (model.sd && !model.hd) return "runs only 525- and 625-line formats";
  if (model.hd && !model.sd) return std::string("runs only high-definition formats") + (model.two_k ? " and 2K" : "");
  if (!model.sd && !model.hd) return "runs no video format";
  return "runs 525- and 625-line and high-definition formats";
}

bool CheckStreams(int board, const BoardModel* model, std::string* error) {
  // An unknown model, or one with at least one DMA engine, passes.
  if (!model || model->dma_engines > 0) return true;
  *error = BoardText(board, model) + " streams no video: it has no DMA engine to move frames with (its frame "
           "buffer is reached through the device access library: ryx-imagehost, the control panel)";
  return false;
}

BoardSummary DescribeBoard(int board) {
  BoardSummary b;
  b.number = board;
  BoardPin pin;
  std::string error;
  // One BoardPin is reused for every open below; each OpenVideoPin or OpenAudioPin replaces its
  // filter.
  b.capture = OpenVideoPin(board, KSCATEGORY_CAPTURE, &pin, &error);
  b.id_read = b.capture && NT_SUCCESS(ReadRegister(*pin.filter, RegBoardID, &b.id));
  if (b.id_read) {
    if (const BoardModel* model = FindBoardModel(b.id)) {
      b.name = model->name;
      while (!b.name.empty() && b.name.back() == ' ') b.name.pop_back();
      // streams defaults to true and is cleared only for a known model without DMA engines, so an
      // unknown ID still counts as streaming.
      b.streams = model->dma_engines > 0;
    }
  }
  // A board that cannot stream is shown without video capture even if its capture filter opened.
  b.capture = b.capture && b.streams;
  // The render filter is looked for only on a board that streams.
  b.render = b.streams && OpenVideoPin(board, KSCATEGORY_RENDER, &pin, &error);
  // Capture-direction PCM (dataflow 2) is tried first, then playback (1); either counts as audio.
  b.audio = OpenAudioPin(board, 2, &pin, &error) || OpenAudioPin(board, 1, &pin, &error);
  return b;
}

int ListBoards(const cli::Program& program) {
  std::vector<int> boards;
  std::string error;
  // Without a host this fails with BoardNumbers' message; an empty host is not a failure.
  if (!BoardNumbers(&boards, &error)) return program.Fail(error);
  if (boards.empty()) {
    std::printf("the board host at %s has no boards\n", HostSocket().c_str());
    return cli::kDone;
  }
  std::printf("boards of the board host at %s, numbered from 0 as --board takes them:\n", HostSocket().c_str());
  for (int n : boards) {
    const BoardSummary b = DescribeBoard(n);
    char id[16];
    // Formatted even when the ID was not read, but printed only if id_read is set.
    std::snprintf(id, sizeof id, "0x%08X", b.id);
    // The control panel's window titles count the boards from 1.
    std::printf("  board %d: ID %s \"%s\": %s capture, %s render%s, %s; the control panel's \"Pemu HD Control Panel %d\"\n",
                n, b.id_read ? id : "unknown", b.name.empty() ? "unknown board" : b.name.c_str(), b.capture ? "video" : "no video",
                b.render ? "video" : "no video", b.streams ? "" : " (no DMA engine)", b.audio ? "audio" : "no audio", n + 1);
  }
  return cli::kDone;
}

bool OutputTiming::Shows(int w, int h) const {
  // Wraps the timing as a present signal so the output follows the same raster rules as the input:
  // a 720x486 output shows 720x480 pictures.
  InputSignal as{true, "", width, height, frame_time, Scan::kProgressive};
  return as.Carries(w, h);
}

std::string OutputTiming::Describe() const {
  char text[64];
  std::snprintf(text, sizeof text, "%dx%d at %.2f fps", width, height,
                frame_time > 0 ? 1e7 / static_cast<double>(frame_time) : 0.0);
  return text;
}

bool ReadOutput(BoardPin& filter, OutputTiming* out, std::string* error) {
  uint32_t control = 0;
  NTSTATUS s = ReadRegister(*filter.filter, kGlobalControlRegister, &control);
  if (!NT_SUCCESS(s)) {
    *error = "cannot read what the board's output runs: " + StatusText(s);
    return false;
  }
  // Standard in bits 7-9; the rate code in bits 0-2, with bit 22 as its bit 3.
  static constexpr int kRasters[6][2] = {{1920, 1080}, {1280, 720}, {720, 486}, {720, 576}, {1920, 1080}, {2048, 1556}};
  // Indexed by the four-bit rate code, so all 16 values are covered; a 0 entry means the code
  // names no rate.
  static constexpr int64_t kFrameTimes[16] = {0, 166667, 166833, 333333, 333667, 400000, 416667, 417084,
                                              200000, 0, 0, 0, 0, 666667, 667334, 0};
  const uint32_t standard = (control >> 7) & 7;
  *out = OutputTiming{};
  if (standard < 6) {
    out->width = kRasters[standard][0];
    out->height = kRasters[standard][1];
  }
  // The rate code is bits 0-2 with bit 22 as its fourth bit, giving an index from 0 to 15.
  out->frame_time = kFrameTimes[(control & 7) | ((control >> 22) & 1) << 3];
  return true;
}

AVPixelFormat AvPixelFormat(media::PixelFormat p) {
  switch (p) {
    case media::PixelFormat::kUYVY: return AV_PIX_FMT_UYVY422;
    case media::PixelFormat::kYUY2: return AV_PIX_FMT_YUYV422;
    case media::PixelFormat::kRGB32: return AV_PIX_FMT_BGRA;
    // v210 and any other format without an FFmpeg packed equivalent map to AV_PIX_FMT_NONE, which
    // callers must check for.
    default: return AV_PIX_FMT_NONE;
  }
}

size_t LineBytes(media::PixelFormat p, int width) {
  const size_t w = static_cast<size_t>(width);
  switch (p) {
    // v210 rounds the width up to whole groups of 48 pixels: 1280 gives 27 groups, or 3456 bytes,
    // and 1920 gives 40 groups, or 5120 bytes.
    case media::PixelFormat::kV210: return (w + 47) / 48 * 128;
    case media::PixelFormat::kRGB32: return w * 4;
    // Every format other than v210 and RGB32 is counted at 2 bytes per pixel, as for UYVY and
    // YUY2.
    default: return w * 2;
  }
}

}  // namespace ryx::tools
