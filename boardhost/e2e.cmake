if(TARGET ryx_windriver AND TARGET ryx_devlib)
  ryx_test(e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/e2e_test.cpp
    LIBS ryx_boardhost_testing ryx_windriver ryx_devlib)
endif()
