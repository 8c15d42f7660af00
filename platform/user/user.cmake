add_library(ryx_user STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/handles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sinks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/board_attach.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/process.cpp
)
target_include_directories(ryx_user PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(ryx_user PUBLIC ryx_common ryx_sim ${CMAKE_DL_LIBS})
# Where the build tree's text viewer is, for programs run from the build tree (ryx-textview: window/).
target_compile_definitions(ryx_user PRIVATE RYX_BUILD_TEXT_VIEWER="$<TARGET_FILE:ryx-textview>")
if(TARGET ryx_registry)
  target_link_libraries(ryx_user PUBLIC ryx_registry)
endif()

ryx_test(process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/process_test.cpp
  LIBS ryx_user)
