# Audio through the board host's kernel layer, the driver and the board model.
if(TARGET ryx_windriver)
  ryx_test(audio_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/audio_test.cpp
    LIBS ryx_boardhost_testing ryx_windriver)
endif()
