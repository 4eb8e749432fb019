# SPDX-License-Identifier: MIT
# Debian packages: libzorv0, libzorv-dev, zorv and, once the tree has the
# Python package, python3-zorv, built by CPack in a build of their own for
# the prefix /usr (cmake/packaging.cmake). They land in $(PACKAGE_BUILD).
PACKAGE_BUILD ?= $(BUILD)-package
package:
	@scripts/configure $(PACKAGE_BUILD) -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release \
		-DZORV_BUILD_TESTS=OFF -DZORV_BUILD_FUZZ=OFF -DZORV_BUILD_BENCH=OFF -DZORV_BUILD_EXAMPLES=OFF >/dev/null
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	rm -f $(PACKAGE_BUILD)/*.deb
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/*.deb

# The packages installed with apt-get into a clean Debian 12 root, then
# used: the tool, a C program built with pkg-config, the Python package.
# The root is bootstrapped once and cached in $(PACKAGE_BUILD): on 2 jobs
# the first run takes about 3 minutes (the /usr build and the bootstrap),
# a later one about 35 seconds.
check-packages: package
	timeout 600 tests/packages/run $(PACKAGE_BUILD)

CHECK_TARGETS += check-packages
.PHONY: package check-packages
