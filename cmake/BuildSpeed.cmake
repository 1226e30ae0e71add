# What keeps a cold build short on a small machine (cmake/README.md):
#
# - Unity builds. Most of a unit's time is the headers it parses and the templates it
#   instantiates (Asio, the record coding, the store, GoogleTest), not its own lines, so every
#   library and test program compiles its sources in batches. Names in anonymous namespaces and
#   `static` functions therefore have to be unique within a library or test program, as if its
#   sources were one file.
# - Compile jobs bounded by memory as well as cores: a batch of the store's tests needs up to
#   2.3 GB, more than one core's share of memory on a large machine.
# - mold as the linker when it is there: the test programs are large and linked often.
# - g++ collecting its garbage less often than its default, which collects while a batch's heap
#   is still small and nearly all live.
option(MORVANE_UNITY "Compile each library's and test program's sources in batches" ON)
set(MORVANE_UNITY_BATCH 16 CACHE STRING "Sources per batch of a unity build")
# Twelve test sources a batch keep a compile near 2 GB; a batch's memory is mostly the headers its
# sources share, so smaller batches save little more memory and cost more time.
set(MORVANE_UNITY_TEST_BATCH 12 CACHE STRING "Sources per batch of a test program's unity build")
# A fifth of a test batch's compile went to the line tables of the test's own code. A failing
# expectation names its file and line without them, and the libraries under test keep theirs; turn
# this on to step through a test in a debugger.
option(MORVANE_TEST_DEBUG_INFO "Line tables for the test programs' own code" OFF)

if(MORVANE_UNITY)
  # Marks the targets to batch; morvane_batch_targets() writes the batches.
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${MORVANE_UNITY_BATCH})
  # g++ takes the sources of a batch for headers and warns when a test's fixture class uses a
  # type of the source's anonymous namespace; each source is still its own file in meaning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

# g++ collects its garbage each time its heap has doubled since the last collection, the first
# time at ggc-min-heapsize, 128 MB by default, while a batch's heap grows to 1–2 GB: a tenth of a
# batch's compile time went to collecting. From a first collection at 1 GB a batch of tests
# compiles in 9–14% less CPU time, a library's in about 5%; one of the largest compiles (a batch
# of the core tests) peaks at 2.32 GiB rather than 2.08, within its job's 3 GB, and the objects
# are the same to the byte.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-heapsize=1048576)
endif()

# One compile job per 3 GB of memory, never more than the cores. The largest compile (a batch of
# store tests) peaks near 2.3 GB, and the rest of a gigabyte is room for a link and the machine
# itself; at one job per 4 GB, a two-core machine of 7 or 8 GB compiled one batch at a time.
cmake_host_system_information(RESULT morvane_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT morvane_cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR morvane_compile_jobs "${morvane_memory_mb} / 3000")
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

# morvane_batch_targets()
# Called once at the end of the top-level CMakeLists.txt, when every target has its sources.
# Each batch-compiled target's sources are compiled in batch files of our own rather than
# CMake's: CMake 3.25 names every source in a batch by its absolute path, so a clone in another
# folder would find none of its batches in the compiler cache. Ours name each source relative to
# the batch file, which lies in the build folder inside the clone. What CMake itself leaves out of
# a batch stays out: a source with flags, definitions or include folders of its own.
# Also writes UnityTargets.txt, one line per batch-compiled target with its sources, for the
# unity-names test.
function(morvane_collect_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    morvane_collect_targets(childTargets ${child})
    list(APPEND targets ${childTargets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The moc output of a Qt class's header is compiled in the batch of the class's own source, right
# after it, rather than all in the target's mocs_compilation.cpp: that one unit parsed every header
# of the application shell again, while a batch has parsed the class's header already and the moc
# output adds well under a second to it. A batch includes "<dir>/moc_<name>.cpp" for a header
# <name>.h beside <name>.cpp, the path relative to one of the target's include folders, where
# AUTOMOC finds the header and writes the output; what no batch includes (a header without a
# source of its name, or one that gained its Q_OBJECT after the last configure) stays in
# mocs_compilation.cpp.
function(morvane_moc_include_roots target out)
  set(roots "")
  get_target_property(automoc ${target} AUTOMOC)
  if(automoc)
    get_target_property(folders ${target} INCLUDE_DIRECTORIES)
    foreach(folder IN LISTS folders)
      if(IS_ABSOLUTE "${folder}" AND NOT folder MATCHES "\\$<")
        list(APPEND roots ${folder})
      endif()
    endforeach()
  endif()
  set(${out} ${roots} PARENT_SCOPE)
endfunction()

function(morvane_moc_include source roots out)
  set(${out} "" PARENT_SCOPE)
  if(NOT roots)
    return()
  endif()
  cmake_path(REPLACE_EXTENSION source LAST_ONLY .h OUTPUT_VARIABLE header)
  if(NOT EXISTS ${header})
    return()
  endif()
  file(STRINGS ${header} macros REGEX "^[ \t]*(Q_OBJECT|Q_GADGET|Q_NAMESPACE)([^A-Za-z0-9_]|$)" LIMIT_COUNT 1)
  if(NOT macros)
    return()
  endif()
  cmake_path(GET header PARENT_PATH folder)
  cmake_path(GET header STEM name)
  foreach(root IN LISTS roots)
    cmake_path(IS_PREFIX root ${folder} NORMALIZE inside)
    if(inside)
      file(RELATIVE_PATH relative ${root} ${folder})
      if(relative STREQUAL "")
        set(${out} "moc_${name}.cpp" PARENT_SCOPE)
      else()
        set(${out} "${relative}/moc_${name}.cpp" PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
endfunction()

function(morvane_batch_target target out)
  get_target_property(sourceDir ${target} SOURCE_DIR)
  get_target_property(binaryDir ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)
  get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
  if(NOT size AND NOT size STREQUAL "0")
    set(size ${MORVANE_UNITY_BATCH})
  endif()
  set(batched "")
  set(hasShared OFF)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${sourceDir} NORMALIZE)
    # A source another target of the folder batched already is header-only by our hand.
    get_source_file_property(shared ${source} TARGET_DIRECTORY ${target} MORVANE_BATCHED)
    set(own "")
    foreach(property IN ITEMS COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                              SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY)
      get_source_file_property(value ${source} TARGET_DIRECTORY ${target} ${property})
      if(value AND NOT (shared AND property STREQUAL "HEADER_FILE_ONLY"))
        set(own ${property})
      endif()
    endforeach()
    if(NOT own)
      list(APPEND batched ${source})
      if(shared)
        set(hasShared ON)
      endif()
    endif()
  endforeach()
  list(LENGTH batched count)
  # A lone source is compiled as itself, unless it is shared and header-only already.
  if(count EQUAL 0 OR (count EQUAL 1 AND NOT hasShared))
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  if(size EQUAL 0)
    set(size ${count})
  endif()
  set(batchDir ${binaryDir}/${target}_batches)
  morvane_moc_include_roots(${target} mocRoots)
  set(batchFiles "")
  set(content "")
  set(inBatch 0)
  set(index 0)
  foreach(source IN LISTS batched)
    file(RELATIVE_PATH relative ${batchDir} ${source})
    string(APPEND content "#include \"${relative}\"\n")
    morvane_moc_include(${source} "${mocRoots}" mocInclude)
    if(mocInclude)
      string(APPEND content "#include \"${mocInclude}\"\n")
    endif()
    math(EXPR inBatch "${inBatch} + 1")
    if(inBatch EQUAL size)
      file(CONFIGURE OUTPUT ${batchDir}/batch_${index}.cpp CONTENT "${content}")
      list(APPEND batchFiles ${batchDir}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(content "")
      set(inBatch 0)
    endif()
  endforeach()
  if(inBatch GREATER 0)
    file(CONFIGURE OUTPUT ${batchDir}/batch_${index}.cpp CONTENT "${content}")
    list(APPEND batchFiles ${batchDir}/batch_${index}.cpp)
  endif()
  # The sources stay in the target, for the tools that read its source list, but only their
  # batches are compiled. A source shared with another target of the folder is batched there too:
  # the property is the folder's.
  set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON MORVANE_BATCHED ON)
  target_sources(${target} PRIVATE ${batchFiles})
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  set(${out} ${batched} PARENT_SCOPE)
endfunction()

function(morvane_batch_targets)
  if(NOT MORVANE_UNITY)
    return()
  endif()
  morvane_collect_targets(targets ${PROJECT_SOURCE_DIR})
  set(lines "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    morvane_batch_target(${target} batched)
    if(batched)
      list(JOIN batched "\t" joined)
      string(APPEND lines "${target}\t${joined}\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/UnityTargets.txt CONTENT "${lines}")
  if(MORVANE_BUILD_TESTS)
    add_test(NAME unity-names
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/check-unity-names.py ${PROJECT_BINARY_DIR}/UnityTargets.txt)
    # The fuzz build is clang's; this keeps it compiling (tools/check-clang-compiles.py). It is
    # the longest test, so it starts first.
    find_program(MORVANE_CLANG_CHECK_COMPILER clang++-16 REQUIRED)
    if(NOT MORVANE_FUZZ)
      add_test(NAME clang-compiles
        COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/check-clang-compiles.py
                ${PROJECT_BINARY_DIR}/compile_commands.json ${MORVANE_CLANG_CHECK_COMPILER})
      set_tests_properties(clang-compiles PROPERTIES COST 1000 TIMEOUT 1800)
    endif()
  endif()
endfunction()

# morvane_link_libraries_first()
# A test program's own code is compiled at -O0, and the inline functions it shares with the
# libraries (the standard strings, containers and algorithms, emitted in every object that uses
# them) are linked from whichever object the linker meets first: a test's, unoptimised, for the
# libraries' calls as well, which made the engine's code run two to three times slower under
# test. So every static library of ours that a test program links is put before the program's
# own objects, whole, and the libraries' copies are the ones kept.
function(morvane_static_closure target out)
  set(found ${${out}})
  foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(entries ${target} ${property})
    if(NOT entries)
      continue()
    endif()
    foreach(entry IN LISTS entries)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" entry "${entry}")
      if(NOT TARGET ${entry} OR entry IN_LIST found)
        continue()
      endif()
      get_target_property(imported ${entry} IMPORTED)
      if(imported)
        continue()
      endif()
      list(APPEND found ${entry})
      morvane_static_closure(${entry} found)
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(morvane_link_libraries_first)
  get_property(programs GLOBAL PROPERTY MORVANE_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    set(closure "")
    morvane_static_closure(${program} closure)
    set(archives "")
    foreach(library IN LISTS closure)
      get_target_property(type ${library} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        string(APPEND archives " \"$<TARGET_FILE:${library}>\"")
      endif()
    endforeach()
    if(archives)
      target_link_options(${program} PRIVATE "SHELL:-Wl,--whole-archive${archives} -Wl,--no-whole-archive")
    endif()
  endforeach()
endfunction()
