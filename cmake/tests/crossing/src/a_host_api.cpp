#include "ryx/kernel/client.h"
