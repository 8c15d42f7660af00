// The platform functions a plug-in module may import from the program that loads it. Naming them here keeps
// each of them in every host program, whether the program calls it or not; the program exports its symbols
// and the dynamic loader binds the module's references to them when the module is loaded.
#include "ryx/clipboard.h"
#include "ryx/mmio.h"
#include "ryx/win32.h"

namespace {

template <typename F>
constexpr const void* Import(F* function) {
  return reinterpret_cast<const void*>(function);
}

}  // namespace

extern "C" __attribute__((used)) const void* const ryx_plugin_imports[] = {
    // errors, handles and devices
    Import(&GetLastError),
    Import(&SetLastError),
    Import(&CreateFileA),
    Import(&CloseHandle),
    Import(&DeviceIoControl),
    Import(&SetupDiGetClassDevsA),
    Import(&SetupDiEnumDeviceInterfaces),
    Import(&SetupDiGetDeviceInterfaceDetailA),
    Import(&SetupDiDestroyDeviceInfoList),
    // events, waits and time
    Import(&CreateEventA),
    Import(&SetEvent),
    Import(&ResetEvent),
    Import(&WaitForSingleObject),
    Import(&Sleep),
    Import(&QueryPerformanceCounter),
    Import(&QueryPerformanceFrequency),
    Import(&GetTickCount),
    // debugger output, message boxes, system messages
    Import(&OutputDebugStringA),
    Import(&MessageBoxA),
    Import(&FormatMessageA),
    Import(&LocalFree),
    // global memory
    Import(&GlobalAlloc),
    Import(&GlobalLock),
    Import(&GlobalUnlock),
    Import(&GlobalSize),
    Import(&GlobalFree),
    // the board connection and register windows
    Import(&ryx::user::DeclaredPointerWidth),
    Import(&ryx::RegRead32),
    Import(&ryx::RegWrite32),
};
