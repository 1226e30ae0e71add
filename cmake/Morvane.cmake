# morvane_add_tests(<target> LIBS <libs...> SOURCES <files...>)
# One test program per module; each of its suites becomes a CTest case, so that the suites run in
# parallel (morvane_discover_suites says why not each TEST). Every program's main comes from
# MorvaneTestSupport, which moves it into a loopback-only network namespace first.
function(morvane_add_tests target)
  if(NOT MORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} MorvaneTestSupport)
  # A test's own code is compiled without optimisation, a quarter cheaper than -O1 for a batch of
  # tests; what the tests exercise, the libraries, keeps the build's level, and their own copies of
  # the inline functions they share with the tests (morvane_link_libraries_first). Test programs take
  # larger batches: their sources are many and alike, and each batch repeats the headers.
  target_compile_options(${target} PRIVATE -O0)
  if(NOT MORVANE_TEST_DEBUG_INFO)
    target_compile_options(${target} PRIVATE -g0)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${MORVANE_UNITY_TEST_BATCH})
  morvane_discover_suites(${target})
  set_property(GLOBAL APPEND PROPERTY MORVANE_TEST_PROGRAMS ${target})
endfunction()

# morvane_qt_test_without_folders()
# Qt's test library defines this build's and this source's folders in every source that links it,
# for QFINDTESTDATA, which nothing here uses. A compile whose command line names the clone's folder
# is never served from the compiler cache to a clone in another folder: the application's test
# batches, a long part of the build, were compiled again by every fresh clone. Called in each folder
# that finds Qt6::Test, as its imported targets belong to that folder.
macro(morvane_qt_test_without_folders)
  set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS QT_TESTLIB_LIB)
endmacro()

# morvane_area_target(<out-var> <Area>)
# The library of one MorvaneCore area: Backends/ClaudeCode → MorvaneCore_Backends_ClaudeCode.
function(morvane_area_target out area)
  string(REPLACE "/" "_" name "${area}")
  set(${out} MorvaneCore_${name} PARENT_SCOPE)
endfunction()

# morvane_add_area(<Area> [DEPENDS <areas...>])
# One static library per area of MorvaneCore, declared in the area's own folder
# (MorvaneCore/src/<Area>/CMakeLists.txt). Its sources are that folder's .cpp files (a folder
# below it, such as Backends/ClaudeCode, is an area of its own); its public headers are those of
# include/MorvaneCore/<Area>/. DEPENDS names every area whose headers it includes, and only
# those: the area links them, and the area-graph test fails on an include of any other area.
function(morvane_add_area area)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(RELATIVE_PATH folder ${MORVANE_CORE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT folder STREQUAL area)
    message(FATAL_ERROR "The area ${area} is declared in src/${folder}; an area is declared in its own folder.")
  endif()
  morvane_area_target(target ${area})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # An area whose first sources are still to come (its headers are written first, so that the
  # areas around it can be written against them) builds as an empty library.
  if(NOT sources)
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/EmptyArea.cpp)
    file(CONFIGURE OUTPUT ${sources} CONTENT "// No sources yet.\n")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${MORVANE_CORE_DIR}/include)
  target_link_libraries(${target}
    PUBLIC MorvaneProtocol Threads::Threads
    PRIVATE PkgConfig::SQLITE3 PkgConfig::ICU Boost::json fmt::fmt)
  # The top level turns this warning off for the test programs, whose expectations list only
  # the fields they check; in the engine a field left out is more often a field forgotten.
  target_compile_options(${target} PRIVATE -Wmissing-field-initializers)
  foreach(dependency IN LISTS ARG_DEPENDS)
    morvane_area_target(dependencyTarget ${dependency})
    target_link_libraries(${target} PUBLIC ${dependencyTarget})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY MORVANE_CORE_AREAS ${area})
  set_property(GLOBAL PROPERTY MORVANE_CORE_DEPENDS_${target} "${ARG_DEPENDS}")
endfunction()

# morvane_app_folder(<Folder> [DEPENDS <folders...>])
# One folder of MorvaneApp/src, declared in MorvaneApp/Folders.cmake with every other folder
# whose headers it includes; the app-area-graph test checks the includes against it, as the
# area-graph test does the engine's areas. The folders build as one library.
function(morvane_app_folder folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY MORVANE_APP_FOLDERS ${folder})
  set_property(GLOBAL PROPERTY MORVANE_APP_DEPENDS_${folder} "${ARG_DEPENDS}")
endfunction()

# morvane_app_upward_include(<file> <include>)
# An include against the app's folder graph that is known and still to be turned around, both
# paths below MorvaneApp/src.
function(morvane_app_upward_include file included)
  set_property(GLOBAL APPEND PROPERTY MORVANE_APP_UPWARD "${file}|${included}")
endfunction()

# The sources are formatted with clang-format-16; `tools/dev format` fixes what this names.
if(MORVANE_BUILD_TESTS)
  add_test(NAME format-check COMMAND ${PROJECT_SOURCE_DIR}/tools/check-format.sh)
endif()
