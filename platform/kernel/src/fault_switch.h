// A fault switch of this layer: after `skip` more successful calls the next `count` fail (count < 0: all
// of them). The owner guards it with its own lock.
#pragma once

#include <cstdint>

namespace ryx::kernel::detail {

struct FaultSwitch {
  bool on = false;
  uint64_t skip = 0;
  int64_t count = 0;

  void Set(uint64_t s, int64_t c) {
    on = c != 0;
    skip = s;
    count = c;
  }
  bool Hit() {
    if (!on) return false;
    if (skip > 0) {
      --skip;
      return false;
    }
    if (count > 0 && --count == 0) on = false;
    return true;
  }
};

}  // namespace ryx::kernel::detail
