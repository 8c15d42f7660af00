// The platform functions a plug-in module may import from the program that loads it. Naming them here keeps
// each of them in every host program, whether the program calls it or not; the program exports its symbols
// and the dynamic loader binds the module's references to them when the module is loaded.
#include "ryx/clipboard.h"
#include "ryx/mmio.h"
#include "ryx/user/resources.h"
#include "ryx/win32.h"
#include "ryx/winuser.h"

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
    // a module's resources
    Import(&ryx::user::RegisterModuleResources),
    Import(&ryx::user::UnregisterModuleResources),
    Import(&ryx::user::ModuleOf),
    Import(&ryx::user::PushButton),
    Import(&ryx::user::DefPushButton),
    Import(&ryx::user::CheckBox),
    Import(&ryx::user::AutoCheckBox),
    Import(&ryx::user::RadioButton),
    Import(&ryx::user::AutoRadioButton),
    Import(&ryx::user::GroupBox),
    Import(&ryx::user::LText),
    Import(&ryx::user::CText),
    Import(&ryx::user::RText),
    Import(&ryx::user::EditText),
    Import(&ryx::user::ComboBox),
    Import(&ryx::user::Icon),
    Import(&ryx::user::Control),
    Import(&LoadStringA),
    Import(&GetModuleHandleA),
    // dialogs and their controls
    Import(&CreateDialogParamA),
    Import(&DialogBoxParamA),
    Import(&EndDialog),
    Import(&DefDlgProcA),
    Import(&IsDialogMessageA),
    Import(&GetDlgItem),
    Import(&GetDlgCtrlID),
    Import(&SendDlgItemMessageA),
    Import(&SetDlgItemTextA),
    Import(&GetDlgItemTextA),
    Import(&CheckDlgButton),
    Import(&IsDlgButtonChecked),
    // windows, messages and focus
    Import(&DestroyWindow),
    Import(&IsWindow),
    Import(&IsWindowVisible),
    Import(&EnableWindow),
    Import(&ShowWindow),
    Import(&UpdateWindow),
    Import(&SetWindowTextA),
    Import(&GetWindowTextA),
    Import(&GetParent),
    Import(&GetDesktopWindow),
    Import(&GetWindowLongPtrA),
    Import(&SetWindowLongPtrA),
    Import(&GetWindowLongA),
    Import(&SetWindowLongA),
    Import(&GetWindowRect),
    Import(&GetClientRect),
    Import(&ClientToScreen),
    Import(&OffsetRect),
    Import(&SetWindowPos),
    Import(&MoveWindow),
    Import(&GetSystemMetrics),
    Import(&SetActiveWindow),
    Import(&GetActiveWindow),
    Import(&SetForegroundWindow),
    Import(&SetFocus),
    Import(&GetFocus),
    Import(&MessageBeep),
    Import(&SendMessageA),
    Import(&PostMessageA),
    Import(&PostQuitMessage),
    Import(&GetMessageA),
    Import(&PeekMessageA),
    Import(&TranslateMessage),
    Import(&DispatchMessageA),
    Import(&DefWindowProcA),
};
