# Where cmake --install puts the board host's user unit and the control panel's desktop and autostart entries,
# for the prefixes users and packagers give, with and without DESTDIR (cmake -P, WORK a scratch folder).
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
set(RYX_STAGE_DIR "${WORK}/stage")
set(RYX_BINDIR bin)
set(RYX_DATADIR share)
set(ENV{XDG_CONFIG_HOME} "")
# scripts/deps --test installs it (desktop-file-utils).
find_program(desktop_file_validate desktop-file-validate REQUIRED)

function(expect path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "no ${path}")
  endif()
endfunction()
function(expect_text path text)
  expect("${path}")
  file(READ "${path}" content)
  string(FIND "${content}" "${text}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${path} does not say ${text}:\n${content}")
  endif()
endfunction()

# case: prefix, DESTDIR, RYX_AUTOSTART_DIR, where the autostart entry lands (empty: nowhere)
set(home "${WORK}/home/user")
set(cases
    "/usr|${WORK}/deb|auto|${WORK}/deb/etc/xdg/autostart"
    "/usr/|${WORK}/slash|auto|${WORK}/slash/etc/xdg/autostart"
    "/usr/local|${WORK}/local|auto|${WORK}/local/etc/xdg/autostart"
    "/opt/ryx|${WORK}/opt|auto|${WORK}/opt/opt/ryx/etc/xdg/autostart"
    "${home}/.local||auto|${home}/.config/autostart"
    "/usr|${WORK}/none||")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 CMAKE_INSTALL_PREFIX)
  list(GET fields 1 destdir)
  list(GET fields 2 RYX_AUTOSTART_DIR)
  list(GET fields 3 lands)
  set(ENV{DESTDIR} "${destdir}")
  set(ENV{HOME} "${home}")
  include("${RYX_SOURCE_DIR}/cmake/install_data.cmake")
  string(REGEX REPLACE "(.)/+$" "\\1" p "${CMAKE_INSTALL_PREFIX}")
  expect_text("${destdir}${p}/share/systemd/user/ryx-boardhost.service" "ExecStart=${p}/bin/boardhost\n")
  expect_text("${destdir}${p}/share/systemd/user/ryx-boardhost.service" "Type=notify\n")
  expect_text("${destdir}${p}/share/applications/ryx-control-panel.desktop" "Exec=${p}/bin/PemuControlPanel\n")
  # The desktop's own checker finds nothing to say, not even a hint (which it gives with exit code 0).
  execute_process(COMMAND "${desktop_file_validate}" "${destdir}${p}/share/applications/ryx-control-panel.desktop"
                  RESULT_VARIABLE code OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT code EQUAL 0 OR NOT said STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate on the desktop entry (exit code ${code}):\n${said}")
  endif()
  if(lands STREQUAL "")
    file(GLOB_RECURSE stray "${destdir}/*autostart*")
    if(stray)
      message(FATAL_ERROR "an autostart entry though none was asked for: ${stray}")
    endif()
  else()
    expect("${lands}/ryx-control-panel.desktop")
  endif()
  # Nothing lands outside DESTDIR's tree (and none in it twice).
  if(NOT destdir STREQUAL "" AND EXISTS "${destdir}${destdir}")
    message(FATAL_ERROR "DESTDIR given twice: ${destdir}${destdir}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
