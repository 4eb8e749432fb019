# SPDX-License-Identifier: MIT
# packaging-debian.cmake - what Debian asks of each package beside its
# files (ZORV_DEBIAN_PACKAGES, set by `make package`):
#
#   /usr/share/doc/PACKAGE/copyright             DEP-5, from the LICENSE files
#   /usr/share/doc/PACKAGE/changelog.Debian.gz   from CHANGELOG.md
#   /usr/share/doc/PACKAGE/changelog.gz          CHANGELOG.md itself
#   libzorv0's symbols, shlibs and ldconfig trigger (control files)
#
# Everything comes from the files that hold it in the tree, so that the
# packages cannot drift from them.

set(_zorv_deb_dir "${PROJECT_BINARY_DIR}/debian")
file(MAKE_DIRECTORY "${_zorv_deb_dir}")

# --- copyright -------------------------------------------------------------------
#
# The project's licence and that of the JSON test suite copied into the
# fuzz corpus: both are the MIT licence, which DEP-5 names Expat.
function(zorv_license_text file out_holder out_text)
  file(STRINGS "${file}" _lines)
  set(_holder "")
  set(_text "")
  set(_body FALSE)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^Copyright \\(c\\) (.*)$")
      set(_holder "${CMAKE_MATCH_1}")
      set(_body TRUE)
    elseif(_body)
      if(_line STREQUAL "")
        string(APPEND _text " .\n")
      else()
        string(APPEND _text " ${_line}\n")
      endif()
    endif()
  endforeach()
  # No blank line right after the copyright line in the licence paragraph.
  string(REGEX REPLACE "^ \\.\n" "" _text "${_text}")
  string(REGEX REPLACE "\n$" "" _text "${_text}")
  if(_holder STREQUAL "" OR _text STREQUAL "")
    message(FATAL_ERROR "${file}: no \"Copyright (c) ...\" line followed by the licence")
  endif()
  set(${out_holder} "${_holder}" PARENT_SCOPE)
  set(${out_text} "${_text}" PARENT_SCOPE)
endfunction()
zorv_license_text("${PROJECT_SOURCE_DIR}/LICENSE" _zorv_holder _zorv_license)
zorv_license_text("${PROJECT_SOURCE_DIR}/fuzz/corpus/jsontestsuite/LICENSE" _zorv_jts_holder _zorv_jts_license)
if(NOT _zorv_license STREQUAL _zorv_jts_license)
  message(FATAL_ERROR "the JSON test suite's licence is no longer the project's: "
    "give it a License paragraph of its own in ${CMAKE_CURRENT_LIST_FILE}")
endif()
set(_zorv_copyright "${_zorv_deb_dir}/copyright")
file(CONFIGURE OUTPUT "${_zorv_copyright}" @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: libzorv
Upstream-Contact: @CPACK_DEBIAN_PACKAGE_MAINTAINER@
Source: @CPACK_PACKAGE_HOMEPAGE_URL@

Files: *
Copyright: @_zorv_holder@
License: Expat

Files: fuzz/corpus/jsontestsuite/*
Copyright: @_zorv_jts_holder@
License: Expat
Comment: The JSONTestSuite corpus, replayed by the fuzz targets' tests.

License: Expat
@_zorv_license@
")

# --- changelogs --------------------------------------------------------------------
set(_zorv_changelog "${_zorv_deb_dir}/changelog.Debian.gz")
set(_zorv_upstream_changelog "${_zorv_deb_dir}/changelog.gz")
add_custom_command(OUTPUT "${_zorv_changelog}"
  COMMAND ${ZORV_PACKAGE_PYTHON} "${CMAKE_CURRENT_LIST_DIR}/deb/changelog.py"
    "${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${_zorv_deb_version}" "${CPACK_DEBIAN_PACKAGE_MAINTAINER}"
    > "${_zorv_deb_dir}/changelog.Debian"
  COMMAND gzip -9n -f "${_zorv_deb_dir}/changelog.Debian"
  DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${CMAKE_CURRENT_LIST_DIR}/deb/changelog.py"
  VERBATIM)
add_custom_command(OUTPUT "${_zorv_upstream_changelog}"
  COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/CHANGELOG.md" > "${_zorv_upstream_changelog}"
  DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
  VERBATIM)
add_custom_target(zorv_debian_docs ALL DEPENDS "${_zorv_changelog}" "${_zorv_upstream_changelog}")

foreach(_comp IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${_comp}" _upper)
  set(_pkg "${CPACK_DEBIAN_${_upper}_PACKAGE_NAME}")
  install(FILES "${_zorv_copyright}" "${_zorv_changelog}" "${_zorv_upstream_changelog}"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_pkg}" COMPONENT ${_comp})
endforeach()

# --- symbols, shlibs, trigger ----------------------------------------------------------
#
# The symbols file lists every name of the version script with the
# release that brought its node: ZORV_0 came with 0.1, ZORV_X.Y with X.Y.
# A program built against libzorv-dev then depends on the oldest libzorv0
# that has every name it uses.
set(_zorv_soname "libzorv.so.${PROJECT_VERSION_MAJOR}")
file(STRINGS "${PROJECT_SOURCE_DIR}/src/libzorv.map" _zorv_map_lines)
set(_zorv_symbols "${_zorv_soname} libzorv0 #MINVER#\n* Build-Depends-Package: libzorv-dev\n")
set(_zorv_node "")
foreach(_line IN LISTS _zorv_map_lines)
  if(_line MATCHES "^(ZORV_[0-9.]+)[ \t]*{")
    set(_zorv_node "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^ZORV_" "" _since "${_zorv_node}")
    if(_since STREQUAL "0")
      set(_since "0.1")
    endif()
    string(APPEND _zorv_symbols " ${_zorv_node}@${_zorv_node} ${_since}.0\n")
  elseif(_line MATCHES "^[ \t]*(Zorv_[A-Za-z0-9_]+);")
    string(APPEND _zorv_symbols " ${CMAKE_MATCH_1}@${_zorv_node} ${_since}.0\n")
  endif()
endforeach()
file(CONFIGURE OUTPUT "${_zorv_deb_dir}/symbols" CONTENT "${_zorv_symbols}")
file(CONFIGURE OUTPUT "${_zorv_deb_dir}/shlibs" CONTENT
  "libzorv ${PROJECT_VERSION_MAJOR} libzorv0 (>= ${PROJECT_VERSION})\n")
# ldconfig runs once per dpkg run, through its trigger, instead of from
# maintainer scripts of the package's own.
file(CONFIGURE OUTPUT "${_zorv_deb_dir}/triggers" CONTENT "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${_zorv_deb_dir}/symbols;${_zorv_deb_dir}/shlibs;${_zorv_deb_dir}/triggers")
