# SPDX-License-Identifier: MIT
# Debian packages: libzorv0, libzorv-dev, zorv and, once the tree has the
# Python package, python3-zorv, built by CPack in a build of their own for
# the prefix /usr (cmake/packaging.cmake). They land in $(PACKAGE_BUILD).
PACKAGE_BUILD ?= $(BUILD)-package
# Debian's own build flags with every hardening feature (fortify, stack
# protector, relro and bindnow), and debug symbols for the -dbgsym
# packages; Release's -O3 -DNDEBUG come after them.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package:
	@scripts/configure $(PACKAGE_BUILD) -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release \
		"-DCMAKE_C_FLAGS=$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CFLAGS)" \
		"-DCMAKE_CXX_FLAGS=$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
		"-DCMAKE_EXE_LINKER_FLAGS=$$($(DEB_FLAGS) LDFLAGS)" \
		"-DCMAKE_SHARED_LINKER_FLAGS=$$($(DEB_FLAGS) LDFLAGS)" \
		-DZORV_DEBIAN_PACKAGES=ON \
		-DZORV_BUILD_TESTS=OFF -DZORV_BUILD_FUZZ=OFF -DZORV_BUILD_BENCH=OFF -DZORV_BUILD_EXAMPLES=OFF >/dev/null
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	rm -f $(PACKAGE_BUILD)/*.deb $(PACKAGE_BUILD)/*.ddeb
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/*.deb $(PACKAGE_BUILD)/*.ddeb

# The packages checked as files (lintian --pedantic finds no error; the
# tools that build them come from `make deps`; copyright, changelogs,
# manuals, symbols, trigger, stripping and hardening), then installed with
# apt-get into a clean Debian 12 root and used: the tool, a C program built
# with pkg-config, the Python package.
#
# The warnings that lintian still gives, each kept for its reason:
#   initial-upload-closes-no-bugs  the packages are not uploaded to Debian's
#                                  archive, so there is no bug to close.
# The root is bootstrapped once and cached in $(PACKAGE_BUILD), so that
# only the first run pays for the bootstrap.
check-packages: package
	timeout 600 tests/packages/run $(PACKAGE_BUILD)

CHECK_TARGETS += check-packages
.PHONY: package check-packages
