// What ryx-capture and ryx-play share: the boards of the board host, finding a board's video and audio
// filters and pins, what the board's input carries, the FFmpeg names of the pins' pixel formats, and the
// texts of statuses and FFmpeg errors.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "devlib/BoardModels.h"
#include "ryx/cli.h"
#include "ryx/media/formats.h"
#include "ryx/media/framework.h"

namespace ryx::tools {

// The command line of either program, with -v and -h taken as --verbose and --help; nullopt as
// cli::Program::Parse gives it.
std::optional<cli::Args> ParseCommandLine(const cli::Program& program, int argc, char** argv, int* exit_code);
// A whole-number option in [lo, hi] ("a count") into *out, which keeps its value when the option is not given;
// false when it is refused (told, with the exit code).
bool NumberOption(const cli::Program& program, const cli::Args& args, const char* name, long long lo, long long hi,
                  const char* what, long* out, int* exit_code);

// The board host's socket, where the programs look for it.
std::string HostSocket();

// The numbers of the boards the running board host has (from 0, as every program of ours counts them), in
// order; false with a message when no board host answers.
bool BoardNumbers(std::vector<int>* out, std::string* error);
// Whether `boards` (the host's, as BoardNumbers lists them) has board `board`; false with a message that names
// the host's socket and the boards it has.
bool HasBoard(const std::vector<int>& boards, int board, std::string* error);
// Whether the running board host has board `board` (BoardNumbers and HasBoard); false with a message.
bool CheckBoard(int board, std::string* error);

// A board as the board lists show it.
struct BoardSummary {
  int number = -1;
  bool id_read = false;
  uint32_t id = 0;   // its board ID register
  std::string name;  // "PEMU2"; empty for an ID the board models do not know
  bool capture = false, render = false, audio = false;  // the video capture, video render and audio filters that serve
  bool streams = true;  // it has DMA engines to stream video with
};
BoardSummary DescribeBoard(int board);
// Prints the boards for --list-boards on the standard output; the exit code (failed without a board host).
int ListBoards(const cli::Program& program);
// The --list-boards option as both programs take it.
cli::Option ListBoardsOption();

// An open filter with the pin chosen on it.
struct BoardPin {
  std::unique_ptr<media::Filter> filter;
  media::PinInfo pin;
};

// The board's video filter of a category (capture or render) with its video pin; false with a message.
bool OpenVideoPin(int board, const GUID& category, BoardPin* out, std::string* error);
// The model of the board behind a video filter, by its board ID; nullptr when the ID cannot be read or is
// no model's.
const BoardModel* ModelOf(BoardPin& filter);
// "board 0 (PEMU2, ID 0x10196500)", or "board 0" without a model.
std::string BoardText(int board, const BoardModel* model);
// Whether the board runs pictures of width x height: the 525- and 625-line rasters on the boards that run SD
// formats, the 720- and 1080-line ones (and 640x360, made of 720p) on the HD boards. A board not known may.
bool BoardRuns(const BoardModel* model, int width, int height);
// What a board runs, for a refusal: "runs only 525- and 625-line formats".
std::string WhatBoardRuns(const BoardModel& model);
// Whether the board streams video (its DMA engines carry the pins' frames); false with a message that says
// why not. A board not known may.
bool CheckStreams(int board, const BoardModel* model, std::string* error);

// The board's first audio filter with a PCM pin of the direction (dataflow 2 capture, 1 playback).
bool OpenAudioPin(int board, uint32_t dataflow, BoardPin* out, std::string* error);

// The pin format for range `index` as the filter grants it, at `frame_time` (100 ns) unless 0 (the
// range's own); false with a message.
bool FormatForRange(BoardPin& p, size_t index, std::vector<uint8_t>* format, std::string* error,
                    int64_t frame_time = 0);
// Gives the pin the clock and claims what it streams with (ACQUIRE); false with a message that calls the pin
// `name` ("board 0's capture pin") and, when a pin of another program holds what it needs, says what does
// (`held_by`). Whatever can be refused is refused here, before a program makes any file.
bool ClaimOnClock(media::Pin& pin, media::ReferenceClock& clock, const std::string& name, const std::string& held_by,
                  std::string* error);
// Runs a claimed pin; false with a message.
bool RunClaimed(media::Pin& pin, const std::string& name, std::string* error);
// ClaimOnClock, then RunClaimed.
bool RunOnClock(media::Pin& pin, media::ReferenceClock& clock, const std::string& name, const std::string& held_by,
                std::string* error);
// "the board host at SOCKET stopped": what a request that finds no host any more (STATUS_DEVICE_NOT_CONNECTED)
// means once the program had one.
std::string HostStopped();
// Why nothing came from a pin for a while: `what` (the board's silence), unless the board host itself has gone
// meanwhile (a host that is stopping may answer with nothing for a moment before its socket closes).
std::string UnlessHostStopped(const std::string& what);

// How the lines of a picture were taken: at once, or as two fields (which first, in time).
enum class Scan { kProgressive, kTopFieldFirst, kBottomFieldFirst };

// What a board's video input carries, as its input status tells it.
struct InputSignal {
  bool present = false;
  std::string name;     // "1080i 59.94", "625 lines 25"; empty without a signal
  int width = 0, height = 0;
  int64_t frame_time = 0;  // 100 ns
  Scan scan = Scan::kProgressive;
  // Whether a picture of this raster can be taken from it (the full raster, or the one the board also
  // makes of it: 720x480 of 525 lines, 640x360 of 720p).
  bool Carries(int w, int h) const;
};
// Input 1 of the capture filter's board (the input its capture pin takes); false with a message.
bool ReadInput(BoardPin& capture, InputSignal* out, std::string* error);
// What a board's output runs, as its global control register says: the raster of its standard and the rate.
struct OutputTiming {
  int width = 0, height = 0;  // 0: a standard without pictures of its own
  int64_t frame_time = 0;     // 100 ns; 0 when the rate code names none
  // Whether pictures of this raster show as they are on it (720x480 on 486 lines, 640x360 on 720p too).
  bool Shows(int w, int h) const;
  std::string Describe() const;  // "1920x1080 at 29.97 fps"
};
// The output of the board of a video filter (either filter serves the board's registers); false with a message.
bool ReadOutput(BoardPin& filter, OutputTiming* out, std::string* error);
// The scan a raster has when nothing else tells it: 1080 and 576 lines top field first, 486 and 480
// lines bottom field first, the rest progressive.
Scan UsualScan(int width, int height);
// Whether two frame times are one rate (within 0.05 %: 59.94 and 60 are two).
bool SameRate(int64_t a, int64_t b);

AVPixelFormat AvPixelFormat(media::PixelFormat p);  // AV_PIX_FMT_NONE for v210 and others
// Bytes of one line of a picture as the board lays it out (v210: groups of 48 pixels in 128 bytes).
size_t LineBytes(media::PixelFormat p, int width);
// A status by its name, with a sentence for the ones a user meets ("STATUS_NO_MATCH (...)").
std::string StatusText(NTSTATUS s);
std::string AvError(int e);  // an FFmpeg error code's text

}  // namespace ryx::tools
