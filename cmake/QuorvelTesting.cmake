# quorvel_add_test(NAME name LABEL label SOURCES ... LIBRARIES ... [PROPERTIES ...])
# Builds one GoogleTest program and registers each of its tests with ctest under the module's label; PROPERTIES
# are further ctest properties of every test (a fixture the tests need, say).
include(CTest)
include(GoogleTest)

function(quorvel_add_test)
  cmake_parse_arguments(ARG "" "NAME;LABEL" "SOURCES;LIBRARIES;PROPERTIES" ${ARGN})
  if(NOT QUORVEL_BUILD_TESTS OR QUORVEL_FUZZ)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${ARG_NAME}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 120 ${ARG_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()
