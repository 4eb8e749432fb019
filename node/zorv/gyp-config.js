// SPDX-License-Identifier: MIT
// gyp-config.js - where binding.gyp finds libzorv and node-addon-api:
//   node gyp-config.js include   libzorv's include directories, one a line
//   node gyp-config.js cflags    node-addon-api's, as a system directory
//   node gyp-config.js libs      the link flags, one a line
// A build tree of the library is named by ZORV_INCLUDE_DIR and
// ZORV_LIBRARY_DIR; otherwise pkg-config's zorv.pc says, and failing that
// the system's directories are used.
'use strict';
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const SYSTEM_LIBRARY_DIRS = ['/usr/lib', '/lib', '/usr/lib64', '/lib64'];

function pkgConfig(args) {
  try {
    return execFileSync('pkg-config', args.concat(['zorv']), { encoding: 'utf8' })
      .trim()
      .split(/\s+/)
      .filter(Boolean);
  } catch {
    return null;
  }
}

function includeDirs() {
  const dirs = [];
  if (process.env.ZORV_INCLUDE_DIR) {
    dirs.push(path.resolve(process.env.ZORV_INCLUDE_DIR));
  } else {
    const flags = pkgConfig(['--cflags-only-I']) || [];
    for (const f of flags) dirs.push(f.replace(/^-I/, ''));
  }
  return dirs;
}

// The library's directory goes into the addon's run path unless the
// dynamic linker searches it anyway.
function linkFlags() {
  let dirs = [];
  if (process.env.ZORV_LIBRARY_DIR) {
    dirs = [path.resolve(process.env.ZORV_LIBRARY_DIR)];
  } else {
    const flags = pkgConfig(['--libs-only-L']) || [];
    dirs = flags.map((f) => f.replace(/^-L/, ''));
  }
  const out = [];
  for (const d of dirs) {
    out.push('-L' + d);
    if (!SYSTEM_LIBRARY_DIRS.includes(d) && !d.startsWith('/usr/lib/')) out.push('-Wl,-rpath,' + d);
  }
  // json-c too: zorv.h is written in its types, and the addon calls it.
  out.push('-lzorv', '-ljson-c');
  return out;
}

// Its headers are not this package's to keep free of warnings.
function compileFlags() {
  return ['-isystem', path.resolve(__dirname, require('node-addon-api').include_dir.replace(/^"|"$/g, ''))];
}

const what = process.argv[2];
if (what === 'include') console.log(includeDirs().join('\n'));
else if (what === 'cflags') console.log(compileFlags().join('\n'));
else if (what === 'libs') console.log(linkFlags().join('\n'));
else {
  console.error('usage: node gyp-config.js include|cflags|libs');
  process.exit(2);
}
