/*
 * Looks up the fixed properties of each video format by its format code, and turns a rate code
 * into a frame duration and a standard into verticals per frame. The lookups return pointers and
 * spans into one static table.
 */
#include "ryx/sim/video_timing.h"

namespace ryx::sim {
namespace {

// format, standard, geometry, rate, input-status kind, progressive
constexpr SignalFormat kFormats[] = {
    {1, 0, 0, 5, 4, false},    {2, 0, 0, 4, 4, false},    {3, 0, 0, 3, 4, false},
    {4, 1, 1, 2, 3, true},     {5, 1, 1, 1, 3, true},     {6, 0, 0, 7, 4, false},
    {7, 0, 0, 6, 4, false},    {8, 4, 0, 4, 4, true},     {9, 4, 0, 3, 4, true},
    {10, 4, 0, 5, 4, true},    {11, 4, 0, 7, 4, true},    {12, 4, 0, 6, 4, true},
    {13, 4, 10, 7, 8, true},   {14, 4, 10, 6, 8, true},   {15, 0, 10, 7, 8, false},
    {16, 0, 10, 6, 8, false},  {17, 1, 1, 8, 3, true},    {32, 2, 2, 4, 1, false},
    {33, 3, 3, 5, 2, false},   {64, 5, 11, 14, 9, false}, {65, 5, 11, 13, 9, false},
};

}  // namespace

const SignalFormat* FindSignalFormat(uint32_t video_format) {
  for (const SignalFormat& f : kFormats) {
    if (f.format == video_format) return &f;
  }
  // An unknown format code yields nullptr, so callers must check before use.
  return nullptr;
}

// The span views the static table, so it stays valid for the whole program.
std::span<const SignalFormat> SignalFormats() { return kFormats; }

Time FrameDuration(uint32_t rate_code) {
  switch (rate_code) {
    case 1: return 166667;
    case 2: return 166833;
    case 3: return 333333;
    case 4: return 333667;
    case 5: return 400000;
    case 6: return 416667;
    case 7: return 417083;
    case 8: return 200000;
    case 13: return 666667;
    case 14: return 667334;
    // Unknown rate codes give 0, which a Timing reads as no timing.
    default: return 0;
  }
}

uint32_t VerticalsPerFrame(uint32_t standard) {
  // Standards 1 and 4 are the progressive ones in the table, with one vertical a frame. Every
  // other standard has two fields.
  return (standard == 1 || standard == 4) ? 1 : 2;
}

}  // namespace ryx::sim
