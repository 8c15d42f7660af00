# The card and status classes. They build on the driver interface, which needs the user-mode layer.
if(TARGET ryx_user)
  target_sources(ryx_devlib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src/COrx2Card.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/COrx2Status.cpp)
endif()

# The tests run against the in-process board host and the real driver, whose folders come after this one:
# decide once the whole tree is read.
function(ryx_card_add_tests)
  if(TARGET ryx_user AND TARGET ryx_boardhost AND TARGET ryx_windriver)
    ryx_test(card_test
      SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests/CardTest.cpp ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests/StatusTest.cpp
      LIBS ryx_devlib ryx_boardhost_testing ryx_windriver)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ryx_card_add_tests)
