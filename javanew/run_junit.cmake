# Runs one JUnit 5 test class in its own JVM under -Xcheck:jni (one GC
# thread and the quick compiler only: many JVMs share a loaded machine). Fails on a
# failing test and on any WARNING or FATAL ERROR line that the JNI checks
# print, even when every test passed.
#   -DJAVA -DCLASSPATH -DLIBRARY_PATH -DCLASS -DJUNIT [-DSANITIZE -DCXX]
#   [-DPROPERTIES=-Dname=value|...]: system properties, '|' between them; a
#   daemon that with_qmd started (ZOXQM_TEST_QMD_PORT) adds zoxqm.test.daemon,
#   and a sanitizer build zoxqm.test.sanitize (its -fsanitize= list).
set(env_args)
if(SANITIZE MATCHES "address")
  # The natives are built with AddressSanitizer: its runtime must come
  # first in the process. The JVM uses SIGSEGV itself, and its own memory
  # is no leak of ours. A small quarantine keeps freed memory from counting
  # as growth in the tests that watch the resident size.
  execute_process(COMMAND ${CXX} -print-file-name=libasan.so
                  OUTPUT_VARIABLE asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(env_args ${CMAKE_COMMAND} -E env LD_PRELOAD=${asan}
      "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0:quarantine_size_mb=16"
      "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endif()
string(REPLACE "|" ";" properties "${PROPERTIES}")
# A test may run fewer rounds of a long loop where every call costs a
# sanitizer's checks.
if(SANITIZE)
  list(APPEND properties "-Dzoxqm.test.sanitize=${SANITIZE}")
endif()
if(DEFINED ENV{ZOXQM_TEST_QMD_PORT})
  list(APPEND properties -Dzoxqm.test.daemon=tcp:127.0.0.1:$ENV{ZOXQM_TEST_QMD_PORT})
endif()
execute_process(
  COMMAND ${env_args} ${JAVA} -Xcheck:jni ${properties} -Xss4m -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1
          -Djava.library.path=${LIBRARY_PATH}
          -jar ${JUNIT} --class-path ${CLASSPATH} --select-class ${CLASS}
          --disable-banner --details=tree --fail-if-no-tests
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "JUnit failed (${rc})")
endif()
if(out MATCHES "(^|\n)[^\n]*(WARNING|FATAL ERROR)[^\n]*")
  message(FATAL_ERROR "-Xcheck:jni reported: ${CMAKE_MATCH_0}")
endif()
