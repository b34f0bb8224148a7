# Libraries for the Windows cross-build, all from Debian's packages.
# Boost's Asio, System and Date_Time, CLI11 and nlohmann-json are used as
# header-only libraries; Boost.Regex is compiled here, once, from the
# sources that windows/fetch-boost-regex.sh fetched (Debian's source package
# of the installed Boost), into a static library.
#
# MinGW sees these headers through a directory that holds only links to
# their folders under /usr/include: adding all of /usr/include would put
# Linux's C headers in front of MinGW's own.
set(OPM_BOOST_INCLUDE /usr/include/boost CACHE PATH "Boost's headers (the boost folder)")
set(OPM_BOOST_REGEX_SOURCES "" CACHE PATH "Boost.Regex sources (the folder holding src/)")
if(NOT EXISTS ${OPM_BOOST_INCLUDE}/version.hpp)
  message(FATAL_ERROR "No Boost headers at ${OPM_BOOST_INCLUDE} (make deps installs them)")
endif()
file(GLOB OPM_BOOST_REGEX_FILES ${OPM_BOOST_REGEX_SOURCES}/src/*.cpp)
if(NOT OPM_BOOST_REGEX_FILES)
  message(FATAL_ERROR "No Boost.Regex sources under OPM_BOOST_REGEX_SOURCES='${OPM_BOOST_REGEX_SOURCES}' "
                      "(windows/fetch-boost-regex.sh fetches them; make windows runs it)")
endif()

set(OPM_BOOST_ROOT ${PROJECT_BINARY_DIR}/linux-headers)
file(MAKE_DIRECTORY ${OPM_BOOST_ROOT})
file(CREATE_LINK ${OPM_BOOST_INCLUDE} ${OPM_BOOST_ROOT}/boost SYMBOLIC)

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${OPM_BOOST_ROOT}
  # No automatic linking (an MSVC feature); Windows Vista and later, as the
  # PE headers say (windows/mingw-w64.cmake).
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB;_WIN32_WINNT=0x0600"
  INTERFACE_LINK_LIBRARIES ws2_32)

add_library(opm_boost_regex STATIC ${OPM_BOOST_REGEX_FILES})
target_link_libraries(opm_boost_regex PUBLIC Boost::headers)
target_compile_options(opm_boost_regex PRIVATE -w)
set_target_properties(opm_boost_regex PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(Boost::regex ALIAS opm_boost_regex)

# The tool's command line and JSON output.
foreach(folder CLI nlohmann)
  if(EXISTS /usr/include/${folder})
    file(CREATE_LINK /usr/include/${folder} ${OPM_BOOST_ROOT}/${folder} SYMBOLIC)
  endif()
endforeach()
if(EXISTS ${OPM_BOOST_ROOT}/CLI/CLI.hpp)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${OPM_BOOST_ROOT})
endif()
if(EXISTS ${OPM_BOOST_ROOT}/nlohmann/json.hpp)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${OPM_BOOST_ROOT})
endif()
