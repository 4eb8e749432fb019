# SPDX-License-Identifier: MIT
# packaging-post.cmake - run by cpack once the packages are built, to mend
# what CPack writes and offers no way to change:
#
# - A package with a shared object in /usr/lib gets postinst and postrm
#   scripts that call ldconfig; libzorv0 has Debian's ldconfig trigger
#   instead (packaging-debian.cmake), so the scripts are taken out.
# - A -dbgsym package's md5sums names the files by their path in CPack's
#   staging directory; it is written again with the installed paths. Its
#   debug files get compressed sections and the mode 0644, as dh_strip
#   gives them, and its documents are those of the package it belongs to
#   (a link, as in Debian's own -dbgsym packages).
find_program(_zorv_dpkg_deb dpkg-deb REQUIRED)
find_program(_zorv_objcopy objcopy REQUIRED)

set(_zorv_packages "")
foreach(_file IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_dir "${_file}" DIRECTORY)
  file(GLOB _ddebs "${_dir}/*.ddeb")
  list(APPEND _zorv_packages "${_file}" ${_ddebs})
endforeach()
list(REMOVE_DUPLICATES _zorv_packages)

function(zorv_write_md5sums tree)
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(FILTER _files EXCLUDE REGEX "^DEBIAN/")
  list(SORT _files)
  set(_sums "")
  foreach(_f IN LISTS _files)
    if(NOT IS_SYMLINK "${tree}/${_f}")
      file(MD5 "${tree}/${_f}" _md5)
      string(APPEND _sums "${_md5}  ${_f}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${_sums}")
endfunction()

foreach(_deb IN LISTS _zorv_packages)
  get_filename_component(_name "${_deb}" NAME)
  if(NOT _name MATCHES "^libzorv0_.*\\.deb$" AND NOT _name MATCHES "-dbgsym_.*\\.ddeb$")
    continue()
  endif()
  set(_tree "${CPACK_TOPLEVEL_DIRECTORY}/repack")
  file(REMOVE_RECURSE "${_tree}")
  execute_process(COMMAND ${_zorv_dpkg_deb} --raw-extract "${_deb}" "${_tree}"
    COMMAND_ERROR_IS_FATAL ANY)
  if(_name MATCHES "^libzorv0_")
    if(NOT EXISTS "${_tree}/DEBIAN/triggers")
      message(FATAL_ERROR "${_name} has no ldconfig trigger: the maintainer scripts stay")
    endif()
    file(REMOVE "${_tree}/DEBIAN/postinst" "${_tree}/DEBIAN/postrm")
  else()
    string(REGEX REPLACE "-dbgsym_.*" "" _of "${_name}")
    file(GLOB_RECURSE _debug LIST_DIRECTORIES false "${_tree}/usr/lib/debug/*.debug")
    foreach(_d IN LISTS _debug)
      execute_process(COMMAND ${_zorv_objcopy} --compress-debug-sections "${_d}"
        COMMAND_ERROR_IS_FATAL ANY)
      file(CHMOD "${_d}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endforeach()
    file(MAKE_DIRECTORY "${_tree}/usr/share/doc")
    file(CREATE_LINK "${_of}" "${_tree}/usr/share/doc/${_of}-dbgsym" SYMBOLIC)
    zorv_write_md5sums("${_tree}")
  endif()
  execute_process(COMMAND ${_zorv_dpkg_deb} --root-owner-group -Zxz --build "${_tree}" "${_deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${_tree}")
endforeach()
