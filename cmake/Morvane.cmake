# morvane_add_tests(<target> LIBS <libs...> SOURCES <files...>)
# One test program per module; every TEST becomes its own CTest case so that
# failures name the case and the suites run in parallel.
function(morvane_add_tests target)
  if(NOT MORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# The sources are formatted with clang-format-16; `tools/dev format` fixes what this names.
if(MORVANE_BUILD_TESTS)
  add_test(NAME format-check COMMAND ${PROJECT_SOURCE_DIR}/tools/check-format.sh)
endif()
