# morvane_add_tests(<target> LIBS <libs...> SOURCES <files...>)
# One test program per module; every TEST becomes its own CTest case so that
# failures name the case and the suites run in parallel. Every program's main comes from
# MorvaneTestSupport, which moves it into a loopback-only network namespace first.
function(morvane_add_tests target)
  if(NOT MORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} MorvaneTestSupport)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
