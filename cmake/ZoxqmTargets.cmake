# Shared helpers for the project's targets.

set(ZOXQM_ROOT ${CMAKE_SOURCE_DIR})

# Include scopes: what a library's code may include is what it links. The
# repository root would show every folder, so a library's include directory
# is a directory of the build that holds only its own folder (a symbolic
# link to the source folder, under its repository path): the client
# library's shows libqm/, a daemon piece's its qmd/<folder>/, and a target
# sees the scopes of the libraries it links. Tests, benchmarks and programs'
# entry points include from the whole tree.
#   zoxqm_include_scope(<out> <name> <folder>)
# sets <out> to the scope directory <name> holding <folder> (a path
# relative to the repository root).
function(zoxqm_include_scope out name folder)
  set(scope ${CMAKE_BINARY_DIR}/include-scope/${name})
  get_filename_component(parent ${scope}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${scope}/${folder})
    file(CREATE_LINK ${ZOXQM_ROOT}/${folder} ${scope}/${folder} SYMBOLIC)
  endif()
  set(${out} ${scope} PARENT_SCOPE)
endfunction()

# zoxqm_policy: what every library and program of the project is built
# with, the warning set (errors with ZOXQM_WERROR). Everything links it; the
# libraries pass it on to whatever links them.
add_library(zoxqm_policy INTERFACE)
target_compile_options(zoxqm_policy INTERFACE -Wall -Wextra -Wshadow -Wnull-dereference
  $<$<BOOL:${ZOXQM_WERROR}>:-Werror>)

# Library code also warns on implicit narrowing (-Wconversion): sizes and
# counts cross between size_t, u32 and wire fields there, and it costs little
# because the code already converts explicitly. Not for tests, whose literals
# and GoogleTest macros would need casts that catch nothing; and not clang's
# sign-conversion part, which flags every index into a C array.
set(ZOXQM_LIBRARY_WARNINGS -Wconversion
  $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion>)

# zoxqm_program_build: test programs are compiled for quick builds and
# readable stacks (-Og, line tables only: -g1, which is all a sanitizer's or
# a debugger's backtrace needs and a fifth less compile time than -g); the
# library code they link keeps the preset's optimisation and debug
# information, so tests still run the library as shipped. Debug builds stay
# at -O0 throughout, and the plain debug preset keeps full debug information
# for stepping through tests. (Benchmarks keep the preset's flags: see
# bench/.)
add_library(zoxqm_program_build INTERFACE)
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT ZOXQM_SANITIZE)
  set(ZOXQM_PROGRAM_DEBUG_INFO -g)
else()
  set(ZOXQM_PROGRAM_DEBUG_INFO -g1)
endif()
target_compile_options(zoxqm_program_build INTERFACE
  $<$<NOT:$<CONFIG:Debug>>:-Og> ${ZOXQM_PROGRAM_DEBUG_INFO})

# The client library's code is compiled once. Its objects become
# libzoxqm64.so and the static library that the test programs and the daemons
# link in. The only module compiled per form is the hook table
# (libqm/lib_hooks.cpp): installable in the static library, through which a
# daemon takes part in the library's steps at run time, and absent from
# libzoxqm64.so.
#
#   zoxqm_client_library(<name> [DEFINES d1 d2 ...])
# makes the object library <name>_objects and the static library <name>.
function(zoxqm_client_library name)
  cmake_parse_arguments(ARG "" "" "DEFINES" ${ARGN})
  add_library(${name}_objects OBJECT ${ZOXQM_LIBQM_SOURCES})
  zoxqm_include_scope(libqm_scope libqm libqm)
  target_include_directories(${name}_objects
    PUBLIC ${ZOXQM_ROOT}/include ${libqm_scope})
  target_compile_definitions(${name}_objects PUBLIC ${ARG_DEFINES})
  # The library never throws: allocation failures are statuses.
  target_compile_options(${name}_objects PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> ${ZOXQM_LIBRARY_WARNINGS})
  target_link_libraries(${name}_objects PUBLIC zoxqm_policy Threads::Threads ZLIB::ZLIB)
  # The static form carries the installable hook table (libqm/lib_hooks.h).
  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>
              ${ZOXQM_LIBQM_HOOKS_SOURCE})
  target_compile_definitions(${name} PRIVATE ZOXQM_LIBRARY_HOOKS)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
    ${ZOXQM_LIBRARY_WARNINGS})
  target_link_libraries(${name} PUBLIC ${name}_objects)
endfunction()

# Where one library module must differ at compile time for a program, only
# that module is compiled again, never the whole library:
#   zoxqm_module_variant(<name> SOURCE <libqm/.../file.cpp> DEFINES d1 ...)
# makes the object library <name> from that one source with the switches. A
# program links <name> before zoxqm_static: the linker then takes the
# variant's definitions and never pulls the plain module's object out of the
# archive, as long as the variant defines every symbol the plain one does
# (otherwise both come in and the link fails on the duplicates, which is the
# wanted error). Only static links can do this; libzoxqm64.so is always the
# plain library.
function(zoxqm_module_variant name)
  cmake_parse_arguments(ARG "" "SOURCE" "DEFINES" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCE})
  zoxqm_include_scope(libqm_scope libqm libqm)
  target_include_directories(${name} PUBLIC ${ZOXQM_ROOT}/include ${libqm_scope})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
    ${ZOXQM_LIBRARY_WARNINGS})
  target_link_libraries(${name} PUBLIC zoxqm_policy Threads::Threads ZLIB::ZLIB)
endfunction()

# What a test with <labels> needs of the machine, as CTest test properties
# in <out>. A test labelled `slow` spends its time waiting out a protocol
# interval with the processor idle: it takes a slot of the resource "waits",
# and starts first (COST), so that the longest waits overlap everything
# else. Every other test takes one slot of "cpus". scripts/test.sh gives
# CTest as many "cpus" as there are processors (twice as many under 4) and
# a few "waits" (a resource spec file), and -j for both: the waits then
# never hold a processor's slot. Without a resource spec file CTest ignores
# both.
# The COST orders the rest by tier as well: a clean build has no timings of
# its own, and CTest would start the tests in the order they were added,
# leaving a 40 s namespace test or benchmark that came late to run alone at
# the end of a phase. Tests on hosts (netns) take tens of seconds, other
# integration tests seconds, unit tests a fraction of one: started in that
# order, the short tests fill the processors at the end.
function(zoxqm_test_resources out labels)
  if("slow" IN_LIST labels)
    set(${out} RESOURCE_GROUPS waits:1 COST 1000 PARENT_SCOPE)
  elseif("netns" IN_LIST labels)
    set(${out} RESOURCE_GROUPS cpus:1 COST 300 PARENT_SCOPE)
  elseif("integration" IN_LIST labels)
    set(${out} RESOURCE_GROUPS cpus:1 COST 100 PARENT_SCOPE)
  else()
    set(${out} RESOURCE_GROUPS cpus:1 PARENT_SCOPE)
  endif()
endfunction()

# Which test programs a build makes, by their labels (the tiers). A build
# runs the tests it builds, so these also decide which build runs a test;
# the default build leaves them empty and so builds and runs every test.
# The sanitizer presets set them (CMakePresets.json), and scripts/test.sh
# narrows the AddressSanitizer build further on a small machine.
#   ZOXQM_TEST_LABELS       only programs with one of these (empty: all);
#                           the ThreadSanitizer build: "concurrency".
#   ZOXQM_TEST_SKIP_LABELS  never a program with one of these (the
#                           sanitizer builds: "slow"; the default build
#                           under 4 processors: "unit").
#   ZOXQM_TEST_SOFT_SKIP_LABELS  no program with one of these unless it
#                           also carries one of ZOXQM_TEST_KEEP_LABELS (the
#                           AddressSanitizer build leaves out "netns" but
#                           for the tests also labelled "asan").
set(ZOXQM_TEST_LABELS "" CACHE STRING
    "Build only the test programs that carry one of these labels (empty: all)")
set(ZOXQM_TEST_SKIP_LABELS "" CACHE STRING
    "Build no test program that carries one of these labels")
set(ZOXQM_TEST_SOFT_SKIP_LABELS "" CACHE STRING
    "Build no test program that carries one of these labels, unless it carries a keep label")
set(ZOXQM_TEST_KEEP_LABELS "" CACHE STRING
    "Labels that keep a test program despite ZOXQM_TEST_SOFT_SKIP_LABELS")

# zoxqm_labels_among(<out> <labels> <list>): in <out> whether one of
# <labels> is in <list>.
function(zoxqm_labels_among out labels list)
  set(${out} FALSE PARENT_SCOPE)
  foreach(label ${labels})
    if(label IN_LIST list)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# zoxqm_test_wanted(<out> <labels>): in <out> whether this build makes (and
# so runs) a test with <labels>, by the variables above.
function(zoxqm_test_wanted out labels)
  zoxqm_labels_among(skipped "${labels}" "${ZOXQM_TEST_SKIP_LABELS}")
  zoxqm_labels_among(soft "${labels}" "${ZOXQM_TEST_SOFT_SKIP_LABELS}")
  zoxqm_labels_among(kept "${labels}" "${ZOXQM_TEST_KEEP_LABELS}")
  zoxqm_labels_among(tier "${labels}" "${ZOXQM_TEST_LABELS}")
  if(skipped OR (soft AND NOT kept) OR (ZOXQM_TEST_LABELS AND NOT tier))
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# zoxqm_test_needs(<labels> <target> ...): a test with <labels> that this
# build runs needs the <target>s built (its program, a library it checks, a
# daemon its script starts). They gather in the target `zoxqm_tests` (the
# top folder's CMakeLists.txt), which a sanitizer build on a small machine
# builds instead of everything (scripts/test.sh): such a build compiles only
# what its tests run. Test programs (zoxqm_add_gtest) and what they name
# through zoxqm_built_program or add_dependencies come with them; a test
# registered with add_test names its targets here.
function(zoxqm_test_needs labels)
  zoxqm_test_wanted(wanted "${labels}")
  if(wanted)
    set_property(GLOBAL APPEND PROPERTY ZOXQM_TEST_TARGETS ${ARGN})
  endif()
endfunction()

# The properties of a test that runs a program's cases in one process
# (ONE_TEST of zoxqm_add_gtest).
function(zoxqm_one_test_properties name labels timeout resources)
  # At least 500, below the slow tests' waits.
  list(FIND resources COST at)
  if(at EQUAL -1)
    list(APPEND resources COST 500)
  else()
    math(EXPR at "${at} + 1")
    list(GET resources ${at} cost)
    if(cost LESS 500)
      list(REMOVE_AT resources ${at})
      list(INSERT resources ${at} 500)
    endif()
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} ${resources})
endfunction()

# zoxqm_add_gtest(<target> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]
#                 [ONE_TEST <name>[=<filter>] ...])
# One test program; each of its test cases becomes one CTest test, so
# `ctest -j` runs them side by side. LABELS defaults to "unit". With
# ONE_TEST the program is instead one CTest test of that name, its cases
# run in sequence in one process: for a suite whose set-up (daemons,
# routers) costs far more than its cases, which then share it once
# (SetUpTestSuite) instead of making it again in a process per case. Such
# a test starts early (COST): it is long, and started last it would end
# the phase alone.
# Where the cases together take minutes, a program is better a few such
# tests that run side by side, each with its own set-up: a <name>=<filter>
# is one of them, running the cases the GoogleTest filter picks (in the
# order of the source, in one process); the one <name> without a filter
# runs every case no filter picks, so a case left out of the groups still
# runs.
function(zoxqm_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ONE_TEST" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  zoxqm_test_wanted(wanted "${ARG_LABELS}")
  if(NOT wanted)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY ZOXQM_TEST_TARGETS ${target})
  target_include_directories(${target} PRIVATE ${ZOXQM_ROOT} ${ZOXQM_ROOT}/tests/support)
  target_link_libraries(${target} PRIVATE zoxqm_policy zoxqm_program_build
                        ${ARG_LIBS} GTest::gtest GTest::gmock
                        GTest::gtest_main Threads::Threads)
  zoxqm_test_resources(resources "${ARG_LABELS}")
  if(ARG_ONE_TEST)
    # The groups' filters, and the rest: every case none of them picks.
    set(groups)
    set(rest)
    set(picked)
    foreach(entry ${ARG_ONE_TEST})
      if(entry MATCHES "^([^=]+)=(.+)$")
        list(APPEND groups "${CMAKE_MATCH_1}")
        set(filter_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
        list(APPEND picked "${CMAKE_MATCH_2}")
      elseif(rest)
        message(FATAL_ERROR "${target}: more than one test for the cases left over")
      else()
        set(rest "${entry}")
      endif()
    endforeach()
    if(NOT rest)
      message(FATAL_ERROR "${target}: no test for the cases the groups leave over")
    endif()
    list(JOIN picked ":" picked)
    set(filter_${rest} "*")
    if(picked)
      set(filter_${rest} "*-${picked}")
    endif()
    list(APPEND groups "${rest}")
    foreach(one ${groups})
      add_test(NAME ${one} COMMAND ${target} "--gtest_filter=${filter_${one}}")
      zoxqm_one_test_properties(${one} "${ARG_LABELS}" ${ARG_TIMEOUT} "${resources}")
    endforeach()
    return()
  endif()
  # The listing runs when CTest starts: a sanitizer build's program on a
  # loaded machine took over CMake's default 5 s to list its tests, which
  # failed the whole CTest run before any test ran.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    TEST_LIST ${target}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # Labels are set by a script that CTest runs after discovery: a list of
  # labels passed through PROPERTIES would be split into separate properties.
  # The same script says what the tests need of the machine (see
  # zoxqm_test_resources).
  list(JOIN resources " " resources)
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${label_script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\"\n"
    "    ${resources})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# zoxqm_built_program(<out> <test> <target>): in <out> the value of a
# definition that names the built program <target> to the test program
# <test> (QMD_PROGRAM=...): qmtest::builtPath() of its path relative to the
# test program's directory (tests/support/built_path.hpp, force-included).
# An absolute path would differ in every checkout and keep the compiler
# cache from serving the test's source to another clone.
# The test program depends on <target>, so that building the test builds
# the program it runs.
function(zoxqm_built_program out test target)
  target_compile_options(${test} PRIVATE "SHELL:-include built_path.hpp")
  add_dependencies(${test} ${target})
  set(${out}
    "qmtest::builtPath(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${target}>,$<TARGET_FILE_DIR:${test}>>\")"
    PARENT_SCOPE)
endfunction()

# zoxqm_source_path(<out> <test> <file>): in <out> the value of a definition
# that names <file> of the source tree (a script, a document type, a folder
# of fixtures) to the test program <test>, relative to the program's
# directory as zoxqm_built_program does: a build folder lies at the same
# place under the source tree in every clone, so the compile line holds no
# absolute path and the test's source is served from the compiler cache to
# any other clone, CI's fresh one among them.
function(zoxqm_source_path out test file)
  target_compile_options(${test} PRIVATE "SHELL:-include built_path.hpp")
  set(${out}
    "qmtest::builtPath(\"$<PATH:RELATIVE_PATH,${file},$<TARGET_FILE_DIR:${test}>>\")"
    PARENT_SCOPE)
endfunction()

# Every <name>_test.cpp and <name>_itest.cpp beside the code in <dir> becomes
# a test program <name>_test / <name>_itest linked with <libs>. A test file
# names its own labels and time-out in its first lines, so adding a test never
# touches a CMake list:
#   // ctest-labels: unit concurrency
#   // ctest-timeout: 300
#   // ctest-one-test: SuiteName   (optional: see ONE_TEST above)
#   // ctest-one-test: SuiteName.Group <filter>   (more lines: groups)
# Without them the labels are "unit" and the time-out 120 s.
function(zoxqm_unit_tests_in dir)
  cmake_parse_arguments(ARG "" "EXCLUDE" "LIBS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp ${dir}/*_itest.cpp)
  if(ARG_EXCLUDE)
    list(FILTER tests EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  foreach(src ${tests})
    zoxqm_test_program(${src} LIBS ${ARG_LIBS})
  endforeach()
endfunction()

# One test program from <src>, named after the file, with the labels and
# time-out its first lines give.
function(zoxqm_test_program src)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(name ${src} NAME_WE)
  file(STRINGS ${src} header LIMIT_COUNT 30 REGEX "^// ctest-(labels|timeout|one-test):")
  set(labels unit)
  set(timeout 120)
  set(one)
  foreach(line ${header})
    if(line MATCHES "^// ctest-labels:(.*)$")
      string(STRIP "${CMAKE_MATCH_1}" l)
      string(REPLACE " " ";" labels "${l}")
    elseif(line MATCHES "^// ctest-timeout:(.*)$")
      string(STRIP "${CMAKE_MATCH_1}" timeout)
    elseif(line MATCHES "^// ctest-one-test: *([^ ]+) +([^ ]+) *$")
      list(APPEND one "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
    elseif(line MATCHES "^// ctest-one-test:(.*)$")
      string(STRIP "${CMAKE_MATCH_1}" rest)
      list(APPEND one "${rest}")
    endif()
  endforeach()
  if(one)
    set(one ONE_TEST ${one})
  endif()
  zoxqm_add_gtest(${name} SOURCES ${src} LIBS ${ARG_LIBS} LABELS ${labels} TIMEOUT ${timeout}
                  ${one})
endfunction()

# libFuzzer targets (clang only): every *_fuzz.cpp under <dir> is one program
# linked with <libs>. `cmake --build --preset fuzz --target fuzzers` builds
# only these (CI); with the fuzz preset each runs briefly in CTest: for
# ZOXQM_FUZZ_SECONDS, or with 0 over its seed corpus once and no further
# (what scripts/test.sh asks for on a small machine).
set(ZOXQM_FUZZ_SECONDS 20 CACHE STRING
    "How long each fuzz target runs in CTest (0: its seed corpus only)")
function(zoxqm_fuzzers_in dir)
  cmake_parse_arguments(ARG "" "EXCLUDE" "LIBS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${ZOXQM_ROOT} ${ZOXQM_ROOT}/tests/support)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE zoxqm_policy ${ARG_LIBS})
    add_dependencies(fuzzers ${name})
    if(ZOXQM_BUILD_FUZZ)
      # A <name>_corpus directory beside the target holds seed inputs (real
      # files of the format); new inputs go to a scratch directory first in
      # the list, so the checked-in seeds are never written.
      get_filename_component(src_dir ${src} DIRECTORY)
      set(corpus)
      if(IS_DIRECTORY ${src_dir}/${name}_corpus)
        set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
        file(MAKE_DIRECTORY ${work})
        set(corpus ${work} ${src_dir}/${name}_corpus)
      endif()
      if(ZOXQM_FUZZ_SECONDS GREATER 0)
        set(length -max_total_time=${ZOXQM_FUZZ_SECONDS})
      else()
        set(length -runs=0)
      endif()
      add_test(NAME ${name} COMMAND ${name} ${length} -rss_limit_mb=1024 ${corpus})
      zoxqm_test_resources(resources fuzz)
      set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120 ${resources})
    endif()
  endforeach()
endfunction()
