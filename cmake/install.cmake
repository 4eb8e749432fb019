# SPDX-License-Identifier: MIT
# install.cmake - what `cmake --install` puts in place: the shared library
# with its soname link, the headers, the man pages, a pkg-config file, a
# CMake package and the examples, so that a program finds libzorv either way.
#
# The `zorv` tool installs itself from tools/; it finds the library beside
# it, under any prefix.
#
# Components, one Debian package each (cmake/packaging.cmake): Runtime (the
# shared object), Development (headers, link, pkg-config, CMake package,
# the library's manual and examples), Tool (the zorv tool, its manual and
# the Wireshark dissector) and Python (the package in python/).

include(CMakePackageConfigHelpers)

set(ZORV_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zorv"
  CACHE STRING "Where the CMake package of libzorv is installed, relative to the prefix")
set(ZORV_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  CACHE STRING "Where zorv.pc is installed, relative to the prefix")
# Debian keeps each package's documents under its own name: the examples
# belong to libzorv-dev.
option(ZORV_DEBIAN_PACKAGES "Install as the Debian packages hold it: compressed manuals, documents under each package's name" OFF)
if(ZORV_DEBIAN_PACKAGES)
  set(ZORV_EXAMPLES_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/libzorv-dev/examples")
else()
  set(ZORV_EXAMPLES_DIR "${CMAKE_INSTALL_DOCDIR}/examples")
endif()
mark_as_advanced(ZORV_CMAKE_DIR ZORV_PKGCONFIG_DIR)

file(RELATIVE_PATH ZORV_TOOL_LIBDIR_FROM_BINDIR
  "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")

install(TARGETS zorv EXPORT zorvTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT Runtime
    NAMELINK_COMPONENT Development)

# No run path where the library goes to a directory that the dynamic
# linker searches anyway (a /usr build, the Debian packages).
list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" _zorv_libdir_is_system)
if(TARGET zorv_tool AND _zorv_libdir_is_system EQUAL -1)
  set_target_properties(zorv_tool PROPERTIES
    INSTALL_RPATH "$ORIGIN/${ZORV_TOOL_LIBDIR_FROM_BINDIR}")
endif()

install(FILES "${PROJECT_SOURCE_DIR}/include/zorv.h" "${PROJECT_SOURCE_DIR}/include/zorv.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT Development)

# --- CMake package ---------------------------------------------------------
#
# The exported target links PkgConfig::JSONC in its interface, since
# json_object is part of zorv.h; the config file re-creates that target in
# the consumer from the consumer's own json-c. Nettle stays private to the
# shared object and needs nothing on the consumer's side.
install(EXPORT zorvTargets
  NAMESPACE zorv::
  FILE zorvTargets.cmake
  DESTINATION "${ZORV_CMAKE_DIR}"
  COMPONENT Development)

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/zorvConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/zorvConfig.cmake"
  INSTALL_DESTINATION "${ZORV_CMAKE_DIR}"
  NO_SET_AND_CHECK_MACRO)
# The soname carries the major version, so only the same major is
# compatible.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/zorvConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/zorvConfig.cmake"
  "${PROJECT_BINARY_DIR}/zorvConfigVersion.cmake"
  DESTINATION "${ZORV_CMAKE_DIR}"
  COMPONENT Development)

# --- pkg-config --------------------------------------------------------------
#
# `cmake --install --prefix DIR` chooses the prefix only at install time,
# so the file is written in two steps: the version and directories now, the
# prefix when installing.
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(ZORV_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(ZORV_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
set(ZORV_PC_PREFIX "@ZORV_PC_PREFIX@")
configure_file("${CMAKE_CURRENT_LIST_DIR}/zorv.pc.in"
  "${PROJECT_BINARY_DIR}/zorv.pc.in" @ONLY)
install(CODE "
  set(ZORV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/zorv.pc.in\" \"${PROJECT_BINARY_DIR}/zorv.pc\" @ONLY)
  " COMPONENT Development)
install(FILES "${PROJECT_BINARY_DIR}/zorv.pc"
  DESTINATION "${ZORV_PKGCONFIG_DIR}" COMPONENT Development)

# --- Manual pages --------------------------------------------------------------
#
# Each exported name has a page of its own, written by scripts/man-pages.py
# from its source man/functions/NAME.md (synopsis, description, return
# value, log lines, threads), with the one-line description and the version
# that added it from the version script; the same sources give libzorv(3)
# its FUNCTIONS section. A name without a source gets no page here, and the
# test manual_pages fails on it. Python writes them; a parent project that
# builds the library alone without a Python gets only libzorv(3) as it is.
# Debian's packages hold the pages compressed (ZORV_DEBIAN_PACKAGES).
file(STRINGS "${PROJECT_SOURCE_DIR}/src/libzorv.map" _zorv_map_lines)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/libzorv.map")
file(GLOB _zorv_page_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/man/functions/*.md")
set(_zorv_man_pages "")
foreach(_line IN LISTS _zorv_map_lines)
  # Two steps: ${CMAKE_MATCH_1} in the same if() would be the last line's.
  if(_line MATCHES "^[ \t]*(Zorv_[A-Za-z0-9_]+);")
    set(_name "${CMAKE_MATCH_1}")
    if(EXISTS "${PROJECT_SOURCE_DIR}/man/functions/${_name}.md")
      list(APPEND _zorv_man_pages "${PROJECT_BINARY_DIR}/man3/${_name}.3")
    endif()
  endif()
endforeach()
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(ZORV_LIBZORV_PAGE "${PROJECT_BINARY_DIR}/man/libzorv.3")
  add_custom_command(
    OUTPUT ${_zorv_man_pages} "${ZORV_LIBZORV_PAGE}"
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/scripts/man-pages.py"
      --map "${PROJECT_SOURCE_DIR}/src/libzorv.map" --pages "${PROJECT_SOURCE_DIR}/man/functions"
      --version "${PROJECT_VERSION}" --out "${PROJECT_BINARY_DIR}/man3"
      --header "${PROJECT_SOURCE_DIR}/include/zorv.h"
      --libzorv "${PROJECT_SOURCE_DIR}/man/libzorv.3" "${ZORV_LIBZORV_PAGE}"
    DEPENDS "${PROJECT_SOURCE_DIR}/scripts/man-pages.py" "${PROJECT_SOURCE_DIR}/src/libzorv.map"
      "${PROJECT_SOURCE_DIR}/include/zorv.h"
      "${PROJECT_SOURCE_DIR}/man/libzorv.3" ${_zorv_page_sources}
    COMMENT "Writing the manual pages of the exported names" VERBATIM)
  add_custom_target(zorv_function_pages ALL DEPENDS ${_zorv_man_pages} "${ZORV_LIBZORV_PAGE}")
else()
  message(STATUS "No Python: libzorv(3) is installed without its FUNCTIONS section, and no page per name")
  set(ZORV_LIBZORV_PAGE "${PROJECT_SOURCE_DIR}/man/libzorv.3")
  set(_zorv_man_pages "")
endif()

# Pages installed as they are, or gzipped (-n: no name or time stamp in
# the file, so that the package is the same from one build to the next).
function(zorv_install_manuals section component)
  if(NOT ZORV_DEBIAN_PACKAGES)
    install(FILES ${ARGN} DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT ${component})
    return()
  endif()
  set(_compressed "")
  foreach(_page IN LISTS ARGN)
    get_filename_component(_file "${_page}" NAME)
    set(_gz "${PROJECT_BINARY_DIR}/man-gz/man${section}/${_file}.gz")
    add_custom_command(OUTPUT "${_gz}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man-gz/man${section}"
      COMMAND gzip -9n -c "${_page}" > "${_gz}"
      DEPENDS "${_page}" VERBATIM)
    list(APPEND _compressed "${_gz}")
  endforeach()
  add_custom_target(zorv_manuals_${section} ALL DEPENDS ${_compressed})
  # The pages that scripts/man-pages.py writes are written by their own
  # target, first: a rule that two targets run could run twice at once.
  if(TARGET zorv_function_pages)
    add_dependencies(zorv_manuals_${section} zorv_function_pages)
  endif()
  install(FILES ${_compressed} DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT ${component})
endfunction()
zorv_install_manuals(1 Tool "${PROJECT_SOURCE_DIR}/man/zorv.1")
zorv_install_manuals(3 Development "${ZORV_LIBZORV_PAGE}" ${_zorv_man_pages})

# --- Examples --------------------------------------------------------------------
#
# The examples build on their own against the installed library, with the
# Makefile (pkg-config) or the CMakeLists.txt (find_package).
install(FILES
  "${PROJECT_SOURCE_DIR}/examples/device.c"
  "${PROJECT_SOURCE_DIR}/examples/watch.cpp"
  "${PROJECT_SOURCE_DIR}/examples/device.py"
  "${PROJECT_SOURCE_DIR}/examples/discover.py"
  "${PROJECT_SOURCE_DIR}/examples/Makefile"
  "${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt"
  DESTINATION "${ZORV_EXAMPLES_DIR}" COMPONENT Development)

# --- Wireshark dissector -----------------------------------------------------------
#
# The script stays at share/zorv/wireshark/zorv.lua, for tshark -X
# lua_script: and the personal plugin folder; a link to it goes into the
# folder of global Lua plugins, LIBDIR/wireshark/plugins (Debian's Wireshark
# loads every script there by itself), made relative so that it holds under
# any prefix.
install(FILES "${PROJECT_SOURCE_DIR}/wireshark/zorv.lua"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/zorv/wireshark" COMPONENT Tool)
set(ZORV_WIRESHARK_PLUGINS_DIR "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins")
file(RELATIVE_PATH _zorv_lua_link
  "${CMAKE_INSTALL_FULL_LIBDIR}/wireshark/plugins" "${CMAKE_INSTALL_FULL_DATADIR}/zorv/wireshark/zorv.lua")
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/wireshark-plugins")
file(CREATE_LINK "${_zorv_lua_link}" "${PROJECT_BINARY_DIR}/wireshark-plugins/zorv.lua" SYMBOLIC)
install(FILES "${PROJECT_BINARY_DIR}/wireshark-plugins/zorv.lua"
  DESTINATION "${ZORV_WIRESHARK_PLUGINS_DIR}" COMPONENT Tool)

# --- The bridge's service ------------------------------------------------------------
#
# zorv-bridge@SITE.service runs `zorv bridge` for one site with its
# /etc/zorv/bridge-SITE.conf. Its ExecStart names the tool under the prefix
# of the install (chosen at install time, as for zorv.pc), in systemd's
# unit folder of that prefix: /lib/systemd/system for Debian's packages.
if(ZORV_DEBIAN_PACKAGES)
  set(ZORV_SYSTEMD_UNIT_DIR "/lib/systemd/system")
else()
  set(ZORV_SYSTEMD_UNIT_DIR "lib/systemd/system")
endif()
install(CODE "
  set(ZORV_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/systemd/zorv-bridge@.service.in\"
    \"${PROJECT_BINARY_DIR}/systemd/zorv-bridge@.service\" @ONLY)
  " COMPONENT Tool)
install(FILES "${PROJECT_BINARY_DIR}/systemd/zorv-bridge@.service"
  DESTINATION "${ZORV_SYSTEMD_UNIT_DIR}" COMPONENT Tool)
