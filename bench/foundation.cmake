# Foundation costs as ratios: a register request through the board host against a local call on the model,
# and a DMA chain into client memory against memcpy. Run by hand, not by ctest.
# The source is compiled twice: its DMA half needs the kernel layer's headers, which cannot share a unit with
# the user-mode ones of the request half.
if(TARGET ryx_boardhost AND TARGET ryx_kernel AND TARGET ryx_sim AND TARGET ryx_user AND TARGET ryx_devlib
   AND TARGET ryx_windriver)
  add_library(foundation_bench_dma OBJECT ${CMAKE_CURRENT_LIST_DIR}/foundation_bench.cpp)
  target_compile_definitions(foundation_bench_dma PRIVATE RYX_FOUNDATION_DMA_SIDE=1)
  target_link_libraries(foundation_bench_dma PRIVATE benchmark::benchmark ryx_kernel ryx_sim)

  add_executable(foundation_bench
    ${CMAKE_CURRENT_LIST_DIR}/foundation_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../boardhost/tests/test_driver.cpp
    $<TARGET_OBJECTS:foundation_bench_dma>)
  target_include_directories(foundation_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../boardhost/tests)
  target_link_libraries(foundation_bench PRIVATE
    benchmark::benchmark ryx_boardhost ryx_windriver ryx_devlib ryx_user ryx_kernel ryx_sim)
else()
  message(STATUS "foundation_bench left out: the board host, driver, library or platform layers are missing")
endif()
