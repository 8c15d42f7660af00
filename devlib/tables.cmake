# Register, board and video-format tables.
target_sources(ryx_devlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/BoardTables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/VideoFormats.cpp)
ryx_test(tables_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/BoardTablesTest.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/VideoFormatsTest.cpp
  LIBS ryx_devlib)
