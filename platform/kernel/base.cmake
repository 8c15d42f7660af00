# Kernel base services: IRQL, spin locks, DPCs, timers, dispatcher objects, work items, system threads,
# pool, strings, kernel file calls, debug output.
target_sources(ryx_kernel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/base/debug.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base/dpc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base/format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base/irql.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base/object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base/pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base/rtl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base/thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base/time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base/timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base/workitem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/base/zwfile.cpp
)

ryx_test(kernel_base_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/base/sync_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/base/pool_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/base/rtl_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/base/zwfile_test.cpp
  LIBS ryx_kernel)
