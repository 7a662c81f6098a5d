# Checks a shared library beside the client library (LIB): every defined
# dynamic symbol matches EXPORTS, each of CALLS is an exported function, each
# of NEEDS is recorded as NEEDED, nothing ties it to the client library, and
# each of FROM_PROCESS is left undefined for the process to supply. The lists
# come joined by commas (see cmake/ZoxqmSharedLib.cmake).
foreach(list CALLS NEEDS FROM_PROCESS)
  string(REPLACE "," ";" ${list} "${${list}}")
endforeach()
if(NOT LIB OR NOT EXPORTS OR NOT CALLS)
  message(FATAL_ERROR "LIB, EXPORTS and CALLS are required")
endif()

# tool_output(<out> <tool> <option> ...): in <out> what the tool prints
# about LIB; a failing tool ends the check.
function(tool_output out)
  execute_process(COMMAND ${ARGN} ${LIB} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command} failed on ${LIB}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# require_symbols(<nm output> <type> <what> <name> ...): each name is listed
# with the nm type letter <type>; else "<name> <what>" ends the check.
function(require_symbols syms type what)
  foreach(name ${ARGN})
    if(NOT syms MATCHES " ${type} ${name}\n")
      message(FATAL_ERROR "${name} ${what}")
    endif()
  endforeach()
endfunction()

tool_output(syms nm -D --defined-only)
require_symbols("${syms}" T "is not exported" ${CALLS})
string(REPLACE "\n" ";" lines "${syms}")
foreach(line ${lines})
  if(line MATCHES " [TDBRVW] ([^ ]+)$")
    set(name ${CMAKE_MATCH_1})
    if(NOT name MATCHES "${EXPORTS}")
      message(FATAL_ERROR "unexpected export: ${name}")
    endif()
  endif()
endforeach()

tool_output(dyn readelf -d)
foreach(needed ${NEEDS})
  string(REPLACE "." "\\." needed_re "${needed}")
  if(NOT dyn MATCHES "NEEDED[^\n]*${needed_re}")
    message(FATAL_ERROR "${needed} is not needed:\n${dyn}")
  endif()
endforeach()
if(dyn MATCHES "libzoxqm64" OR dyn MATCHES "NEEDED[^\n]*libzoxqm")
  message(FATAL_ERROR "links the client library:\n${dyn}")
endif()

tool_output(undef nm -D --undefined-only)
require_symbols("${undef}" U "is not taken from the process" ${FROM_PROCESS})
