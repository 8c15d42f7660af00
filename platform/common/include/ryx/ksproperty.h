// The kernel-streaming requests (property, event, stream, reset) as both layers see them.
#pragma once

#include "ryx/wintypes.h"

constexpr DWORD IOCTL_KS_PROPERTY = 0x002F0003;
constexpr DWORD IOCTL_KS_ENABLE_EVENT = 0x002F0007;
constexpr DWORD IOCTL_KS_DISABLE_EVENT = 0x002F000B;
constexpr DWORD IOCTL_KS_WRITE_STREAM = 0x002F8013;
constexpr DWORD IOCTL_KS_READ_STREAM = 0x002F4017;
constexpr DWORD IOCTL_KS_RESET_STATE = 0x002F001B;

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

// An event to enable: the set, the event id and flags, as a property names a property.
using KSEVENT = KSIDENTIFIER;
constexpr ULONG KSEVENT_TYPE_ENABLE = 0x00000001;
