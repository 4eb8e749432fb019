# SPDX-License-Identifier: MIT
# The Python package: its types under mypy --strict (package, examples and
# tests), and its installs as a user makes them, offline: into a venv that
# sees the system's setuptools, and with `cmake --install` into a prefix
# whose Python then imports it.
PYTHON ?= /usr/bin/python3

.PHONY: check-mypy check-python-install

check-mypy:
	MYPYPATH=python mypy --strict --no-incremental --python-executable $(PYTHON) \
		python/zorv python/site_dir.py python/setup.py examples/device.py examples/discover.py tests/python

# pip builds ./python in python/build and python/zorv.egg-info, which each
# of the two checks that install it removes when it ends: they take turns
# under one lock when the deep checks run side by side.
PIP_LOCK = $(BUILD)/python-pip.lock

check-python-install: all
	@set -e; exec 9>$(PIP_LOCK); flock 9; \
	work=$$(mktemp -d); trap 'rm -rf "$$work" python/build python/zorv.egg-info' EXIT; \
	lib=$$(readlink -f $(BUILD)/src/libzorv.so.0); \
	$(PYTHON) -m venv --system-site-packages $$work/venv; \
	$$work/venv/bin/pip install -q --no-index --no-build-isolation --no-cache-dir ./python; \
	(cd $$work && ZORV_LIBRARY=$$lib $$work/venv/bin/python -c \
		'import importlib.metadata as m, zorv; assert "/venv/" in zorv.__file__, zorv.__file__; \
		 assert m.version("zorv") == zorv.__version__, (m.version("zorv"), zorv.__version__); \
		 print("venv:", zorv.__file__, m.version("zorv"))'); \
	cmake --install $(BUILD) --prefix $$work/prefix --component Python > /dev/null; \
	site=$$($(PYTHON) python/site_dir.py $$work/prefix); \
	(cd $$work && PYTHONPATH=$$work/prefix/$$site ZORV_LIBRARY=$$lib $(PYTHON) -c \
		'import zorv; print("prefix:", zorv.__file__, zorv.version())'); \
	test "$$($(PYTHON) python/site_dir.py /usr)" = lib/python3/dist-packages

CHECK_TARGETS += check-mypy check-python-install

# The package beside the library: round trips and the receive rate through
# both, in turns in one process on a private bus, with the ratio table at
# the end. Long, so not part of check; the figures go in bench/README.md.
.PHONY: bench-python
bench-python: configure
	cmake --build $(BUILD) -j $(JOBS) --target zorv zorv_python_ext zorv_python_bench_c
	scripts/private-bus env PYTHONPATH=$(BUILD)/python ZORV_LIBRARY=$(BUILD)/src/libzorv.so.0 \
		$(PYTHON) bench/python_bench.py $(BUILD)/bench/libzorv_python_bench_c.so \
		--json $(BUILD)/bench-python.json

# The offline install of python/README.md, its commands as written there
# (with the venv in a folder of its own), then an import from the venv.
.PHONY: check-python-readme
check-python-readme: all
	flock $(PIP_LOCK) tests/python/readme_install.sh $(PYTHON) $(BUILD)/src/libzorv.so.0

CHECK_TARGETS += check-python-readme

# The compiled module under AddressSanitizer and UndefinedBehaviorSanitizer
# (no recovery): built apart, into a copy of the build's package, and the
# Python tests run on it with the sanitizers' runtimes preloaded into the
# interpreter, which lacks them. The resident-set check is left out: the
# sanitizer's quarantine grows it.
.PHONY: check-python-sanitizers
check-python-sanitizers: all
	@set -e; work=$$(mktemp -d); trap 'rm -rf "$$work"' EXIT; \
	cp -r $(BUILD)/python/zorv "$$work/zorv"; rm -f "$$work"/zorv/_ext*.so; \
	suffix=$$($(PYTHON) -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))'); \
	gcc -std=gnu11 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all \
		-fno-omit-frame-pointer -fPIC -shared $$($(PYTHON)-config --includes) -Iinclude \
		python/zorv/_ext.c python/zorv/_body.c -o "$$work/zorv/_ext$$suffix"; \
	scripts/private-bus env PYTHONPATH="$$work" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
		LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
		ZORV_LIBRARY=$(BUILD)/src/libzorv.so.0 ZORV_TOOL=$(BUILD)/tools/zorv \
		ZORV_LAYOUT_PROBE=$(BUILD)/tests/python/zorv_layout_probe \
		$(PYTHON) -m pytest -q -p no:cacheprovider -W error \
		-k 'not test_dropped_messages_leave_memory_flat' tests/python

CHECK_TARGETS += check-python-sanitizers
