# Reliability: faults of the line and of the caller, endurance, concurrency.
# The tests that drive the library from more than one thread carry the label
# "concurrency", which is what the ThreadSanitizer build runs.
function(opm_reliability_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} opm_sim GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(T_LABEL)
    # A hang must end the test by its time limit, not the run. Under
    # ThreadSanitizer, the suppressions of tsan.supp apply.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES PROPERTIES LABELS ${T_LABEL} TIMEOUT 120
      ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append: suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)
  endif()
endfunction()

opm_reliability_test(line_faults_test SOURCES line_faults_test.cpp LIBS opm LABEL concurrency)
opm_reliability_test(caller_faults_test SOURCES caller_faults_test.cpp LIBS opm)
opm_reliability_test(endurance_test SOURCES endurance_test.cpp LIBS opm)
opm_reliability_test(concurrency_test SOURCES concurrency_test.cpp LIBS opm LABEL concurrency)
opm_reliability_test(supervisor_test SOURCES supervisor_test.cpp LIBS opm opm_sim_model LABEL concurrency)

# What the ThreadSanitizer build needs to build.
add_custom_target(concurrency_tests DEPENDS line_faults_test concurrency_test supervisor_test)

# Under AddressSanitizer, programs that are not instrumented themselves load
# the instrumented library: the Python interpreter needs the sanitizer's
# runtime (and the C++ runtime, whose exceptions it intercepts) preloaded,
# and its own leaks are not ours; the package's consumer programs load the
# runtime through libopm.so rather than first.
if(OPM_SANITIZE MATCHES "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
    OUTPUT_VARIABLE cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  foreach(python_test IN LISTS OPM_PYTHON_TESTS ITEMS network.TestPython)
    if(TEST ${python_test})
      set_property(TEST ${python_test} APPEND PROPERTY ENVIRONMENT "LD_PRELOAD=${asan_runtime}:${cxx_runtime}")
      set_property(TEST ${python_test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
        "ASAN_OPTIONS=string_append::detect_leaks=0")
    endif()
  endforeach()
  if(TEST package_consumers)
    set_property(TEST package_consumers APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
  endif()
endif()

# The supervisor's C face, pulled from C.
opm_reliability_test(supervisor_c_test SOURCES supervisor_c_test.cpp supervisor_c_face.c LIBS opm opm_sim_model
  LABEL concurrency)
add_dependencies(concurrency_tests supervisor_c_test)
