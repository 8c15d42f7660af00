# The in-process board host that tests of every layer build on.
add_library(ryx_boardhost_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/testing/test_host.cpp)
target_include_directories(ryx_boardhost_testing PUBLIC ${CMAKE_CURRENT_LIST_DIR}/testing/include)
target_link_libraries(ryx_boardhost_testing PUBLIC ryx_boardhost ryx_user)
