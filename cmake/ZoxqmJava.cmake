# JUnit 5 tests of the Java bindings, run through CTest, one JVM per test
# class (javanew/run_junit.cmake: -Xcheck:jni, fails on any JNI warning).
#
# zoxqm_java_junit_test(<test name> CLASS <class> CLASSPATH <path>
#                       LIBRARY_PATH <path> [LABELS ...] [WITH_QMD]
#                       [PROPERTIES -D<name>=<value> ...] [TIMEOUT s])
#   WITH_QMD   the JVM runs beside a qmd of its own (tests/support/with_qmd):
#              the property zoxqm.test.daemon is "tcp:127.0.0.1:<port>", and
#              the C peers of the build are named by the properties
#              zoxqm.test.<program> (qm_sender, qm_listener, qm_probe,
#              vc_peer, typed_msg_peer), with the daemon's socket directory
#              in their environment.
function(zoxqm_java_junit_test name)
  cmake_parse_arguments(ARG "WITH_QMD" "CLASS;CLASSPATH;LIBRARY_PATH;TIMEOUT"
                        "LABELS;PROPERTIES" ${ARGN})
  set(labels java unit ${ARG_LABELS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props ${ARG_PROPERTIES})
  set(launcher)
  if(ARG_WITH_QMD)
    set(launcher $<TARGET_FILE:with_qmd> $<TARGET_FILE:qmd>)
    foreach(peer qm_sender qm_listener qm_probe vc_peer typed_msg_peer)
      list(APPEND props -Dzoxqm.test.${peer}=$<TARGET_FILE:${peer}>)
    endforeach()
  endif()
  list(JOIN props "|" props)
  add_test(NAME ${name}
    COMMAND ${launcher} ${CMAKE_COMMAND} -DJAVA=${Java_JAVA_EXECUTABLE} "-DCLASSPATH=${ARG_CLASSPATH}"
            "-DLIBRARY_PATH=${ARG_LIBRARY_PATH}" -DCLASS=${ARG_CLASS}
            -DJUNIT=${ZOXQM_JUNIT_CONSOLE} "-DSANITIZE=${ZOXQM_SANITIZE}"
            "-DCXX=${CMAKE_CXX_COMPILER}" "-DPROPERTIES=${props}"
            -P ${ZOXQM_ROOT}/javanew/run_junit.cmake)
  zoxqm_test_resources(resources "${labels}")
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} ${resources})
endfunction()
