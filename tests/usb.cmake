# Real units on USB: low latency on open, finding ports, the wire trace.
opm_test(low_latency_test SOURCES low_latency_test.cpp LIBS opm_internal)
find_package(nlohmann_json 3 REQUIRED)
opm_test(ports_test SOURCES ports_test.cpp LIBS opm_internal nlohmann_json::nlohmann_json)
target_compile_definitions(ports_test PRIVATE OPM_PORT_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/ports")

# The trace is read when the library is loaded, so the test runs itself again
# with OPM_TRACE set (its own main).
add_executable(trace_test trace_test.cpp)
target_link_libraries(trace_test PRIVATE opm_internal opm_sim GTest::gtest)
target_include_directories(trace_test PRIVATE ${PROJECT_SOURCE_DIR})
gtest_discover_tests(trace_test DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)

# The tools as processes: the trace, ports, the latency timer, long runs.
if(TARGET opm_cli AND TARGET opm_sim_tool)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(group TestTrace TestPorts TestKeepGoing)
    add_test(NAME usb.${group}
      COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/usb_test.py
              --bin $<TARGET_FILE_DIR:opm_cli> ${group})
    set_tests_properties(usb.${group} PROPERTIES TIMEOUT 120)
  endforeach()
endif()
