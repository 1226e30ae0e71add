# Run after a test program links: writes OUT, the CTest cases of PROGRAM, one per suite.
# -D PROGRAM=<path> -D WORKDIR=<dir> -D OUT=<file> -D TIMEOUT=<seconds>
# [-D LONG_SUITES=<suite>=<seconds>;...]: suites given a longer time than TIMEOUT.
# [-D GUEST_MACHINE_SUITES=<suite>;...]: suites that share one lock, so they never run at once.
# [-D SERIAL_SUITES=<suite>;...]: suites that run with nothing else running.
execute_process(
  COMMAND ${PROGRAM} --gtest_list_tests
  WORKING_DIRECTORY ${WORKDIR}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${errors}")
endif()

# A suite's line is its name and a dot at the line's start, a typed suite's followed by
# "  # TypeParam = ..."; the cases below it are indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    # A disabled suite is listed but never run by a filter; CTest would report it passed.
    if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
      continue()
    endif()
    set(timeout ${TIMEOUT})
    foreach(long IN LISTS LONG_SUITES)
      if(long MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
        set(timeout ${CMAKE_MATCH_2})
      endif()
    endforeach()
    set(lock "")
    foreach(locked IN LISTS GUEST_MACHINE_SUITES)
      if(locked STREQUAL suite)
        set(lock " RESOURCE_LOCK guest-machine")
      endif()
    endforeach()
    foreach(serial IN LISTS SERIAL_SUITES)
      if(serial STREQUAL suite)
        set(lock " RUN_SERIAL TRUE")
      endif()
    endforeach()
    string(APPEND content
      "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
      "TIMEOUT ${timeout} SKIP_RETURN_CODE 77${lock})\n")
  endif()
endforeach()
if(content STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no test suites")
endif()
# Written whole or not at all, so CTest never reads half a list.
file(WRITE ${OUT}.part "${content}")
file(RENAME ${OUT}.part ${OUT})
