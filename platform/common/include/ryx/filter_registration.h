// The registry entries through which a player picks its video renderer: a board render filter's
// registration record ("FilterData", the serialised filter registration of version 2: one render pin of the
// kernel-streaming render category with video UYVY, RGB32 and YUY2) and the keys where the platform's
// renderers, the render category and the boards' device interfaces are registered. Header only: the board
// host writes these at installation, the media framework reads them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "ryx/byteorder.h"

namespace ryx::media_registry {

inline constexpr size_t kFilterDataSize = 276;
inline constexpr uint32_t kMeritPreferred = 0x00800000;  // the platform's preferred renderers
inline constexpr uint32_t kMeritDoNotUse = 0x00200000;

// Sub-keys of HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT.
inline constexpr const char* kRenderDeviceClasses =
    "SYSTEM\\ControlSet001\\Control\\DeviceClasses\\{65E8773E-8F56-11D0-A3B9-00A0C9223196}";
inline constexpr const char* kFilterReference = "#{1CD48DCE-1C1D-4363-9833-1BB929EDE9C0}";
inline constexpr const char* kDeviceParameters = "#{1CD48DCE-1C1D-4363-9833-1BB929EDE9C0}\\Device Parameters";
inline constexpr const char* kBoardInstancePrefix = "##?#PCI#VEN_E0A7&DEV_";
inline constexpr const char* kRenderCategory =
    "CLSID\\{DA4E3DA0-D07D-11d0-BD50-00A0C911CE86}\\Instance\\{65E8773E-8F56-11D0-A3B9-00A0C9223196}";
inline constexpr const char* kRendererCategoryInstances = "CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance";
inline constexpr const char* kPlayerNodes = "SOFTWARE\\Microsoft\\MediaPlayer\\NodeCLSIDs";
inline constexpr const char* kScrunch = "Software\\Microsoft\\Scrunch";

// The platform's own video renderers: class id, name, and whether it is an instance of the renderer
// category (the player considers only those).
struct PlatformRenderer {
  const char* clsid;
  const char* name;
  bool in_category;
  uint32_t merit;
};
inline constexpr PlatformRenderer kPlatformRenderers[] = {
    {"{6BC1CFFA-8FC1-4261-AC22-CFB4CC38DB50}", "Video Renderer", true, kMeritPreferred},
    {"{70E102B0-5556-11CE-97C0-00AA0055595A}", "Video Renderer (GDI)", true, kMeritPreferred - 1},
    {"{B87BEB7B-8D29-423F-AE4D-6582C10175AC}", "Video Mixing Renderer 9", false, kMeritDoNotUse},
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in its binary form: the first three groups little-endian.
inline void PutGuidText(uint8_t* out, const char* text) {
  auto hex = [](char c) -> uint8_t { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  auto bytes = [&](const char* at, size_t count, uint8_t* to) {
    for (size_t i = 0; i < count; ++i) to[i] = static_cast<uint8_t>(hex(at[2 * i]) << 4 | hex(at[2 * i + 1]));
  };
  uint8_t group[8];
  bytes(text + 1, 4, group);
  for (int i = 0; i < 4; ++i) out[i] = group[3 - i];
  bytes(text + 10, 2, group);
  out[4] = group[1];
  out[5] = group[0];
  bytes(text + 15, 2, group);
  out[6] = group[1];
  out[7] = group[0];
  bytes(text + 20, 2, out + 8);
  bytes(text + 25, 6, out + 10);
}

inline constexpr const char* kRenderCategoryGuid = "{65E8773E-8F56-11D0-A3B9-00A0C9223196}";

inline std::array<uint8_t, kFilterDataSize> BuildFilterData(uint32_t merit) {
  std::array<uint8_t, kFilterDataSize> r{};
  uint8_t* p = r.data();
  StoreLe32(p + 0, 2);
  StoreLe32(p + 4, merit);
  StoreLe32(p + 8, 1);
  std::memcpy(p + 16, "0pi3", 4);
  StoreLe32(p + 20, 1);
  StoreLe32(p + 24, 1);
  StoreLe32(p + 28, 8);
  StoreLe32(p + 32, 1);
  StoreLe32(p + 36, 172);
  constexpr uint32_t kSubtypes[8] = {204, 220, 236, 204, 220, 236, 204, 220};
  for (uint32_t i = 0; i < 8; ++i) {
    uint8_t* entry = p + 40 + 16 * i;
    entry[0] = static_cast<uint8_t>('0' + i);
    std::memcpy(entry + 1, "ty3", 3);
    StoreLe32(entry + 8, 188);
    StoreLe32(entry + 12, kSubtypes[i]);
  }
  StoreLe32(p + 168, 252);
  PutGuidText(p + 172, kRenderCategoryGuid);
  PutGuidText(p + 188, "{73646976-0000-0010-8000-00AA00389B71}");  // video
  PutGuidText(p + 204, "{59565955-0000-0010-8000-00AA00389B71}");  // UYVY
  PutGuidText(p + 220, "{E436EB7E-524F-11CE-9F53-0020AF0BA770}");  // RGB32
  PutGuidText(p + 236, "{32595559-0000-0010-8000-00AA00389B71}");  // YUY2
  PutGuidText(p + 252, "{4747B320-62CE-11CF-A5D6-28DB04C10000}");  // the kernel-streaming medium set
  return r;
}

// The merit of a record that registers a render pin of the render category; nothing for anything else.
inline std::optional<uint32_t> RenderFilterMerit(const std::vector<uint8_t>& record) {
  if (record.size() != kFilterDataSize || LoadLe32(record.data()) != 2 || LoadLe32(record.data() + 8) < 1) {
    return std::nullopt;
  }
  const uint32_t category = LoadLe32(record.data() + 36);
  if (category + 16 > record.size()) return std::nullopt;
  uint8_t render[16];
  PutGuidText(render, kRenderCategoryGuid);
  if (std::memcmp(record.data() + category, render, 16) != 0) return std::nullopt;
  return LoadLe32(record.data() + 4);
}

}  // namespace ryx::media_registry
