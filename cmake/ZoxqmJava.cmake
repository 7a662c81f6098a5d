# What both Java bindings share: finding the JDK and running a JUnit 5
# class in its own JVM through CTest (javanew/run_junit.cmake: -Xcheck:jni,
# and any JNI warning fails the test).

# zoxqm_find_jdk(): Java_FOUND and JNI_FOUND in the caller's scope. Debian's
# JDK has no default-java link: without JAVA_HOME, FindJNI looks in the
# wrong places, so it is taken from the javac on the path.
macro(zoxqm_find_jdk)
  if(NOT DEFINED ENV{JAVA_HOME})
    find_program(ZOXQM_JAVAC javac)
    if(ZOXQM_JAVAC)
      file(REAL_PATH ${ZOXQM_JAVAC} _zoxqm_javac_real)
      get_filename_component(_zoxqm_java_bin ${_zoxqm_javac_real} DIRECTORY)
      get_filename_component(_zoxqm_java_home ${_zoxqm_java_bin} DIRECTORY)
      set(ENV{JAVA_HOME} ${_zoxqm_java_home})
    endif()
  endif()
  find_package(Java QUIET COMPONENTS Development)
  find_package(JNI QUIET COMPONENTS JVM)
endmacro()

# zoxqm_java_junit_test(<test name> CLASS <class> CLASSPATH <path>
#                       LIBRARY_PATH <path> [LABELS ...] [WITH_QMD]
#                       [PROPERTIES -D<name>=<value> ...] [TIMEOUT s])
#   WITH_QMD   the JVM runs beside a qmd of its own (tests/support/with_qmd):
#              the property zoxqm.test.daemon is "tcp:127.0.0.1:<port>", and
#              the C peers of the build are named by the properties
#              zoxqm.test.<program> (qm_sender, qm_listener, qm_probe,
#              vc_peer, typed_msg_peer, cm_probe, dq_probe, ft_probe), with
#              the daemon's socket directory in their environment.
function(zoxqm_java_junit_test name)
  cmake_parse_arguments(ARG "WITH_QMD" "CLASS;CLASSPATH;LIBRARY_PATH;TIMEOUT"
                        "LABELS;PROPERTIES" ${ARGN})
  if(ARG_LABELS)
    set(labels java ${ARG_LABELS})
  else()
    set(labels java unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props ${ARG_PROPERTIES})
  set(launcher)
  if(ARG_WITH_QMD)
    set(launcher $<TARGET_FILE:with_qmd> $<TARGET_FILE:qmd>)
    zoxqm_test_needs("${labels}" with_qmd qmd qm_sender qm_listener qm_probe vc_peer
                     typed_msg_peer cm_probe dq_probe ft_probe)
    foreach(peer qm_sender qm_listener qm_probe vc_peer typed_msg_peer cm_probe dq_probe ft_probe)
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
