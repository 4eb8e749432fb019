// SPDX-License-Identifier: MIT
// build-addon.js - builds the addon with node-gyp against the headers of
// the Node.js that runs this script (--nodedir: its own prefix), so that
// nothing is downloaded. npm runs it on install; further arguments go to
// node-gyp.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const nodedir = path.dirname(path.dirname(process.execPath));
if (!fs.existsSync(path.join(nodedir, 'include', 'node', 'node_api.h'))) {
  console.error(
    `zorv: no Node.js headers under ${nodedir}/include/node ` +
      '(Debian: apt-get install libnode-dev, or the nodejs package that ships them)'
  );
  process.exit(1);
}

// npm names the node-gyp it bundles to the scripts it runs; without npm,
// the one bundled beside this Node.js.
const candidates = [
  process.env.npm_config_node_gyp,
  path.join(nodedir, 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'),
  path.join(nodedir, 'share', 'nodejs', 'node-gyp', 'bin', 'node-gyp.js'),
].filter(Boolean);
const gyp = candidates.find((p) => fs.existsSync(p));
if (!gyp) {
  console.error('zorv: node-gyp not found (it comes with npm)');
  process.exit(1);
}

const args = [gyp, 'rebuild', '--release', `--nodedir=${nodedir}`, ...process.argv.slice(2)];
const run = spawnSync(process.execPath, args, { cwd: __dirname, stdio: 'inherit' });
process.exit(run.status === null ? 1 : run.status);
