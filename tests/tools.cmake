# The tools as processes: opm-sim and opm spawned by a Python test, one ctest
# entry per group so that they run in parallel.
if(TARGET opm_cli AND TARGET opm_sim_tool)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(group TestInfo TestPower TestSettings TestFailures TestSimulator TestRuns TestLogs TestHabits TestNewcomer TestMeter)
    add_test(NAME tools.${group}
      COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tools_test.py
              --bin $<TARGET_FILE_DIR:opm_cli> ${group})
    set_tests_properties(tools.${group} PROPERTIES TIMEOUT 120)
  endforeach()

  add_test(NAME tools.TestInstalled
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tools_test.py
            --bin $<TARGET_FILE_DIR:opm_cli> TestInstalled)
  set_tests_properties(tools.TestInstalled PROPERTIES TIMEOUT 120
    ENVIRONMENT "OPM_CMAKE=${CMAKE_COMMAND};OPM_BUILD_DIR=${PROJECT_BINARY_DIR}")

  add_test(NAME tools.TestWatch
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/watch_test.py --bin $<TARGET_FILE_DIR:opm_cli>)
  set_tests_properties(tools.TestWatch PROPERTIES TIMEOUT 120 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

  # Network ports through ser2net: the tools, pyserial as the reference
  # client, the Python package.
  foreach(group TestTools TestReferenceClient TestPython)
    add_test(NAME network.${group}
      COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/network_test.py
              --bin $<TARGET_FILE_DIR:opm_cli> --lib $<TARGET_FILE:opm> --python-dir ${PROJECT_SOURCE_DIR}/python
              ${group})
    set_tests_properties(network.${group} PROPERTIES TIMEOUT 120 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endforeach()

  # The stateful unit's own rules.
  opm_test(tools_rules_test SOURCES tools_test.cpp LIBS opm_sim_model)
endif()
