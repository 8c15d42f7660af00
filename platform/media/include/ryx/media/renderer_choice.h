// Which video renderer a player takes, by the filter registrations in the registry: the platform's own
// renderers (registered classes that are instances of the renderer category) and every board render
// filter (a device interface of the render category whose FilterData record names a render pin). Board
// filters count only while the render category's merit is above do-not-use. The highest merit wins; on a
// tie the platform's renderer does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ryx::media {

struct RendererCandidate {
  enum Kind { kWindow, kBoard } kind = kWindow;
  std::string name;         // the renderer's name, or the board instance key
  std::string filter_path;  // kBoard: the device interface path of the board's render filter
  uint32_t merit = 0;
};

struct RendererChoice {
  RendererCandidate chosen;  // kWindow with merit 0 when nothing is registered: the player's own window
  std::vector<RendererCandidate> candidates;
  uint32_t category_merit = 0;
};

RendererChoice ChooseVideoRenderer();

}  // namespace ryx::media
