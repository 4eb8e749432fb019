// SPDX-License-Identifier: MIT
// check-install.js - run in a folder where both packs were installed with
// npm (make check-node-pack): the addon loads and runs the library, and
// Node-RED's own loader finds the five nodes. NODE_PATH names where
// Node-RED's registry is.
'use strict';
const zorv = require('zorv');

if (zorv.version() !== require('zorv/package.json').version)
  throw new Error(`the library is ${zorv.version()}, the package ${require('zorv/package.json').version}`);
const device = new zorv.Device('pack.check');
console.log('installed:', require.resolve('zorv'), zorv.version(), device.addr);

const registry = require('@node-red/registry/lib/localfilesystem');
registry.init({ userDir: process.cwd() });
const all = registry.getNodeFiles(false);
const found = Object.keys(all['node-red-contrib-zorv'].nodes).sort().join(' ');
if (found !== 'zorv-bus zorv-device zorv-discover zorv-in zorv-out') throw new Error(`Node-RED finds ${found}`);
console.log('Node-RED finds:', found);
