#pragma once
#include "ryx/win32.h"
