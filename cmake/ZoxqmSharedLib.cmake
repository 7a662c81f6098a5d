# The libraries an application links beside the client library (the secure
# link, certified messaging, fault tolerance) are built the same way: the
# folder's code compiled once into an object library, which goes into the
# shared library and into the folder's test programs. The shared library
# exports only what its version script names and records no dependency on
# the client library: it takes libzoxqm64's functions from the process, so an
# application links both.
#
#   zoxqm_shared_library(<stem>
#     MAP <file.map>          version script, in the calling folder
#     [LINK <lib> ...]        what the code links besides the threads library
#     [NO_AS_NEEDED]          keep every linked library as NEEDED
#     [EXPORTED]              installed in the CMake package (zoxqm::<stem>64,
#                             which brings zoxqm::zoxqm64 along)
#     TEST <suite>            the exports test is <suite>.ExportsAndLinks
#     EXPORTS <regex>         every defined dynamic symbol matches it
#     CALLS <name> ...        exported as functions
#     [NEEDS <lib.so.N> ...]  recorded as NEEDED
#     [FROM_PROCESS <name> ...]  left undefined, for the process to supply
#     [PROBES <program> <test> ...]  C programs <program>.c linking both
#                             shared libraries, each run as the test <test>
#     [PROBE_LABELS <label> ...]
#     [TEST_LIBS <lib> ...])     what the test programs link besides the
#                             folder's objects (a library that takes another
#                             add-on's calls from the process)
# makes <stem>_objects and <stem>64, the folder's test programs and fuzzers,
# the exports test and the probes, and installs <stem>64 under lib/.
function(zoxqm_shared_library stem)
  cmake_parse_arguments(ARG "NO_AS_NEEDED;EXPORTED" "MAP;TEST"
    "LINK;EXPORTS;CALLS;NEEDS;FROM_PROCESS;PROBES;PROBE_LABELS;TEST_LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set(lib ${stem}64)

  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|itest|fuzz|bench)\\.cpp$")
  add_library(${stem}_objects OBJECT ${sources})
  target_include_directories(${stem}_objects PUBLIC ${ZOXQM_ROOT}/include ${ZOXQM_ROOT})
  target_compile_options(${stem}_objects PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> ${ZOXQM_LIBRARY_WARNINGS})
  target_link_libraries(${stem}_objects PUBLIC zoxqm_policy ${ARG_LINK} Threads::Threads)

  add_library(${lib} SHARED $<TARGET_OBJECTS:${stem}_objects>)
  target_link_libraries(${lib} PRIVATE zoxqm_policy ${ARG_LINK} Threads::Threads)
  target_link_options(${lib} PRIVATE -Wl,--version-script=${dir}/${ARG_MAP})
  if(ARG_NO_AS_NEEDED)
    target_link_options(${lib} PRIVATE -Wl,--no-as-needed)
  endif()
  set_target_properties(${lib} PROPERTIES LINK_DEPENDS ${dir}/${ARG_MAP})

  # Test programs link the static client library and the folder's objects.
  # A subfolder holding a library of its own builds its own tests.
  set(own_tests EXCLUDE "^${dir}/[^/]+/")
  zoxqm_unit_tests_in(${dir} LIBS ${stem}_objects ${ARG_TEST_LIBS} zoxqm_static ${own_tests})
  zoxqm_fuzzers_in(${dir} LIBS ${stem}_objects ${ARG_TEST_LIBS} zoxqm_static ${own_tests})

  # Lists cross to the check joined by commas: a semicolon would split the
  # test's command line.
  string(JOIN "," calls ${ARG_CALLS})
  string(JOIN "," needs ${ARG_NEEDS})
  string(JOIN "," from_process ${ARG_FROM_PROCESS})
  add_test(NAME ${ARG_TEST}.ExportsAndLinks
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${lib}> "-DEXPORTS=${ARG_EXPORTS}"
            "-DCALLS=${calls}" "-DNEEDS=${needs}" "-DFROM_PROCESS=${from_process}"
            -P ${ZOXQM_ROOT}/cmake/check_shared_exports.cmake)
  set_tests_properties(${ARG_TEST}.ExportsAndLinks PROPERTIES LABELS unit TIMEOUT 60)
  zoxqm_test_needs(unit ${lib})

  zoxqm_test_resources(resources "${ARG_PROBE_LABELS}")
  while(ARG_PROBES)
    list(POP_FRONT ARG_PROBES program test)
    add_executable(${program} ${dir}/${program}.c)
    target_include_directories(${program} PRIVATE ${ZOXQM_ROOT}/include)
    target_link_libraries(${program} PRIVATE zoxqm_policy ${lib} zoxqm64)
    add_test(NAME ${test} COMMAND ${program})
    zoxqm_test_needs("${ARG_PROBE_LABELS}" ${program})
    set_tests_properties(${test} PROPERTIES
      LABELS "${ARG_PROBE_LABELS}" TIMEOUT 120 ${resources})
  endwhile()

  if(ARG_EXPORTED)
    target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:include>)
    target_link_libraries(${lib} INTERFACE $<INSTALL_INTERFACE:zoxqm::zoxqm64>)
    install(TARGETS ${lib} EXPORT zoxqmTargets LIBRARY DESTINATION lib)
  else()
    install(TARGETS ${lib} LIBRARY DESTINATION lib)
  endif()
endfunction()
