# Test patterns and the video processor. They build on the card and status classes (user-mode layer);
# the reduced HD rasters are scaled with the frame loader's line scaler, which needs the imaging kit.
if(TARGET ryx_user AND TARGET ryx_imaging)
  target_sources(ryx_devlib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src/COrx2TestPattern.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/COrx2VidProc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/TestPatternTable.cpp)
endif()

# The tests run against the in-process board host and the real driver, whose folders come after this one.
function(ryx_patterns_add_tests)
  if(TARGET ryx_user AND TARGET ryx_imaging AND TARGET ryx_boardhost_testing AND TARGET ryx_windriver)
    ryx_test(patterns_test
      SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests/TestPatternTest.cpp
              ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests/VideoProcessorTest.cpp
      LIBS ryx_devlib ryx_boardhost_testing ryx_windriver)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ryx_patterns_add_tests)
