# opm serve as a process: against opm-sim units, promtool, a real Prometheus
# server and headless Chromium; one ctest entry per group, run in parallel.
if(TARGET opm_cli AND TARGET opm_sim_tool AND TARGET opm_serve)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(group TestMetrics TestSilentUnit TestSchedule TestLog TestPrometheus TestSameAddress TestPage TestBadInput
                TestWebConfig)
    add_test(NAME serve.${group}
      COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/serve_test.py
              --bin $<TARGET_FILE_DIR:opm_cli> ${group})
    set_tests_properties(serve.${group} PROPERTIES TIMEOUT 180)
  endforeach()
endif()

if(TARGET opm_serve)
  opm_test(serve_rules_test SOURCES serve_rules_test.cpp LIBS opm_serve)
  # The golden /metrics text lives beside the tests.
  target_compile_definitions(serve_rules_test PRIVATE OPM_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
endif()

# The page in Chromium with units down, flapping and below their floor; its
# screenshots stay in serve-artifacts/ of the build tree.
if(TARGET opm_cli AND TARGET opm_sim_tool AND TARGET opm_serve)
  add_test(NAME serve.TestPageTellsWhatHappened
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/serve_test.py
            --bin $<TARGET_FILE_DIR:opm_cli> --artifacts ${CMAKE_CURRENT_BINARY_DIR}/serve-artifacts
            TestPageTellsWhatHappened)
  set_tests_properties(serve.TestPageTellsWhatHappened PROPERTIES TIMEOUT 180)
endif()

# contrib/: the Prometheus alerts (promtool) and the systemd unit
# (systemd-analyze, skipped where it cannot run).
if(TARGET opm_cli)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(group TestAlerts TestSystemdUnit)
    add_test(NAME contrib.${group}
      COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/contrib_test.py
              --bin $<TARGET_FILE_DIR:opm_cli> ${group})
    set_tests_properties(contrib.${group} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  endforeach()
endif()
