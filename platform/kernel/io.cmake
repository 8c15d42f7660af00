target_sources(ryx_kernel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/io/bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/hal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/ks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/ks_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/ks_event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/ks_pin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/ks_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/registry.cpp
)
target_link_libraries(ryx_kernel PUBLIC ryx_registry)
ryx_test(kernel_io_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/io/client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/io/ks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/io/pci_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/io/registry_test.cpp
  LIBS ryx_kernel)
