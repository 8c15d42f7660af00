target_sources(ryx_kernel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/dma/adapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/dma/bus_space.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/dma/mdl.cpp
)
ryx_test(kernel_dma_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/dma/adapter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/dma/board_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/dma/mdl_test.cpp
  LIBS ryx_kernel ryx_sim)
