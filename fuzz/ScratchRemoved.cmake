# Runs one replay program with its temporary folder in a folder of this test's own and fails when
# the program leaves anything there: a harness's scratch folder goes with the process.
# -D PROGRAM=<replay program> -D CORPUS=<its corpus> -D TMP=<an empty folder to make>
file(REMOVE_RECURSE "${TMP}")
file(MAKE_DIRECTORY "${TMP}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "TMPDIR=${TMP}" "${PROGRAM}" "${CORPUS}"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed: ${status}")
endif()
file(GLOB left "${TMP}/*")
file(REMOVE_RECURSE "${TMP}")
if(left)
  message(FATAL_ERROR "${PROGRAM} left behind: ${left}")
endif()
