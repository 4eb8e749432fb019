# SPDX-License-Identifier: MIT
# packaging.cmake - Debian packages with CPack, one per install component
# (cmake/install.cmake):
#
#   libzorv0      Runtime      the shared object
#   libzorv-dev   Development  headers, link, pkg-config, CMake package,
#                              libzorv(3) and the examples
#   zorv          Tool         the zorv tool, zorv(1), the Wireshark dissector
#   python3-zorv  Python       the Python package, when the tree has one
#
# `make package` configures a build for the prefix /usr (so that the
# library lands in Debian's multiarch directory) and runs cpack there.
# Dependencies on json-c, Nettle and the C and C++ runtimes come from
# dpkg-shlibdeps; those between the four packages are written here.
#
# The build is configured as a Debian maintainer's would be: Debian's
# compiler and linker flags with every hardening feature (mk/packages.mk),
# binaries stripped with their debug symbols in -dbgsym packages, and the
# copyright, changelogs, symbols, shlibs and ldconfig trigger that Debian
# asks for (packaging-debian.cmake).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorv)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://example.org/libzorv")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "libzorv developers <libzorv@example.org>")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each package's description starts with its own summary line. CPack
# puts the project-wide summary in front of every description unless that
# summary is CPack's own default, so it is left at the default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(_zorv_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

# The components that this tree installs, in the order above; Python only
# once python/ installs its package.
get_cmake_property(_zorv_components COMPONENTS)
set(CPACK_COMPONENTS_ALL "")
foreach(_comp Runtime Development Tool Python)
  if(_comp IN_LIST _zorv_components)
    list(APPEND CPACK_COMPONENTS_ALL ${_comp})
  endif()
endforeach()
# Anything installed outside these would be in no package.
foreach(_comp IN LISTS _zorv_components)
  if(NOT _comp IN_LIST CPACK_COMPONENTS_ALL)
    message(WARNING "Install component '${_comp}' goes into no Debian package: "
      "give its install() one of Runtime, Development, Tool, Python")
  endif()
endforeach()

# Runtime.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzorv0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Multicast device bus library\nlibzorv lets programs take part in a multicast bus of devices: one UDP\ngroup, one JSON message per datagram, optionally signed with\nHMAC-SHA256. This package holds the shared library.")

# Development: zorv.h includes json-c's header and zorv.pc names json-c and,
# for static links, Nettle.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzorv-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libzorv0 (= ${_zorv_deb_version}), libjson-c-dev, nettle-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "Multicast device bus library - development files\nHeaders (C and C++), the pkg-config file and CMake package, the manual\nlibzorv(3) and example programs for libzorv.")

# Tool.
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME zorv)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
# iproute2: zorv sandbox sets up its link with ip.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libzorv0 (= ${_zorv_deb_version}), iproute2")
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
  "Watch, query and simulate a zorv device bus\nThe zorv tool monitors a bus, sends messages, simulates devices and\ndiscovers them. The package also holds a Lua dissector that shows the\nbus in Wireshark and tshark, which load it by themselves.")

# Python: Python over the shared library with a compiled module of its
# own (zorv._ext), for the architecture and the Python of the build.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zorv)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libzorv0 (>= ${_zorv_deb_version}), python3")
# Byte-compiled on installation and cleaned on removal, as dh_python3 does
# for Debian's own packages.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_LIST_DIR}/deb/postinst;${CMAKE_CURRENT_LIST_DIR}/deb/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Multicast device bus library - Python package\nThe zorv package: libzorv in Python, with a compiled module of its own.")

# Each binary package with ELF files gets its -dbgsym package (.ddeb)
# holding their debug symbols; the binaries themselves are stripped.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

if(ZORV_DEBIAN_PACKAGES)
  # Debian's interpreter, as for the Python package.
  find_program(ZORV_PACKAGE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(ZORV_PACKAGE_PYTHON NAMES python3 REQUIRED)
  # The compiled module is for this Python's version only.
  execute_process(COMMAND ${ZORV_PACKAGE_PYTHON} -c
    "import sys; print('%d.%d;%d.%d' % (sys.version_info[0], sys.version_info[1], sys.version_info[0], sys.version_info[1] + 1))"
    OUTPUT_VARIABLE _zorv_py_range OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  list(GET _zorv_py_range 0 _zorv_py_this)
  list(GET _zorv_py_range 1 _zorv_py_next)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "libzorv0 (>= ${_zorv_deb_version}), python3 (>= ${_zorv_py_this}), python3 (<< ${_zorv_py_next})")
  include(${CMAKE_CURRENT_LIST_DIR}/packaging-debian.cmake)
endif()
# Maintainer scripts that CPack writes by itself are taken out of the
# packages once built (packaging-post.cmake).
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/packaging-post.cmake")

# dpkg-shlibdeps finds the tool's libzorv.so.0 in the staged Runtime
# component, where the library it just built lives.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/packaging-stage.cmake")
set(CPACK_ZORV_LIBDIR "${CMAKE_INSTALL_LIBDIR}")

include(CPack)
