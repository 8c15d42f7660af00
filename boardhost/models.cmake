# The board models as the board model, the library and the driver each know them.
if(TARGET ryx_windriver AND TARGET ryx_devlib)
  ryx_test(board_models_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/board_models_test.cpp
    LIBS ryx_sim ryx_devlib ryx_windriver)
endif()
