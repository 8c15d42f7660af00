// The video processor class; see COrx2VidProc.h.
#pragma once

#include "devlib/COrx2VidProc.h"
