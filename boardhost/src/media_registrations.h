// What Plug and Play and the platform's installation leave in the registry for the media framework: each
// board's render filter as a device interface of the render category with its FilterData record, and,
// once per registry, the platform's own video renderers and the player's settings as a fresh installation
// has them. The board host runs it at start when its driver serves a video render filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ryx::boardhost {

struct RenderInterface {
  int board;
  uint32_t board_id;
  std::string path;  // the host's device interface path of the board's render filter
};

// The instance key name of a board's render interface under the render category's device classes.
std::string RenderInstanceKey(int board, uint32_t board_id);
void RegisterMediaFilters(const std::vector<RenderInterface>& renders);

}  // namespace ryx::boardhost
