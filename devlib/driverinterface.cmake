# Board-control records and the driver interface classes.
# The records are plain C++ in a library of their own, so the driver can link them without the
# user-mode layer.
add_library(ryx_customprops STATIC ${CMAKE_CURRENT_LIST_DIR}/src/RyxCustomProps.cpp)
target_include_directories(ryx_customprops PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(ryx_customprops PRIVATE ryx_common_headers)
target_link_libraries(ryx_devlib PUBLIC ryx_customprops)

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
