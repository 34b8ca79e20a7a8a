# stravel_component(NAME <lib> SOURCES_DIRS <dirs...> DEPS <targets...> [LONG_TESTS <Suite.Test...>])
# A component is a static library built from every .cpp below its source folders,
# with public headers under include/, and one GoogleTest executable from tests/*.cpp.
# LONG_TESTS names the tests held to STRAVEL_TEST_LONG_HANG_GUARD_SECONDS instead of the
# default limit (the caller says why).
function(stravel_component)
  cmake_parse_arguments(C "" "NAME" "SOURCE_DIRS;DEPS;TEST_DEPS;LONG_TESTS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS C_SOURCE_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/tests/")
  add_library(${C_NAME} STATIC ${sources})
  target_include_directories(${C_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${C_NAME} PUBLIC ${C_DEPS})

  if(STRAVEL_BUILD_TESTS)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(test_sources)
      add_executable(${C_NAME}_tests ${test_sources})
      target_link_libraries(${C_NAME}_tests PRIVATE ${C_NAME} test_support ${C_TEST_DEPS} GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${C_NAME}_tests DISCOVERY_TIMEOUT ${STRAVEL_TEST_DISCOVERY_HANG_GUARD_SECONDS}
                           PROPERTIES TIMEOUT ${STRAVEL_TEST_HANG_GUARD_SECONDS})
      if(C_LONG_TESTS)
        stravel_long_tests(${C_NAME}_tests ${C_LONG_TESTS})
      endif()
    endif()
  endif()
endfunction()

# stravel_long_tests(<executable> <Suite.Test...>)
# Gives discovered tests of <executable> the longer limit. The tests are known only once the
# executable has listed them, so the properties are set by a file ctest reads after the
# discovered tests' own (a name no test has is ignored: the test keeps the default limit).
function(stravel_long_tests executable)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${executable}_long_tests.cmake")
  list(JOIN ARGN " " names)
  file(WRITE "${file}" "set_tests_properties(${names} PROPERTIES TIMEOUT ${STRAVEL_TEST_LONG_HANG_GUARD_SECONDS})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
