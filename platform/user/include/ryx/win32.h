// The Windows user-mode calls the system's programs make, on this platform: device enumeration and access
// through the board host, events, waits and time on the shared clock, debugger output and message boxes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ryx/ksproperty.h"
#include "ryx/ntstatus.h"
#include "ryx/wintypes.h"

// ---- errors
DWORD GetLastError();
void SetLastError(DWORD error);

// ---- handles and files
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPOVERLAPPED = OVERLAPPED*;

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags, HANDLE template_file);
BOOL CloseHandle(HANDLE handle);
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED overlapped);

// ---- SetupAPI
using HDEVINFO = void*;
struct HWND__;
using HWND = HWND__*;
constexpr DWORD DIGCF_DEFAULT = 0x1;
constexpr DWORD DIGCF_PRESENT = 0x2;
constexpr DWORD DIGCF_ALLCLASSES = 0x4;
constexpr DWORD DIGCF_PROFILE = 0x8;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  CHAR DevicePath[1];
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;

HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, LPCSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devinfo, const GUID* class_guid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detail_size,
                                      LPDWORD required_size, PSP_DEVINFO_DATA devinfo);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

// ---- events and waits
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

void Sleep(DWORD milliseconds);
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
DWORD GetTickCount();

// ---- debugger output, message boxes, messages
void OutputDebugStringA(LPCSTR text);

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr WORD LANG_NEUTRAL = 0;
constexpr WORD SUBLANG_DEFAULT = 1;
constexpr DWORD MAKELANGID(WORD p, WORD s) { return static_cast<DWORD>((s << 10) | p); }
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language, LPSTR buffer, DWORD size,
                     void* arguments);
void* LocalFree(void* mem);

// ---- this platform's controls, for programs and tests
namespace ryx::user {

// Where the board host listens (default: wire::DefaultSocketPath()). Takes effect at the next connection.
void SetBoardHostSocket(const std::string& path);
// The pointer width this process declares to the board host (64, or 32 to send the 32-bit records).
void DeclarePointerWidth(int bits);
int DeclaredPointerWidth();
// Drops the connection to the board host (handles opened through it become invalid).
void Disconnect();
// Gives an existing event a chosen handle value (tests of handle sign extension); returns the new handle.
HANDLE RenumberHandle(HANDLE handle, uint64_t value);

// Debugger output and message boxes go to sinks tests can read and script.
struct MessageBoxRecord {
  std::string caption;
  std::string text;
  UINT type;
};
void CaptureDebugOutput(bool on);
std::vector<std::string> TakeDebugOutput();
void CaptureMessageBoxes(bool on);
std::vector<MessageBoxRecord> TakeMessageBoxes();
void QueueMessageBoxAnswer(int answer);

// The same script answers the other questions a program puts to its user: file dialogs and popup menus.
// While CaptureMessageBoxes(true) is on, each is recorded and answered from the queue of its kind, or with
// its default (IDOK, or IDYES for yes/no boxes; a cancelled file dialog; a dismissed menu). An answer queued
// while capture is off answers the next question of its kind all the same. Without a script the window layer
// shows a real dialog when there is a display to show it on, and otherwise gives the default.
struct FileDialogRecord {
  bool save;
  std::string title;
  std::string filter;  // the pairs of OPENFILENAMEA's filter, "|"-separated
  std::string initial;
  std::string default_ext;
  DWORD flags;
};
void QueueFileDialogAnswer(const std::string& path);
void QueueFileDialogCancel();
std::vector<FileDialogRecord> TakeFileDialogs();

struct MenuItemRecord {
  std::string text;  // empty for a separator
  UINT id;
  UINT flags;
};
struct MenuRecord {
  std::vector<MenuItemRecord> items;
  UINT flags;
  int x, y;
};
void QueueMenuAnswer(UINT command);  // 0: the user dismisses the menu
std::vector<MenuRecord> TakeMenus();

// For the window layer: shows a real message box (nullopt when it cannot), and asks the script for the
// answer to a file dialog (outer nullopt: not scripted; inner nullopt: cancelled) or a menu.
using MessageBoxPresenter =
    std::function<std::optional<int>(HWND owner, const std::string& text, const std::string& caption, UINT type)>;
void SetMessageBoxPresenter(MessageBoxPresenter presenter);
std::optional<std::optional<std::string>> ScriptFileDialog(const FileDialogRecord& record);
std::optional<UINT> ScriptMenu(const MenuRecord& record);

}  // namespace ryx::user
