# What `cmake --install` puts under the prefix (--prefix ~/.local puts the programs on a user's PATH):
#   bin/                          the programs (the panel and the installer menu as links to their folders)
#   lib/ryx/panel/                the control panel with what it takes from its own folder (ryx-regsvr, inftee.ax,
#                                 ryx-clipboard-owner)
#   lib/ryx/medium/               the installer menu on the test installation medium it finds beside itself
#   lib/ryx/plugins/              the image editor's modules and the frame-buffer plug-in
#   share/ryx/examples/           the README's example files
#   share/systemd/user/           the board host as a systemd user service
#   share/applications/           the control panel's desktop entry, and the same entry in RYX_AUTOSTART_DIR
#                                 (/etc/xdg/autostart for /usr and /usr/local, under DESTDIR as everything else)
# The board host writes the driver's bit files into its data folder itself when they are missing.
include(GNUInstallDirs)

install(TARGETS boardhost ryx-demo ryx-capture ryx-play ryx-imagehost ryx-fbhost RyxLog ClipText ryx-textview ryx-reg
        ryx-stress ryx-clipboard-owner
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(RYX_PANEL_DIR ${CMAKE_INSTALL_LIBDIR}/ryx/panel)
# The clipboard's owner program goes beside every program that puts something on the desktop's clipboard.
install(TARGETS PemuControlPanel ryx-regsvr ryx-clipboard-owner RUNTIME DESTINATION ${RYX_PANEL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/panel/regsvr/inftee.ax DESTINATION ${RYX_PANEL_DIR})

set(RYX_MEDIUM_DIR ${CMAKE_INSTALL_LIBDIR}/ryx/medium)
install(TARGETS PemuInstaller RUNTIME DESTINATION ${RYX_MEDIUM_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/PemuInstaller/tests/medium/ DESTINATION ${RYX_MEDIUM_DIR}
        USE_SOURCE_PERMISSIONS)

# The programs that find their files in their own folders are reached through links.
foreach(link IN ITEMS "PemuControlPanel:${RYX_PANEL_DIR}" "PemuInstaller:${RYX_MEDIUM_DIR}")
  string(REPLACE ":" ";" parts "${link}")
  list(GET parts 0 name)
  list(GET parts 1 folder)
  install(CODE "
    set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${bin}\")
    file(CREATE_LINK \"../${folder}/${name}\" \"\${bin}/${name}\" SYMBOLIC)
    message(STATUS \"Installing: \${bin}/${name} -> ../${folder}/${name}\")")
endforeach()

install(FILES $<TARGET_FILE:PemuHDImport> $<TARGET_FILE:RavuHDExport>
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/ryx/plugins/imageeditor)
install(FILES $<TARGET_FILE:DaduPlugin> DESTINATION ${CMAKE_INSTALL_LIBDIR}/ryx/plugins/framebuffer)

install(FILES ${PROJECT_SOURCE_DIR}/data/logo.png DESTINATION ${CMAKE_INSTALL_DATADIR}/ryx/examples)

# The service and the desktop entry name the programs by their installed paths, so they are written at install
# time, for the prefix given then (cmake --install --prefix DIR); cmake/install_data.cmake says where each goes.
set(RYX_AUTOSTART_DIR "auto" CACHE STRING
    "Where the control panel's autostart entry goes: a folder, \"auto\" (the user's own for a prefix in the home
    folder, the system's /etc/xdg/autostart for /usr and /usr/local, else PREFIX/etc/xdg/autostart) or empty (none)")
install(CODE "
  set(RYX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(RYX_STAGE_DIR \"${PROJECT_BINARY_DIR}/install-data\")
  set(RYX_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(RYX_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(RYX_AUTOSTART_DIR \"${RYX_AUTOSTART_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_data.cmake\")")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
