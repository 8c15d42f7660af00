# The frame grabber, the frame loader and its line scalers. They save and load pictures through the imaging
# kit, and the grabber puts pictures on the clipboard where the platform has one.
if(TARGET ryx_user AND TARGET ryx_imaging)
  target_sources(ryx_devlib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src/COrx2FrameGrabber.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/COrx2FrameLoader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/FrameGrabberClipboard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/FrameScalers.cpp)
  target_link_libraries(ryx_devlib PUBLIC ryx_imaging)
  if(TARGET ryx_clipboard)
    target_link_libraries(ryx_devlib PUBLIC ryx_clipboard)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/FrameGrabberClipboard.cpp
      PROPERTIES COMPILE_DEFINITIONS RYX_HAVE_CLIPBOARD=1)
  endif()
endif()

# The tests run against the in-process board host and the real driver, whose folders come after this one.
function(ryx_frames_add_tests)
  if(TARGET ryx_devlib AND TARGET ryx_imaging AND TARGET ryx_boardhost AND TARGET ryx_windriver)
    ryx_test(frames_test
      SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests/FrameGrabberTest.cpp
              ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests/FrameLoaderTest.cpp
              ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests/PatternGrabTest.cpp
      LIBS ryx_devlib ryx_boardhost_testing ryx_windriver)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ryx_frames_add_tests)
