// The control panel's resources: the seven page dialogs, the three tray menus and the panel's icon, in the
// module that holds the panel (the program, or a test that links it).
#pragma once

#include "ryx/user/resources.h"
#include "ryx/winuser.h"

// Icon of the tray and the About page.
inline constexpr WORD kPanelIcon = 119;
// Resource id of the main window's class icon and menu: the panel has neither.
inline constexpr WORD kMainWindowClassResource = 3;

// Tray menus, chosen by board ID.
inline constexpr WORD kTrayMenu = 112;
inline constexpr WORD kTrayMenuSecondGeneration = 128;
inline constexpr WORD kTrayMenuAnalog = 135;

// Tray menu commands.
inline constexpr UINT kCmdTestPatterns = 40006;
inline constexpr UINT kCmdVideoSettings = 40007;
inline constexpr UINT kCmdWindowsMedia = 40008;
inline constexpr UINT kCmdAbout = 40009;
inline constexpr UINT kCmdExit = 40010;
inline constexpr UINT kCmdVideoProcessing = 40011;
inline constexpr UINT kCmdCapture = 40012;
inline constexpr UINT kCmdOutputControl = 40013;

// The panel's module (its resources are registered for the life of the program).
HINSTANCE PanelModule();
const ryx::user::ResourceTable& PanelResources();
