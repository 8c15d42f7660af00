# Video streaming through the board host's kernel layer, the driver and the board model.
if(TARGET ryx_windriver)
  ryx_test(streaming_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/streaming_test.cpp
    LIBS ryx_boardhost_testing ryx_windriver)
endif()
