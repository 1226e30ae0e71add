# What keeps a cold build short on a small machine (docs/architecture.md, "Build cost"):
#
# - Unity builds. Most of a unit's time is the headers it parses and the templates it
#   instantiates (Asio, the record coding, the store, GoogleTest), not its own lines, so every
#   library and test program compiles its sources in batches. Names in anonymous namespaces and
#   `static` functions therefore have to be unique within a library or test program, as if its
#   sources were one file.
# - Compile jobs bounded by memory as well as cores: a batch of the store's tests needs about
#   4 GB, more than one core's share of memory on a large machine.
# - mold as the linker when it is there: the test programs are large and linked often.
option(MORVANE_UNITY "Compile each library's and test program's sources in batches" ON)
set(MORVANE_UNITY_BATCH 16 CACHE STRING "Sources per batch of a unity build")
set(MORVANE_UNITY_TEST_BATCH 32 CACHE STRING "Sources per batch of a test program's unity build")

if(MORVANE_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${MORVANE_UNITY_BATCH})
  # g++ takes the sources of a batch for headers and warns when a test's fixture class uses a
  # type of the source's anonymous namespace; each source is still its own file in meaning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

# One compile job per 4 GB of memory, never more than the cores.
cmake_host_system_information(RESULT morvane_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT morvane_cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR morvane_compile_jobs "${morvane_memory_mb} / 4000")
if(morvane_compile_jobs LESS 1)
  set(morvane_compile_jobs 1)
endif()
if(morvane_compile_jobs GREATER morvane_cores)
  set(morvane_compile_jobs ${morvane_cores})
endif()
math(EXPR morvane_link_jobs "${morvane_memory_mb} / 4000")
if(morvane_link_jobs LESS 1)
  set(morvane_link_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS morvane_compile=${morvane_compile_jobs} morvane_link=${morvane_link_jobs})
set(CMAKE_JOB_POOL_COMPILE morvane_compile)
set(CMAKE_JOB_POOL_LINK morvane_link)

find_program(MORVANE_MOLD mold)
if(MORVANE_MOLD AND NOT MORVANE_FUZZ)
  add_link_options(-fuse-ld=mold)
endif()

# morvane_record_unity_targets()
# Called once at the end of the top-level CMakeLists.txt: writes UnityTargets.txt, one line per
# batch-compiled target with its sources, for the unity-names test.
function(morvane_collect_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    morvane_collect_targets(childTargets ${child})
    list(APPEND targets ${childTargets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(morvane_record_unity_targets)
  if(NOT MORVANE_UNITY)
    return()
  endif()
  morvane_collect_targets(targets ${PROJECT_SOURCE_DIR})
  set(lines "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(sourceDir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(line "${target}")
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      get_source_file_property(skip ${sourceDir}/${source} SKIP_UNITY_BUILD_INCLUSION)
      if(skip)
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${sourceDir})
      string(APPEND line "\t${source}")
    endforeach()
    string(APPEND lines "${line}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/UnityTargets.txt CONTENT "${lines}")
  if(MORVANE_BUILD_TESTS)
    add_test(NAME unity-names
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/check-unity-names.py ${PROJECT_BINARY_DIR}/UnityTargets.txt)
  endif()
endfunction()
