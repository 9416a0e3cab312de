# What `cmake --install` puts where: the real library, its headers, a CMake
# package (find_package(Purlane) -> Purlane::Purlane), a pkg-config file, the
# udev rule (Linux), the purlane tool with its man page and bash completion,
# the demo on Linux (the virtual library in a private folder, purlane-vm and
# purlane-demo), and Odrin where it is built. Windows builds also get
# Purlane.lib, an import library for MSVC made from purlane.def.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PURLANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Purlane)
set(PURLANE_INSTALL_UDEVRULESDIR lib/udev/rules.d CACHE STRING
    "Where the udev rule goes, relative to the prefix (udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d)")

# Library: Purlane.dll in bin and libPurlane.dll.a in lib on Windows;
# libPurlane.so.1.x.y with its soname and development links elsewhere.
install(TARGETS Purlane EXPORT PurlaneTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The public headers: relay-library/include as it is (the target's
# INSTALL_INTERFACE names this folder).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/relay-library/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

# CMake package.
install(EXPORT PurlaneTargets
  NAMESPACE Purlane::
  FILE PurlaneTargets.cmake
  DESTINATION ${PURLANE_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/PurlaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install/PurlaneConfig.cmake
  INSTALL_DESTINATION ${PURLANE_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/install/PurlaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/install/PurlaneConfig.cmake
  ${PROJECT_BINARY_DIR}/install/PurlaneConfigVersion.cmake
  DESTINATION ${PURLANE_INSTALL_CMAKEDIR})

# pkg-config file. Its prefix is found from the file's own place, so the
# tree works wherever it is installed (cmake --install --prefix, DESTDIR).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PURLANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(PURLANE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _pc_up "${_pc_up}")
  set(PURLANE_PC_PREFIX "\${pcfiledir}/${_pc_up}")
  set(PURLANE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PURLANE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(PURLANE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/purlane.pc.in ${PROJECT_BINARY_DIR}/install/purlane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/purlane.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The purlane tool; installed on Linux it finds the library by a path
# relative to itself, so any prefix works without LD_LIBRARY_PATH.
if(TARGET purlane)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    file(RELATIVE_PATH _bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set_property(TARGET purlane PROPERTY INSTALL_RPATH "\$ORIGIN/${_bin_to_lib}")
  endif()
  install(TARGETS purlane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/cli/purlane.1
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PROJECT_SOURCE_DIR}/cli/purlane.bash-completion
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME purlane)
  endif()
endif()

# The demo (Linux): the library with the virtual modules inside and
# purlane-vm in a private folder, where no program looks for a library of
# its own accord, and purlane-demo, which runs a command with that folder
# first on its library search path. Only the soname link: nothing links
# against this copy.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND TARGET purlane-vm)
  set(PURLANE_INSTALL_DEMODIR ${CMAKE_INSTALL_LIBDIR}/purlane/virtual)
  install(TARGETS PurlaneVirtual LIBRARY DESTINATION ${PURLANE_INSTALL_DEMODIR} NAMELINK_SKIP)
  install(TARGETS purlane-vm RUNTIME DESTINATION ${PURLANE_INSTALL_DEMODIR})
  # The wrapper finds the folder relative to itself, so any prefix works.
  file(RELATIVE_PATH PURLANE_DEMO_FROM_BINDIR "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${PURLANE_INSTALL_DEMODIR}")
  get_target_property(PURLANE_SOVERSION PurlaneVirtual SOVERSION)
  configure_file(${PROJECT_SOURCE_DIR}/cli/purlane-demo.in ${PROJECT_BINARY_DIR}/install/purlane-demo @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/install/purlane-demo DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/cli/purlane-demo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# udev rule, and its installed path for the tool's permission hint.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(FILES ${PROJECT_SOURCE_DIR}/relay-library/udev/70-purlane.rules
    DESTINATION ${PURLANE_INSTALL_UDEVRULESDIR})
  if(IS_ABSOLUTE "${PURLANE_INSTALL_UDEVRULESDIR}")
    set(_udev_rule "${PURLANE_INSTALL_UDEVRULESDIR}/70-purlane.rules")
  else()
    set(_udev_rule "${CMAKE_INSTALL_PREFIX}/${PURLANE_INSTALL_UDEVRULESDIR}/70-purlane.rules")
  endif()
  if(TARGET purlane_cli)
    target_compile_definitions(purlane_cli PRIVATE PURLANE_UDEV_RULE="${_udev_rule}")
  endif()
endif()

# purlaned, where it is built: the service (finding the library relative to
# itself, as the tool does), its man page, systemd unit, sysusers.d entry
# (user purlaned, group purlane), a commented settings file and an example
# access list for the broker.
if(TARGET purlaned)
  file(RELATIVE_PATH _sbin_to_lib "/prefix/${CMAKE_INSTALL_SBINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  set_property(TARGET purlaned PROPERTY INSTALL_RPATH "\$ORIGIN/${_sbin_to_lib}")
  install(TARGETS purlaned RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/purlaned/purlaned.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES ${PROJECT_BINARY_DIR}/purlaned/purlaned.service DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/purlaned/purlaned.sysusers DESTINATION lib/sysusers.d
    RENAME purlaned.conf)
  install(FILES ${PROJECT_SOURCE_DIR}/purlaned/purlaned.conf
    DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/purlaned)
  # The broker decides who may use the MQTT side: an access list to start from.
  install(FILES ${PROJECT_SOURCE_DIR}/purlaned/examples/mosquitto-purlaned.acl
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/purlane/examples)
endif()

# Windows: the dialog program, and an import library for MSVC users.
if(WIN32)
  if(TARGET Odrin)
    install(TARGETS Odrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  if(CMAKE_DLLTOOL)
    set(_purlane_msvc_lib ${PROJECT_BINARY_DIR}/Purlane.lib)
    add_custom_command(OUTPUT ${_purlane_msvc_lib}
      COMMAND ${CMAKE_DLLTOOL} -d ${PROJECT_SOURCE_DIR}/relay-library/purlane.def
              -l ${_purlane_msvc_lib} -D Purlane.dll
      DEPENDS ${PROJECT_SOURCE_DIR}/relay-library/purlane.def
      COMMENT "Import library Purlane.lib for MSVC")
    add_custom_target(purlane_msvc_import_lib ALL DEPENDS ${_purlane_msvc_lib})
    install(FILES ${_purlane_msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    message(WARNING "dlltool not found: Purlane.lib (import library for MSVC) is not made")
  endif()
endif()
