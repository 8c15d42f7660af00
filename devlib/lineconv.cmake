# Line conversions (scalar reference and SIMD variants) and the frame-buffer geometry table.
target_sources(ryx_devlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/FrameBufferGeometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/LineConversions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/LineConversionsScalar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/LineConversionsSse2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/LineConversionsAvx2.cpp)
ryx_test(lineconv_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/LineConversionsTest.cpp
  LIBS ryx_devlib)
target_include_directories(lineconv_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
