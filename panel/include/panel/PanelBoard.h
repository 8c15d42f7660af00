// The board side of one panel instance: its card object, its capture-file settings and its board index,
// with the registry-backed settings. A getter reads the registry on every call (with read access, so a key
// the user may only read gives its values) and takes the default for a value that is missing, malformed or
// outside what the setting can be, writing the default back where it may. A setter writes the registry first
// and then, when the card is open, applies the value to the board; a value the registry does not take does
// not reach the board either. With no board every setting still goes to the registry and reaches the board
// when one is opened. A board that was open and became unreachable (its board host went away) takes no
// change, and nothing is stored, until Poll finds it again and brings it back to the stored settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "devlib/COrx2VidProc.h"
#include "devlib/Registers.h"
#include "panel/CFilePath.h"
#include "ryx/wintypes.h"

// Board IDs whose settings or pages differ.
inline constexpr uint32_t kBoardPemu2Single = 0x10174700;
inline constexpr uint32_t kBoardPemuHS = 0x10182800;
inline constexpr uint32_t kBoardPemuLS = 0x10183400;
inline constexpr uint32_t kBoardPemuLH = 0x10184500;
inline constexpr uint32_t kBoardPemu2 = 0x10196500;

// One stored value: its name, default and the values it can have (defined with the accessors).
struct StoredValue;

class PanelBoard {
 public:
  // Builds the card closed and creates the registry keys.
  PanelBoard();
  virtual ~PanelBoard();
  PanelBoard(const PanelBoard&) = delete;
  PanelBoard& operator=(const PanelBoard&) = delete;

  // Opens the board and brings it to the stored settings: all but the test patterns (on air only on
  // request), the 64-bit transfer flag, strict timing, channel 2's dither and the analog black level, which
  // stay as the board has them. Nothing is written over a stored value: one this board does not offer is
  // read, and put on the board, as its default. False when no board opened.
  bool OpenBoard(uint32_t boardIndex);
  bool IsOpen() const { return card_.IsOpen(); }
  uint32_t GetBoardIndex() const { return board_index_; }
  COrx2VidProc& GetCard() { return card_; }
  CaptureFileSettings& GetCaptureFileSettings() { return capture_file_settings_; }
  // The ID read when the board was opened, kept while the board is lost; 0xFFFFFFFF when no board was opened.
  uint32_t GetBoardID() const { return board_id_; }

  // What the panel is told about its board and its settings, each once until it changes again: the board
  // went away or came back, or a change could not be stored (the text says why).
  enum class Notice { kBoardLost, kBoardBack, kNotStored };
  using NoticeHandler = std::function<void(Notice, const std::string& text)>;
  void SetNoticeHandler(NoticeHandler handler) { notice_ = std::move(handler); }
  // The board was open and cannot be reached any more.
  bool IsLost() const { return lost_; }
  // The user already knows that changes cannot be stored (told at the start): no further notice for it.
  void NotStoredToldAlready() { told_not_stored_ = true; }
  // For a timer: finds out whether an open board went away, and opens a board that was lost or never opened
  // once it is there, bringing it to the stored settings.
  void Poll();

  // ---- Values of the board's key. Each setter returns false when it refused the value (outside what the
  // setting can be, or the board is lost), when the registry write failed or, with the card open, when a
  // board call failed. Channel 1 selects a Ch1 value, any other channel the Ch2 value.

  DWORD GetVideoFormat();
  // Stores the format, sets it on the board and, after a bit-file change on the boards that have one,
  // brings the new design back to the stored state; the second-generation boards also get the matching
  // secondary format.
  bool SetVideoFormat(DWORD format);
  DWORD GetReferenceSource();
  bool SetReferenceSource(DWORD source);
  DWORD GetRelativeVideoPlaybackDelay();
  bool SetRelativeVideoPlaybackDelay(DWORD milliseconds);
  DWORD GetAudioRecordPinDelay();
  bool SetAudioRecordPinDelay(DWORD milliseconds);
  DWORD GetDitherFor8BitInputs(uint32_t channel);
  bool SetDitherFor8BitInputs(uint32_t channel, DWORD value);
  DWORD GetForce64();
  bool SetForce64(DWORD value);
  DWORD GetStrictTiming();
  bool SetStrictTiming(DWORD value);
  // What the board has for the values the start leaves on it (the stored value while no board is open).
  DWORD BoardForce64();
  DWORD BoardStrictTiming();
  // Stored only; the test patterns are generated on request.
  DWORD GetTestPattern(uint32_t channel);
  bool SetTestPattern(uint32_t channel, DWORD pattern);
  DWORD GetTestpatternSignalMask(uint32_t channel);
  bool SetTestpatternSignalMask(uint32_t channel, DWORD mask);

  // Video processing: each setter stores its value and applies the whole stored set.
  bool GetVideoProcessingEnable();
  bool SetVideoProcessingEnable(bool enable);
  DWORD GetForegroundVideoCrosspoint();
  bool SetForegroundVideoCrosspoint(DWORD source);
  DWORD GetForegroundKeyCrosspoint();
  bool SetForegroundKeyCrosspoint(DWORD source);
  DWORD GetBackgroundVideoCrosspoint();
  bool SetBackgroundVideoCrosspoint(DWORD source);
  DWORD GetBackgroundKeyCrosspoint();  // read only
  DWORD GetVidProcMode();
  bool SetVidProcMode(DWORD mode);
  DWORD GetCh2OutputMode();
  bool SetCh2OutputMode(DWORD mode);
  DWORD GetSplitMode();
  bool SetSplitMode(DWORD mode);
  DWORD GetMixCoefficient();
  bool SetMixCoefficient(DWORD value);
  DWORD GetWipePosition();
  bool SetWipePosition(DWORD value);
  DWORD GetWipeSoftness();
  bool SetWipeSoftness(DWORD value);
  DWORD GetSlitStart();
  bool SetSlitStart(DWORD value);
  DWORD GetSlitWidth();
  bool SetSlitWidth(DWORD value);
  // Writes the stored video-processing values to the board (nothing when the card is closed).
  bool ApplyVideoProcessing();

  // Second-generation and analog boards.
  DWORD GetPemu2Input();
  bool SetPemu2Input(DWORD input);
  DWORD GetPemu2SecondaryFormat();
  bool SetPemu2SecondaryFormat(DWORD format);
  DWORD GetPemu2DownConvertMode();
  bool SetPemu2DownConvertMode(DWORD mode);
  DWORD GetPemu2SDIOutput1VideoSelect();
  bool SetPemu2SDIOutput1VideoSelect(DWORD source);
  DWORD GetPemu2SDIOutput2VideoSelect();
  bool SetPemu2SDIOutput2VideoSelect(DWORD source);
  DWORD GetPemu2AnalogOutputVideoSelect();
  bool SetPemu2AnalogOutputVideoSelect(DWORD source);
  DWORD GetPemu2AnalogOutputType();
  bool SetPemu2AnalogOutputType(DWORD type);
  DWORD GetPemu2AnalogBlackLevel();
  bool SetPemu2AnalogBlackLevel(DWORD level);
  DWORD BoardPemu2AnalogBlackLevel();
  DWORD GetPemuLSAnalogOutputType();
  bool SetPemuLSAnalogOutputType(DWORD type);
  DWORD GetPemuLSAnalogInputType();
  bool SetPemuLSAnalogInputType(DWORD type);
  // The secondary format that goes with the stored "VideoFormat"; formats without one keep the stored
  // secondary format.
  DWORD SecondaryFormatFor();
  // The analog formats a board offers (the Video Settings page's lists).
  static uint32_t AnalogInputTypeCount(uint32_t boardId);
  static uint32_t AnalogOutputTypeCount(uint32_t boardId);

  // ---- Values of the Params key, shared by every board; the setters only store.

  DWORD GetWindowsMediaPlayerPreference();
  // Stores the preference without asking and without touching the media player's registrations.
  bool StoreWindowsMediaPlayerPreference(DWORD value);
  // The confirming setter: 0 routes the media player's video to the board, 1 back to its own window. A
  // "Caution" box asks first; the routing switch then applies or removes its registry changes. The new
  // value is stored only when the user agreed and the switch succeeded; false otherwise. The stored value
  // again changes nothing.
  bool SetWindowsMediaPlayerPreference(DWORD value);
  DWORD GetCaptureFrom();
  bool SetCaptureFrom(DWORD value);
  DWORD GetCaptureTo();
  bool SetCaptureTo(DWORD value);
  DWORD GetCaptureMode();
  bool SetCaptureMode(DWORD value);
  DWORD GetCaptureSize();
  bool SetCaptureSize(DWORD value);
  DWORD GetCaptureJPGQuality();
  bool SetCaptureJPGQuality(DWORD value);
  bool GetCaptureAutoIncrement();
  bool SetCaptureAutoIncrement(bool on);
  bool GetCaptureAspectConvert();
  bool SetCaptureAspectConvert(bool on);
  bool GetAutoClipboardDownload();  // set from outside the panel
  // The stored capture path (the default when missing, malformed or 255 characters or longer), also
  // loaded into the capture-file settings.
  void ReadCaptureFileName(std::string& path);
  // Completes the path (directory of the current path, created when missing), writes the result back
  // into `path` and stores it.
  bool SetCaptureFileName(std::string& path);

  // ---- One-shot board operations. Each builds its own device object of the library on this board, uses it
  // and closes it; the card above only takes the settings that follow.

  // Loads a ".bit" file into the FPGA and brings the board back to the stored state. "Can't Open Board" or
  // the programmer's own text is shown in an "Oops" box.
  void ProgramBitFile(const char* path);
  // Puts an image, or a raw 10-bit file (a name containing ".yuv", with its key companion on channel 1),
  // into the channel's frame buffer. An image the kit cannot read, or a raw file the loader refuses, is
  // reported in an "Oops" box.
  void DownloadFileToChannel(const char* path, uint32_t channel);
  // When "AutoClipboardDownload" is on: clipboard text naming an existing supported image goes to
  // channel 1 (the text trimmed of the white space around it, or a "file:" URI as file managers copy files,
  // where the text as it stands names no file); otherwise a clipboard bitmap goes out with these options
  // when the display runs at 32 bits. A file that cannot be shown is reported naming the board and the file.
  void DownloadClipboard(uint32_t outputCode, uint32_t filterMode, bool horizontalRescale, bool fit);
  // The stored test pattern and mask of the channel.
  void ApplyTestPattern(uint32_t channel);
  // A given pattern and mask, nothing stored; true when the board opened.
  bool GenerateTestPattern(uint32_t channel, uint32_t pattern, uint32_t mask);

  // A regular file of that path exists.
  static bool FileExists(const char* path);
  // The name contains ".bmp", ".jpg", ".tif", ".png", ".tga", ".pct", ".eps" or ".yuv" (lower case).
  static bool IsSupportedImageFile(const char* name);

  // ---- Names the Video Settings page offers; a count is 0 for a group the board does not support.
  // A name past the count is empty.

  uint32_t GetSDFormatCount();
  uint32_t GetHDFormatCount();
  uint32_t Get2KFormatCount();
  uint32_t GetReferenceSourceCount();
  const char* GetSDFormatName(uint32_t index);
  const char* GetHDFormatName(uint32_t index);
  const char* Get2KFormatName(uint32_t index);
  const char* GetReferenceSourceName(uint32_t index);

 private:
  // The stored settings, each through its setter, onto a board just opened.
  void Reapply();
  // DownloadFileToChannel; a failure from the clipboard is told naming the board and the file.
  void DownloadFile(const char* path, uint32_t channel, bool fromClipboard);
  // While one lives, setters given what the registry reads already put it on the board and store nothing.
  class RestoreScope {
   public:
    explicit RestoreScope(PanelBoard& board) : board_(board), was_(board.restoring_) { board_.restoring_ = true; }
    ~RestoreScope() { board_.restoring_ = was_; }
    RestoreScope(const RestoreScope&) = delete;
    RestoreScope& operator=(const RestoreScope&) = delete;

   private:
    PanelBoard& board_;
    bool was_;
  };
  // The channel's PCI-access frame is moved off its output frame, and written also when unchanged.
  bool SeparateAccessFrame(uint32_t channel);
  bool Accepts(const StoredValue& value, DWORD candidate) const;
  DWORD DefaultOf(const StoredValue& value) const;
  DWORD Read(const StoredValue& value);
  // The field as the board has it; the stored value when the board is not open or the read fails.
  DWORD BoardValue(uint32_t reg, uint32_t mask, uint32_t shift, DWORD (PanelBoard::*stored)());
  DWORD ReadShared(const StoredValue& value);
  // The setters' common path: the value is checked, stored and, with the board open, applied by `apply`.
  bool Change(const StoredValue& value, DWORD candidate, const std::function<bool()>& apply);
  bool ChangeShared(const StoredValue& value, DWORD candidate);
  // False while the board is lost; a board found gone now is closed and the loss told.
  bool Reachable();
  void NotStored(int keyIndex, const char* name, DWORD error);
  // The board's number as the other programs count it, for a text that names the board as the panel does.
  std::string OtherProgramsNumber() const;
  void Tell(Notice notice, const std::string& text);

  COrx2VidProc card_;
  CaptureFileSettings capture_file_settings_;
  uint32_t board_index_ = 0;
  uint32_t board_id_ = kBoardIdNone;
  bool lost_ = false;
  bool polling_ = false;
  bool told_not_stored_ = false;
  bool restoring_ = false;
  NoticeHandler notice_;
};
