// The kernel-streaming property request as both layers see it.
#pragma once

#include "ryx/wintypes.h"

constexpr DWORD IOCTL_KS_PROPERTY = 0x002F0003;

constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;

struct KSIDENTIFIER {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
using PKSIDENTIFIER = KSIDENTIFIER*;
static_assert(sizeof(KSPROPERTY) == 24);
