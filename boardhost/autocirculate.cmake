# AutoCirculate through the device access library, the board host, the driver and the board model.
if(TARGET ryx_windriver AND TARGET ryx_devlib)
  ryx_test(autocirculate_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/autocirculate_test.cpp
    LIBS ryx_boardhost_testing ryx_windriver ryx_devlib)
endif()
