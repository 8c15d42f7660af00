# FPGA configuration files: the one .bit writer (plain C++, so the driver side can link it as well) and the
# library's reader and programmer with its stopwatch and debug output.
add_library(ryx_bitfilewriter STATIC ${CMAKE_CURRENT_LIST_DIR}/src/BitfileWriter.cpp)
target_include_directories(ryx_bitfilewriter PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(ryx_bitfilewriter PRIVATE ryx_common_headers)
target_link_libraries(ryx_devlib PUBLIC ryx_bitfilewriter)

# The programmer derives from the status class, which needs the user-mode layer.
if(TARGET ryx_user)
  target_sources(ryx_devlib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src/COrx2BitfileProgrammer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/CStopwatch.cpp)
endif()

# The tests program designs through the in-process board host and the real driver, whose folders come
# after this one: decide once the whole tree is read.
function(ryx_bitfile_add_tests)
  if(TARGET ryx_user AND TARGET ryx_boardhost AND TARGET ryx_windriver)
    ryx_test(bitfile_test
      SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests/BitfileProgrammerTest.cpp
      LIBS ryx_devlib ryx_boardhost_testing ryx_windriver)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ryx_bitfile_add_tests)
