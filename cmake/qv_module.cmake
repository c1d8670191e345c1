include(GoogleTest)

# qv_module(NAME <name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# Builds the static library qv_<name> (namespace qv::<name>) and, when tests are on,
# one GoogleTest binary qv_<name>_test registered with CTest.
function(qv_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib qv_${M_NAME})
  add_library(${lib} STATIC ${M_SOURCES})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${lib} PUBLIC ${M_DEPS})
  if(QV_TESTS AND M_TESTS)
    add_executable(${lib}_test ${M_TESTS})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${M_TEST_DEPS} qv_testing GTest::gtest GTest::gmock
                          GTest::gtest_main)
    gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
