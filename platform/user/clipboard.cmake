# The clipboard and global memory, shared by every process of the user. SetLastError comes from ryx_user,
# which links this library in turn (a cycle CMake allows between static libraries).
add_library(ryx_clipboard STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/clipboard/clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/clipboard/formats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/clipboard/global_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/clipboard/store.cpp
)
target_include_directories(ryx_clipboard PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(ryx_clipboard PUBLIC ryx_common INTERFACE ryx_user)

ryx_test(clipboard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/clipboard_test.cpp
  LIBS ryx_clipboard ryx_user)
if(TARGET clipboard_test)
  target_include_directories(clipboard_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/clipboard)
endif()
