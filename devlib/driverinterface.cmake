# Board-control records and the driver interface classes.
# What the driver and the library share (the property set's records, register names, the board models, the
# fixed bytes of a bit file) is plain C++ in a library of its own, so the driver links it without the user-mode layer.
add_library(ryx_boarddefs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/RyxCustomProps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/include/devlib/BitfileFormat.h
  ${CMAKE_CURRENT_LIST_DIR}/include/devlib/BoardModels.h
  ${CMAKE_CURRENT_LIST_DIR}/include/devlib/RyxCustomProps.h
  ${CMAKE_CURRENT_LIST_DIR}/include/devlib/Registers.h)
target_include_directories(ryx_boarddefs PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(ryx_boarddefs PRIVATE ryx_common_headers)
target_link_libraries(ryx_devlib PUBLIC ryx_boarddefs)

set(RYX_DRIVERINTERFACE_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests/RyxCustomPropsTest.cpp)
set(RYX_DRIVERINTERFACE_TEST_LIBS ryx_devlib)
if(TARGET ryx_user)
  target_sources(ryx_devlib PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/COrx2WinDriverInterface.cpp)
  target_link_libraries(ryx_devlib PUBLIC ryx_user)
  list(APPEND RYX_DRIVERINTERFACE_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests/WinDriverInterfaceTest.cpp)
endif()
ryx_test(driverinterface_test SOURCES ${RYX_DRIVERINTERFACE_TESTS} LIBS ${RYX_DRIVERINTERFACE_TEST_LIBS})
# Tests against a running board host need the in-process host and the driver, whose folders come after
# this one: decide once the whole tree is read.
function(ryx_driverinterface_add_host_tests)
  if(TARGET driverinterface_test AND TARGET ryx_user AND TARGET ryx_boardhost AND TARGET ryx_windriver)
    target_link_libraries(driverinterface_test PRIVATE ryx_boardhost ryx_windriver)
    target_compile_definitions(driverinterface_test PRIVATE RYX_HAVE_BOARDHOST=1)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ryx_driverinterface_add_host_tests)
