// The whole imaging kit: bitmaps, the any-format decoder, the encoders and the resize filter.
#pragma once

#include "ryx/imaging/anydec.h"
#include "ryx/imaging/dib.h"
#include "ryx/imaging/encoders.h"
#include "ryx/imaging/resize.h"
#include "ryx/imaging/textexception.h"
#include "ryx/imaging/winbmp.h"
