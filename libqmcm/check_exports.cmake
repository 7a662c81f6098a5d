# Checks libzoxqmcm64.so (LIB): its dynamic symbols are the certified
# library's prefixes and the four certified-message accessors, the public
# calls and the internals the distributed-queue library takes by name are
# among them, and it records no dependency on the client library.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${LIB}")
endif()
foreach(call zoxqmcmTransport_Create zoxqmcmTransport_Destroy zoxqmcmTransport_DestroyEx
             zoxqmcm_Version zoxqmMsg_GetCMSender zoxqmMsg_GetCMSequence
             zoxqmMsg_GetCMTimeLimit zoxqmMsg_SetCMTimeLimit _zoxqmcmTransport_Create
             _zoxqmcmTransport_Destroy _zoxqmcm_CMQDone _zoxqmcm_Callback
             _zoxqmcmPeer_FindByName _zoxqmcmPeer_UpdateByName _zoxqmcm_Announce
             _zoxqmcm_AddSeqno _zoxqmcm_GenRegAdv0 _zoxqmcm_GenRegAdv1
             _zoxqmcm_SetPeriodScaleForTests __zoxqmcmTransport_Release __zoxqmcmSub_Release)
  if(NOT syms MATCHES " T ${call}\n")
    message(FATAL_ERROR "${call} is not exported")
  endif()
endforeach()
string(REPLACE "\n" ";" lines "${syms}")
foreach(line ${lines})
  if(line MATCHES " [TDBRVW] ([^ ]+)$")
    set(name ${CMAKE_MATCH_1})
    if(NOT name MATCHES "^(zoxqmcm|_zoxqmcm|__zoxqmcm|zoxqmMsg_(GetCMSender|GetCMSequence|GetCMTimeLimit|SetCMTimeLimit)$)")
      message(FATAL_ERROR "unexpected export: ${name}")
    endif()
  endif()
endforeach()
execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d failed on ${LIB}")
endif()
if(dyn MATCHES "libzoxqm64")
  message(FATAL_ERROR "links the client library:\n${dyn}")
endif()
