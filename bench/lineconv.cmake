# Whole-frame line conversions against memcpy and FFmpeg (v210 codec plus libswscale). Run by hand, not by ctest.
find_package(PkgConfig REQUIRED)
pkg_check_modules(RYX_LINECONV_FFMPEG REQUIRED IMPORTED_TARGET libavcodec libswscale libavutil)
add_executable(lineconv_bench ${CMAKE_CURRENT_LIST_DIR}/lineconv_bench.cpp)
target_include_directories(lineconv_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../devlib/src)
target_link_libraries(lineconv_bench PRIVATE benchmark::benchmark ryx_devlib PkgConfig::RYX_LINECONV_FFMPEG)
