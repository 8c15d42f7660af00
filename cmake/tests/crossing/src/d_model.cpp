#include <ryx/sim/board.h>
