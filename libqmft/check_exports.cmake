# Checks libzoxqmft64.so (LIB): its dynamic symbols are the fault-tolerance
# calls only, and it records no dependency on the client library, whose
# calls it takes from the process.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${LIB}")
endif()
foreach(call zoxqmftMember_Create zoxqmftMember_Destroy zoxqmftMember_DestroyEx
             zoxqmftMember_SetWeight zoxqmftMember_GetQueue zoxqmftMember_GetTransport
             zoxqmftMember_GetGroupName zoxqmftMember_GetWeight zoxqmftMonitor_Create
             zoxqmftMonitor_Destroy zoxqmftMonitor_DestroyEx zoxqmft_Version)
  if(NOT syms MATCHES " T ${call}\n")
    message(FATAL_ERROR "${call} is not exported")
  endif()
endforeach()
string(REPLACE "\n" ";" lines "${syms}")
foreach(line ${lines})
  if(line MATCHES " [TDBRVW] ([^ ]+)$")
    set(name ${CMAKE_MATCH_1})
    if(NOT name MATCHES "^_?zoxqmft")
      message(FATAL_ERROR "unexpected export: ${name}")
    endif()
  endif()
endforeach()
execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d failed on ${LIB}")
endif()
if(dyn MATCHES "NEEDED[^\n]*libzoxqm")
  message(FATAL_ERROR "links the client library:\n${dyn}")
endif()
# The client library's calls are left for the process to supply.
execute_process(COMMAND nm -D --undefined-only ${LIB} OUTPUT_VARIABLE undef)
if(NOT undef MATCHES " U zoxqmTransport_Send\n")
  message(FATAL_ERROR "does not take zoxqmTransport_Send from the process:\n${undef}")
endif()
