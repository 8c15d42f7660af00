ryx_test(boardhost_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/host_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/test_driver.cpp
  LIBS ryx_boardhost_testing)
