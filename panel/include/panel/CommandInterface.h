// The commands another program sends a running panel: it finds the instance's main window by its title
// ("Pemu HD Control Panel %d") and sends WM_COPYDATA with the command in dwData. Each command sets one stored
// setting exactly as the page that shows it would, on the board of the instance that receives it; command 6
// generates a test pattern without storing it. The reply is TRUE when the command was carried out, FALSE when
// it was refused (unknown command, wrong length, a board index not below the board count, a value out of
// range, a setting the board does not have, a board key the user may not write) or when storing or applying
// it failed.
#pragma once

#include <array>
#include <cstdint>

#include "ryx/byteorder.h"

enum PanelCommand : uint32_t {
  kCommandTestPattern = 6,
  kCommandVideoProcessingEnable = 300,
  kCommandForegroundVideoCrosspoint = 302,
  kCommandBackgroundVideoCrosspoint = 303,
  kCommandForegroundKeyCrosspoint = 304,
  kCommandVidProcMode = 307,
  kCommandCh2OutputMode = 308,
  kCommandSplitMode = 309,
  kCommandMixCoefficient = 312,
  kCommandWipePosition = 313,
  kCommandWipeSoftness = 314,
  kCommandSlitStart = 315,
  kCommandSlitWidth = 316,
  kCommandVideoFormat = 400,
  kCommandReferenceSource = 401,
  kCommandInputSelect = 402,
  kCommandSDIOutput1VideoSelect = 500,
  kCommandSDIOutput2VideoSelect = 501,
  kCommandAnalogOutputVideoSelect = 502,
};

// Commands 300-502: board index (unsigned), value (signed), little-endian.
struct CopyDataCommand {
  static constexpr size_t kSize = 8;
  uint32_t board = 0;
  int32_t value = 0;

  std::array<uint8_t, kSize> Build() const {
    std::array<uint8_t, kSize> out{};
    ryx::StoreLe32(out.data(), board);
    ryx::StoreLe32(out.data() + 4, static_cast<uint32_t>(value));
    return out;
  }
  static CopyDataCommand Parse(const uint8_t* in) {
    return {ryx::LoadLe32(in), static_cast<int32_t>(ryx::LoadLe32(in + 4))};
  }
};

// Command 6: board index (not used), channel (1 or 2), signal mask (1 Y, 2 Cb, 4 Cr), test pattern (0-10).
struct CopyDataTestPattern {
  static constexpr size_t kSize = 16;
  uint32_t board = 0;
  uint32_t channel = 1;
  uint32_t mask = 7;
  uint32_t pattern = 0;

  std::array<uint8_t, kSize> Build() const {
    std::array<uint8_t, kSize> out{};
    ryx::StoreLe32(out.data(), board);
    ryx::StoreLe32(out.data() + 4, channel);
    ryx::StoreLe32(out.data() + 8, mask);
    ryx::StoreLe32(out.data() + 12, pattern);
    return out;
  }
  static CopyDataTestPattern Parse(const uint8_t* in) {
    return {ryx::LoadLe32(in), ryx::LoadLe32(in + 4), ryx::LoadLe32(in + 8), ryx::LoadLe32(in + 12)};
  }
};
