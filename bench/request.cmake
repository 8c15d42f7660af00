# Request path costs as ratios: the library's register read against a two-process socket ping-pong of the same
# sizes, and throughput at 32 client processes against 8; and the stress program that runs mixed clients with
# kills and stops against a real-time board host. Run by hand, not by ctest.
if(TARGET ryx_boardhost AND TARGET ryx_windriver AND TARGET ryx_devlib AND TARGET ryx_user)
  add_executable(request_bench ${CMAKE_CURRENT_LIST_DIR}/request_bench.cpp)
  target_link_libraries(request_bench PRIVATE benchmark::benchmark ryx_boardhost ryx_windriver ryx_devlib ryx_user)
endif()
if(TARGET boardhost AND TARGET ryx_devlib AND TARGET ryx_user)
  add_executable(ryx-stress ${CMAKE_CURRENT_LIST_DIR}/stress.cpp)
  target_link_libraries(ryx-stress PRIVATE ryx_devlib ryx_user)
  target_compile_definitions(ryx-stress PRIVATE RYX_BOARDHOST_PROGRAM="$<TARGET_FILE:boardhost>")
  add_dependencies(ryx-stress boardhost)
endif()
