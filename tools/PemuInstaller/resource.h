// The installer's resource ids.
#pragma once

#include "ryx/winuser.h"

namespace pemu {

constexpr int IDR_MENU = 101;
constexpr int IDB_BACKGROUND = 104;
constexpr int IDD_INSTALLER = 106;

constexpr int IDC_INSTALL_PEMUSD = 1001;
constexpr int IDC_HELP_README = 1005;
constexpr int IDC_INSTALL_SDK = 1006;
constexpr int IDC_INSTALL_TOOLS = 1007;
constexpr int IDC_INSTALL_DIRECTX = 1008;
constexpr int IDC_INSTALL_PEMUHD = 1009;
constexpr int IDC_RELEASE_NOTES = 1010;
constexpr int IDC_ABOUT_DRIVER = 1011;
constexpr int IDC_INSTALL_PEMU2 = 1012;

constexpr int ID_FILE_EXIT = 40001;
constexpr int ID_VIEW_100 = 40002;
constexpr int ID_VIEW_75 = 40003;
constexpr int ID_VIEW_50 = 40004;
constexpr int ID_VIEW_25 = 40005;

// The background picture's size.
constexpr int kBackgroundWidth = 640;
constexpr int kBackgroundHeight = 645;

// The module that carries these resources (the program).
HINSTANCE InstallerModule();

}  // namespace pemu
