#include <vector>

#include "devlib/Registers.h"
#include "nt/kernel.h"
#include "ryx/ntstatus.h"
