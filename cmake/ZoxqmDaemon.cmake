# How the daemon programs are assembled.
#
# qmd/ holds one source tree for every daemon build. Each folder is a piece
# that the builds select as a whole (qmd/core, qmd/client, qmd/ngdp, ...);
# its non-test sources become one object library, compiled once and linked
# into every program that takes the piece. Only the few sources that read a
# build switch are compiled once per program: they live in qmd/main beside
# the programs' entry points. The client library is never recompiled for a
# daemon: it is the plain static library, and the daemon's behaviour inside
# it comes from hooks that the daemon installs when it starts.

set(ZOXQM_DAEMON_DIR ${ZOXQM_ROOT}/qmd)

# Pieces whose code is being rewritten now: they join the library's
# -Wconversion (ZOXQM_LIBRARY_WARNINGS) once the rewrite has landed.
set(ZOXQM_DAEMON_CONVERSION_LATER)

# The sources of a folder that are program code: not tests, fuzz targets or
# benchmarks. Not recursive: a piece is one folder.
function(zoxqm_daemon_sources_in dir out)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|itest|fuzz|bench)\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# The object libraries of the named pieces and of every piece they need, in
# turn (each once), that have sources. An object library hands its objects
# only to the targets that link it directly, so whatever links a piece links
# the whole list.
function(zoxqm_daemon_piece_targets out)
  set(targets)
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo piece)
    if(piece IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${piece})
    get_property(needs GLOBAL PROPERTY ZOXQM_PIECE_NEEDS_${piece})
    list(APPEND todo ${needs})
    if(TARGET qmd_${piece})
      list(APPEND targets qmd_${piece})
    endif()
  endwhile()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

#   zoxqm_daemon_link(<target> <piece> ...)
# links <target> with the pieces, the pieces they need and the static client
# library.
function(zoxqm_daemon_link target)
  zoxqm_daemon_piece_targets(pieces ${ARGN})
  target_link_libraries(${target} PRIVATE ${pieces} zoxqm_static)
endfunction()

#   zoxqm_daemon_piece(<folder> [NEEDS <piece> ...] [TESTS_NEED <piece> ...])
# makes the object library qmd_<folder> from qmd/<folder>'s sources (none when
# the folder has no sources yet) and a test program of every _test/_itest
# file there, linked with the piece, the pieces it NEEDS (and the pieces
# those need) and the static client library. A piece names the pieces its
# code calls into; a piece must be declared after the pieces it needs, so
# the pieces form layers. TESTS_NEED names pieces above this one that its
# tests drive it through (a start-up step, a service over the ports); the
# test programs are made by zoxqm_daemon_piece_tests() once every piece is
# declared.
function(zoxqm_daemon_piece folder)
  cmake_parse_arguments(ARG "" "" "NEEDS;TESTS_NEED" ${ARGN})
  foreach(piece ${ARG_NEEDS})
    get_property(known GLOBAL PROPERTY ZOXQM_PIECE_NEEDS_${piece} DEFINED)
    if(NOT known)
      message(FATAL_ERROR "piece ${folder} needs ${piece}, which is not declared before it")
    endif()
  endforeach()
  define_property(GLOBAL PROPERTY ZOXQM_PIECE_NEEDS_${folder}
    BRIEF_DOCS "pieces needed" FULL_DOCS "the pieces qmd/${folder} calls into")
  set_property(GLOBAL PROPERTY ZOXQM_PIECE_NEEDS_${folder} ${ARG_NEEDS})
  set(dir ${ZOXQM_DAEMON_DIR}/${folder})
  zoxqm_daemon_sources_in(${dir} srcs)
  if(NOT srcs)
    return()
  endif()
  add_library(qmd_${folder} OBJECT ${srcs})
  # Its own folder; the folders of the pieces it needs come with them.
  zoxqm_include_scope(scope qmd_${folder} qmd/${folder})
  target_include_directories(qmd_${folder} PUBLIC ${ZOXQM_ROOT}/include ${scope})
  # Like the client library, the daemon never throws, and its code warns on
  # implicit narrowing (but for the pieces in ZOXQM_DAEMON_CONVERSION_LATER).
  set(conversion ${ZOXQM_LIBRARY_WARNINGS})
  if(folder IN_LIST ZOXQM_DAEMON_CONVERSION_LATER)
    set(conversion)
  endif()
  target_compile_options(qmd_${folder} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
    ${conversion})
  zoxqm_daemon_piece_targets(needed ${ARG_NEEDS})
  target_link_libraries(qmd_${folder} PUBLIC ${needed} zoxqm_static)
  set_property(GLOBAL APPEND PROPERTY ZOXQM_PIECES_WITH_TESTS ${folder})
  set_property(GLOBAL PROPERTY ZOXQM_PIECE_TESTS_NEED_${folder} ${ARG_TESTS_NEED})
endfunction()

# The test programs and fuzz targets of every piece declared so far.
function(zoxqm_daemon_piece_tests)
  get_property(pieces GLOBAL PROPERTY ZOXQM_PIECES_WITH_TESTS)
  foreach(folder ${pieces})
    get_property(extra GLOBAL PROPERTY ZOXQM_PIECE_TESTS_NEED_${folder})
    zoxqm_daemon_piece_targets(linked ${folder} ${extra})
    set(dir ${ZOXQM_DAEMON_DIR}/${folder})
    zoxqm_unit_tests_in(${dir} LIBS ${linked} zoxqm_static)
    zoxqm_fuzzers_in(${dir} LIBS ${linked} zoxqm_static)
  endforeach()
endfunction()

#   zoxqm_daemon_program(<name> PIECES <piece> ... SWITCHES <define> ...)
# builds the program <name> from its entry point qmd/main/<name>_main.cpp
# ('-' in the name written as '_'), the switch-reading sources of qmd/main
# compiled with SWITCHES, the object libraries of PIECES and the static
# client library. The entry point must exist.
function(zoxqm_daemon_program name)
  cmake_parse_arguments(ARG "" "" "PIECES;SWITCHES" ${ARGN})
  set(dir ${ZOXQM_DAEMON_DIR}/main)
  string(REPLACE "-" "_" stem ${name})
  zoxqm_daemon_sources_in(${dir} srcs)
  set(entry ${dir}/${stem}_main.cpp)
  if(NOT entry IN_LIST srcs)
    message(FATAL_ERROR "daemon program ${name}: no entry point ${entry}")
  endif()
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  add_executable(${name} ${entry} ${srcs})
  # The entry point and its switch-reading sources assemble everything.
  target_include_directories(${name} PRIVATE ${ZOXQM_ROOT})
  target_compile_definitions(${name} PRIVATE ${ARG_SWITCHES})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
    ${ZOXQM_LIBRARY_WARNINGS})
  zoxqm_daemon_link(${name} ${ARG_PIECES})
  # qmd/main/<stem>_itest.cpp and <stem>_*_itest.cpp run the built program:
  # its path is QMD_PROGRAM.
  file(GLOB itests CONFIGURE_DEPENDS ${dir}/${stem}_itest.cpp ${dir}/${stem}_*_itest.cpp)
  foreach(itest ${itests})
    get_filename_component(test ${itest} NAME_WE)
    zoxqm_test_program(${itest} LIBS zoxqm_static)
    if(TARGET ${test})
      zoxqm_built_program(program ${test} ${name})
      zoxqm_built_program(library ${test} zoxqm64)
      target_compile_definitions(${test} PRIVATE QMD_PROGRAM=${program}
        ZOXQM_SHARED_LIBRARY=${library})
      add_dependencies(${test} ${name} zoxqm64)
    endif()
  endforeach()
endfunction()
