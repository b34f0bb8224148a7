# The port-keyed functions, the C header, unloading, the exported symbols,
# the installed package and the Python wrapper.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

opm_test(flat_test SOURCES flat_test.cpp LIBS opm)
opm_test(flat_rules_test SOURCES flat_rules_test.cpp LIBS opm_internal)
opm_test(failure_kind_test SOURCES failure_kind_test.cpp LIBS opm)

# Loads libopm.so itself with dlopen, so it must not link it.
opm_test(unload_test SOURCES unload_test.cpp LIBS ${CMAKE_DL_LIBS})
target_compile_definitions(unload_test PRIVATE OPM_LIBRARY_PATH="$<TARGET_FILE:opm>")
add_dependencies(unload_test opm)

# The C header as plain C99, every warning an error.
add_executable(c_header_test c_header_test.c)
set_target_properties(c_header_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(c_header_test PRIVATE -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(c_header_test PRIVATE opm)
add_test(NAME c_header_test COMMAND c_header_test)

# A simulated unit in a process of its own, for the consumers and Python.
add_executable(sim_host sim_host.cpp)
target_link_libraries(sim_host PRIVATE opm_sim)

add_test(NAME exported_symbols
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/symbols_test.py ${CMAKE_NM} $<TARGET_FILE:opm>)

add_test(NAME package_consumers
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/run_consumers.sh
          ${PROJECT_BINARY_DIR} $<TARGET_FILE:sim_host> ${CMAKE_COMMAND} ${CMAKE_C_COMPILER})
set_tests_properties(package_consumers PROPERTIES TIMEOUT 300)

# The Python package's tests (pytest), on the package and the library that
# `cmake --install` puts into a temporary prefix, against opm-sim: one test
# a file, so that ctest runs them side by side.
file(GLOB opm_python_test_files RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/python
  CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/python/test_*.py)
set(OPM_PYTHON_TESTS "")
foreach(file IN LISTS opm_python_test_files)
  get_filename_component(stem ${file} NAME_WE)
  add_test(NAME python.${stem}
    COMMAND ${OPM_PYTHON} -m pytest -p no:cacheprovider -v ${CMAKE_CURRENT_SOURCE_DIR}/python/${file})
  set_tests_properties(python.${stem} PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "OPM_TEST_BUILD=${PROJECT_BINARY_DIR};OPM_TEST_SOURCE=${PROJECT_SOURCE_DIR};OPM_TEST_CMAKE=${CMAKE_COMMAND};OPM_TEST_PYTHON_DIR=${OPM_PYTHON_DIR};OPM_TEST_VERSION=${PROJECT_VERSION};PYTHONDONTWRITEBYTECODE=1"
    ENVIRONMENT_MODIFICATION "OPM_LIBRARY=unset:;PYTHONPATH=unset:")
  list(APPEND OPM_PYTHON_TESTS python.${stem})
endforeach()

# The library's version.
opm_test(version_test SOURCES version_test.cpp LIBS opm)
target_compile_definitions(version_test PRIVATE OPM_TEST_VERSION="${PROJECT_VERSION}")
