# Installation: the shared library, its public headers, a CMake package
# (imported target opm::opm) and a pkg-config file.
#
# libopm.so links Boost and the thread library privately; nothing of them
# shows in its headers, so the package asks consumers for neither.
include(CMakePackageConfigHelpers)

set(OPM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/opm)

install(TARGETS opm EXPORT opmTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# opm.dll does not export the supervisor (opm.exe compiles it in), so a
# Windows tree ships no header of it.
set(OPM_HEADERS_LEFT_OUT)
if(WIN32)
  set(OPM_HEADERS_LEFT_OUT PATTERN "UnitSupervisor.h" EXCLUDE)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/opm
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" ${OPM_HEADERS_LEFT_OUT})
install(FILES ${PROJECT_BINARY_DIR}/include/opm/opm_export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/opm)

install(EXPORT opmTargets
  NAMESPACE opm::
  FILE opmTargets.cmake
  DESTINATION ${OPM_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/opmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/opmConfig.cmake
  INSTALL_DESTINATION ${OPM_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/opmConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/opmConfig.cmake
  ${PROJECT_BINARY_DIR}/opmConfigVersion.cmake
  DESTINATION ${OPM_INSTALL_CMAKEDIR})

# The .pc file finds its prefix from its own place, so the tree can be
# installed under any prefix (cmake --install --prefix, DESTDIR) and moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(OPM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(OPM_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(OPM_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  # One ".." for each component of <libdir>/pkgconfig.
  string(REPLACE "/" ";" OPM_PC_COMPONENTS "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  set(OPM_PC_PREFIX "\${pcfiledir}")
  foreach(component IN LISTS OPM_PC_COMPONENTS)
    if(component)
      string(APPEND OPM_PC_PREFIX "/..")
    endif()
  endforeach()
  set(OPM_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(OPM_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/opm.pc.in ${PROJECT_BINARY_DIR}/opm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/opm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Windows: the DLL's exports as a .def file, beside the import library.
if(WIN32)
  install(FILES ${PROJECT_BINARY_DIR}/opm.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
