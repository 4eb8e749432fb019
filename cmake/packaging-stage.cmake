# SPDX-License-Identifier: MIT
# packaging-stage.cmake - read by cpack when it runs. dpkg-shlibdeps must
# find the tool's libzorv.so.0 where cpack has just staged the Runtime
# component; no package of the system provides it yet.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/${CPACK_SYSTEM_NAME}/DEB/${CPACK_PACKAGE_FILE_NAME}/Runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_ZORV_LIBDIR}")
endif()
