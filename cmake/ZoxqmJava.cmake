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

# zoxqm_junit_test(<test name> <class> <classpath> <library path>
#                  [LABELS ...] [PROPERTIES name=value ...] [TIMEOUT s]):
# one JVM runs one JUnit class, labelled java and LABELS (unit when none);
# PROPERTIES become -D system properties.
function(zoxqm_junit_test name class classpath library_path)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;PROPERTIES" ${ARGN})
  if(ARG_LABELS)
    set(labels java ${ARG_LABELS})
  else()
    set(labels java unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  string(REPLACE ";" "|" props "${ARG_PROPERTIES}")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DJAVA=${Java_JAVA_EXECUTABLE} "-DCLASSPATH=${classpath}"
            "-DLIBRARY_PATH=${library_path}" -DCLASS=${class}
            -DJUNIT=${ZOXQM_JUNIT_CONSOLE} "-DSANITIZE=${ZOXQM_SANITIZE}"
            "-DCXX=${CMAKE_CXX_COMPILER}" "-DPROPERTIES=${props}"
            -P ${ZOXQM_ROOT}/javanew/run_junit.cmake)
  zoxqm_test_resources(resources "${labels}")
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} ${resources})
endfunction()
