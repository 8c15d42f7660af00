if(TARGET ryx_windriver AND TARGET ryx_devlib)
  ryx_test(e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/start_probe.cpp
    LIBS ryx_boardhost_testing ryx_windriver ryx_devlib)
endif()
if(TARGET boardhost AND TARGET ryx_devlib)
  ryx_test(boardhost_program_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/program_test.cpp
    LIBS ryx_devlib ryx_user)
  if(TARGET boardhost_program_test)
    target_compile_definitions(boardhost_program_test PRIVATE RYX_BOARDHOST_PROGRAM="$<TARGET_FILE:boardhost>")
    add_dependencies(boardhost_program_test boardhost)
  endif()
endif()
if(TARGET ryx_windriver)
  ryx_test(shipped_bitfiles_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/shipped_bitfiles_test.cpp
    LIBS ryx_boardhost ryx_windriver ryx_bitfilewriter)
endif()
