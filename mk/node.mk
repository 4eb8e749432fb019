# SPDX-License-Identifier: MIT
# The Node.js packages (node/): their TypeScript declarations under tsc
# --strict, and both packages as npm packs them, installed as a user
# installs them: the addon built by npm's node-gyp against this Node.js's
# headers and this build's library, then loaded by a program, and the nodes
# listed by Node-RED's own loader. About 30 seconds; nothing without
# Node.js (`make deps` installs the npm packages).
NODE ?= node
NPM ?= npm

.PHONY: check-node-types check-node-pack

check-node-types:
	@if ! command -v $(NODE) >/dev/null; then echo "check-node-types: no Node.js, skipped"; exit 0; fi; \
	cd node/zorv && $(NODE) node_modules/typescript/bin/tsc -p types-check && echo "types: the declarations take the README's device"

check-node-pack: all
	@if ! command -v $(NODE) >/dev/null; then echo "check-node-pack: no Node.js, skipped"; exit 0; fi; \
	set -e; work=$$(mktemp -d); trap 'rm -rf "$$work"' EXIT; root=$$(pwd); \
	(cd node/zorv && $(NPM) pack --silent --pack-destination "$$work" >/dev/null); \
	(cd node/node-red-contrib-zorv && $(NPM) pack --silent --pack-destination "$$work" >/dev/null); \
	ls "$$work"/zorv-*.tgz "$$work"/node-red-contrib-zorv-*.tgz; \
	tar -tzf "$$work"/node-red-contrib-zorv-*.tgz | grep -qx package/examples/lamp-flow.json; \
	mkdir "$$work/app"; cd "$$work/app"; echo '{"name":"app","version":"1.0.0","private":true}' > package.json; \
	ZORV_INCLUDE_DIR=$$root/include ZORV_LIBRARY_DIR=$$(readlink -f $$root/$(BUILD)/src) \
		$(NPM) install --no-audit --no-fund --prefer-offline --loglevel=error "$$work"/zorv-*.tgz "$$work"/node-red-contrib-zorv-*.tgz; \
	cp $$root/node/check-install.js .; NODE_PATH=$$root/node/node-red-contrib-zorv/node_modules $(NODE) check-install.js

CHECK_TARGETS += check-node-types check-node-pack

# The addon beside the library: round trips and the receive rate through
# both, in turns on one private bus, with the ratio table at the end. Long,
# so not part of check; the figures go in bench/README.md.
.PHONY: bench-node
bench-node: configure
	cmake --build $(BUILD) -j $(JOBS) --target zorv_node_addon zorv_bench
	scripts/private-bus env NODE_PATH=node ZORV_ADDON=$(BUILD)/node/zorv/build/Release/zorv.node \
		$(NODE) bench/node_bench.js $(BUILD)/bench/zorv_bench --json $(BUILD)/bench-node.json
