add_library(ryx_user STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/handles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sinks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/board_attach.cpp
)
target_include_directories(ryx_user PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(ryx_user PUBLIC ryx_common ryx_sim)
if(TARGET ryx_registry)
  target_link_libraries(ryx_user PUBLIC ryx_registry)
endif()
