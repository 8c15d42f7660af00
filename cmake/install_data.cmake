# At install time (and in the install test, in script mode): the board host's systemd user unit and the control
# panel's desktop entry, written for the prefix given then, and the panel's autostart entry where desktops look.
#   in: CMAKE_INSTALL_PREFIX, RYX_SOURCE_DIR, RYX_STAGE_DIR (a folder of the build for the written files),
#       RYX_BINDIR and RYX_DATADIR (relative to the prefix), RYX_AUTOSTART_DIR (a folder, "auto" or empty),
#       and $DESTDIR, which file(INSTALL) puts in front of every destination itself.
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
set(bindir "${prefix}/${RYX_BINDIR}")
foreach(pair IN ITEMS "ryx-boardhost.service.in:${RYX_DATADIR}/systemd/user"
                      "ryx-control-panel.desktop.in:${RYX_DATADIR}/applications")
  string(REPLACE ":" ";" parts "${pair}")
  list(GET parts 0 template)
  list(GET parts 1 folder)
  string(REGEX REPLACE "[.]in$" "" name "${template}")
  file(READ "${RYX_SOURCE_DIR}/data/${template}" text)
  string(CONFIGURE "${text}" text @ONLY)
  file(WRITE "${RYX_STAGE_DIR}/${name}" "${text}")
  file(INSTALL "${RYX_STAGE_DIR}/${name}" DESTINATION "${prefix}/${folder}")
endforeach()

# The autostart entry: in the user's own folder for a prefix in the home folder; in the system's
# (/etc/xdg/autostart, outside the prefix, as XDG_CONFIG_DIRS has it) for /usr and /usr/local; inside the prefix
# for one of its own (/opt/ryx, a staging folder), which a packager links from there.
set(autostart "${RYX_AUTOSTART_DIR}")
if(autostart STREQUAL "auto")
  string(FIND "${prefix}/" "$ENV{HOME}/" in_home)
  if(NOT "$ENV{HOME}" STREQUAL "" AND NOT "$ENV{HOME}" STREQUAL "/" AND in_home EQUAL 0)
    set(autostart "$ENV{HOME}/.config/autostart")
    if(NOT "$ENV{XDG_CONFIG_HOME}" STREQUAL "")
      set(autostart "$ENV{XDG_CONFIG_HOME}/autostart")
    endif()
  elseif(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
    set(autostart /etc/xdg/autostart)
  else()
    set(autostart "${prefix}/etc/xdg/autostart")
  endif()
endif()
if(NOT autostart STREQUAL "")
  file(INSTALL "${RYX_STAGE_DIR}/ryx-control-panel.desktop" DESTINATION "${autostart}")
endif()
