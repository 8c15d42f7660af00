// RyxLog: shows or sets the streaming driver's debug level on board 0, with one RyxCustomProps request
// (property 1) sent straight to the first device interface of the board's class.
//
//   RyxLog      shows the level        RyxLog n    sets it to the digit n        RyxLog ? (or --help)    help
//
// Exit status, as every program of ours: 0 done, 1 failed (no board reachable, the request failed), 2 bad
// command line.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "devlib/RyxCustomProps.h"
#include "ryx/cli.h"
#include "ryx/wire.h"
#include "ryx/win32.h"

namespace {

constexpr int kExitOk = ryx::cli::kDone;
constexpr int kExitUsage = ryx::cli::kUsage;
constexpr int kExitNoBoard = ryx::cli::kFailed;
constexpr int kExitRequestFailed = ryx::cli::kFailed;

const char kUsage[] =
    "\nUsage: \n\tRyxLog ?\t : displays this help information\n\tRyxLog\t\t : displays the current debug level on "
    "board #0\n\tRyxLog n\t : sets the current debug level to n on board #0\n\n\n";
const char kSyntax[] = "\nInvalid syntax. Run \"RyxLog ?\" for help.\n\n\n";

GUID BoardInterfaceClass() {
  GUID guid;
  guid.Data1 = kRyxCustomPropsSet.data1;
  guid.Data2 = kRyxCustomPropsSet.data2;
  guid.Data3 = kRyxCustomPropsSet.data3;
  std::memcpy(guid.Data4, kRyxCustomPropsSet.data4.data(), sizeof(guid.Data4));
  return guid;
}

// Finds device interface `index` of the class and reads its detail record (the device path). An empty
// *set is filled with the present interfaces of the class; on success the set goes to the caller when
// it asked for it (set not null), else it is destroyed. On failure GetLastError tells why.
bool FindDeviceInterface(HDEVINFO* set, const GUID* class_guid, DWORD index,
                         PSP_DEVICE_INTERFACE_DETAIL_DATA_A* detail) {
  if (*detail) {
    std::free(*detail);
    *detail = nullptr;
  }
  HDEVINFO info = set && *set && *set != INVALID_HANDLE_VALUE ? *set : nullptr;
  const bool own_set = info == nullptr;
  if (own_set) {
    info = SetupDiGetClassDevsA(class_guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (info == INVALID_HANDLE_VALUE) return false;
  }
  auto fail = [&] {
    DWORD error = GetLastError();
    if (own_set) SetupDiDestroyDeviceInfoList(info);
    SetLastError(error);
    return false;
  };

  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof(data);
  if (!SetupDiEnumDeviceInterfaces(info, nullptr, class_guid, index, &data)) return fail();
  DWORD size = 0;
  if (SetupDiGetDeviceInterfaceDetailA(info, &data, nullptr, 0, &size, nullptr) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath)) {
    return fail();
  }
  auto* record = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(std::calloc(1, size));
  if (!record) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return fail();
  }
  // The fixed part of the record as this client's pointer width lays it out (5 in a 32-bit client).
  record->cbSize = ryx::user::DeclaredPointerWidth() == 32 ? 5 : 8;
  if (!SetupDiGetDeviceInterfaceDetailA(info, &data, record, size, nullptr, nullptr)) {
    std::free(record);
    return fail();
  }
  *detail = record;
  if (set) {
    *set = info;
  } else if (own_set) {
    SetupDiDestroyDeviceInfoList(info);
  }
  return true;
}

bool SendDebugLevel(HANDLE device, uint32_t flags, ULONG* level) {
  DebugLevelRequest request;
  request.header.flags = flags;
  uint8_t property[DebugLevelRequest::kPropertySize];
  if (!request.BuildProperty(property)) return false;
  DWORD returned = 0;
  return DeviceIoControl(device, IOCTL_KS_PROPERTY, property, sizeof(property), level, sizeof(*level), &returned,
                         nullptr) != FALSE;
}

bool GetDebugLevel(HANDLE device, ULONG* level) {
  if (!level) return false;
  return SendDebugLevel(device, kPropertyFlagGet, level);
}

bool SetDebugLevel(HANDLE device, ULONG level) { return SendDebugLevel(device, kPropertyFlagSet, &level); }

// A level argument: one digit. Anything that reads as another number is out of range; a second argument is a
// mistake too ("RyxLog 3 4" would otherwise set 3 and drop the 4 unsaid).
enum class Argument { kShow, kHelp, kVersion, kLevel, kOutOfRange, kTooMany, kInvalid };

Argument ParseArgument(int argc, char** argv, ULONG* level) {
  if (argc < 2) return Argument::kShow;
  if (argc > 2) return Argument::kTooMany;
  const char* arg = argv[1];
  if (arg[0] == '?' || std::strcmp(arg, "--help") == 0) return Argument::kHelp;
  if (std::strcmp(arg, "--version") == 0) return Argument::kVersion;
  if (arg[0] >= '0' && arg[0] <= '9' && arg[1] == '\0') {
    *level = static_cast<ULONG>(arg[0] - '0');
    return Argument::kLevel;
  }
  const char* digits = arg + (arg[0] == '-' || arg[0] == '+' ? 1 : 0);
  if (*digits == '\0') return Argument::kInvalid;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return Argument::kInvalid;
  }
  return Argument::kOutOfRange;
}

}  // namespace

int main(int argc, char** argv) {
  ULONG level = 0;
  switch (ParseArgument(argc, argv, &level)) {
    case Argument::kHelp:
      std::fputs(kUsage, stdout);
      return kExitOk;
    case Argument::kVersion:
      std::printf("RyxLog %s\n", ryx::cli::Version());
      return kExitOk;
    case Argument::kInvalid:
      std::fputs(kSyntax, stdout);
      return kExitUsage;
    case Argument::kTooMany:
      std::fputs("\nRyxLog takes one argument at most.\n", stdout);
      std::fputs(kSyntax, stdout);
      return kExitUsage;
    case Argument::kOutOfRange:
      std::printf("\nThe debug level must be a single digit from 0 to 9; \"%s\" is not.\n", argv[1]);
      std::fputs(kSyntax, stdout);
      return kExitUsage;
    case Argument::kShow:
    case Argument::kLevel: break;
  }
  const bool set = argc >= 2;

  const GUID guid = BoardInterfaceClass();
  HDEVINFO info = nullptr;
  PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = nullptr;
  if (!FindDeviceInterface(&info, &guid, 0, &detail)) {
    const DWORD error = GetLastError();
    std::fputs("\nCould not find board #0. Can't go any further!\n", stdout);
    std::fflush(stdout);
    if (error == ERROR_DEV_NOT_EXIST) {
      std::fprintf(stderr, "RyxLog: no board host answers at %s: start boardhost and try again\n",
                   ryx::wire::DefaultSocketPath().c_str());
    } else if (error == ERROR_NO_MORE_ITEMS) {
      std::fprintf(stderr, "RyxLog: the board host at %s has no board\n", ryx::wire::DefaultSocketPath().c_str());
    }
    return kExitNoBoard;
  }

  int code = kExitOk;
  HANDLE device = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    std::fputs("\nFailed to open board #0. Can't go any further!\n", stdout);
    code = kExitNoBoard;
  } else {
    if (!set) {
      ULONG current = 0;
      if (GetDebugLevel(device, &current)) {
        std::printf("\nThe current debug level on board #0 is: %ld\n", static_cast<long>(current));
      } else {
        std::fputs("\nFailed to get the debug level on board #0\n", stdout);
        code = kExitRequestFailed;
      }
    } else if (SetDebugLevel(device, level)) {
      std::printf("\nThe current debug level on board #0 is now: %ld\n", static_cast<long>(level));
    } else {
      std::fputs("\nFailed to set the debug level on board #0\n", stdout);
      code = kExitRequestFailed;
    }
    CloseHandle(device);
  }
  std::free(detail);
  SetupDiDestroyDeviceInfoList(info);
  return code;
}
