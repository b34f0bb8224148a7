# opm serve as a process: against opm-sim units, promtool, a real Prometheus
# server and headless Chromium. One ctest entry per file (serve_NAME_test.py
# is serve.NAME), run in parallel; serve_fixture.py is what they share. The
# page's screenshots stay in serve-artifacts/ of the build tree.
file(GLOB opm_serve_test_files RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
  CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/serve_*_test.py)
if(TARGET opm_cli AND TARGET opm_sim_tool AND TARGET opm_serve)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(file IN LISTS opm_serve_test_files)
    string(REGEX REPLACE "^serve_(.*)_test\\.py$" "\\1" name ${file})
    add_test(NAME serve.${name}
      COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/${file}
              --bin $<TARGET_FILE_DIR:opm_cli> --artifacts ${CMAKE_CURRENT_BINARY_DIR}/serve-artifacts)
    set_tests_properties(serve.${name} PROPERTIES TIMEOUT 180 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()

if(TARGET opm_serve)
  opm_test(serve_rules_test SOURCES serve_rules_test.cpp LIBS opm_serve)
  # The golden /metrics text lives beside the tests.
  target_compile_definitions(serve_rules_test PRIVATE OPM_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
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
