# AutoCirculate playout and capture of 1080-line frames with audio on the real clock, through the library,
# the board host, the driver and the board model. Run by hand (--seconds=N shortens the minute-long runs).
if(TARGET ryx_boardhost AND TARGET ryx_windriver AND TARGET ryx_devlib AND TARGET ryx_user)
  add_executable(autocirculate_bench ${CMAKE_CURRENT_LIST_DIR}/autocirculate_bench.cpp)
  target_link_libraries(autocirculate_bench PRIVATE benchmark::benchmark ryx_boardhost ryx_windriver ryx_devlib
    ryx_user ryx_sim)
else()
  message(STATUS "autocirculate_bench left out: the board host, driver, library or user layer is missing")
endif()
