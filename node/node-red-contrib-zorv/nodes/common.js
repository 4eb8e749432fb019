// SPDX-License-Identifier: MIT
// common.js - what the zorv nodes share: the Node-RED message of a bus
// message, and the status of a failure.
'use strict';

// A bus message as a Node-RED message: the body as payload, the action as
// topic, the rest of the header under msg.zorv.
function toMsg(m) {
  return {
    topic: m.action,
    payload: m.body,
    zorv: {
      msgType: m.msgType,
      action: m.action,
      source: m.source,
      devType: m.devType,
      targets: m.targets,
      cipher: m.cipher,
      timestamp: m.timestamp,
      sender: m.sender,
    },
  };
}

// Shown under the node and logged: the library's code name when it has one.
function fail(node, err, msg) {
  const code = err && err.codeName ? err.codeName : 'error';
  node.status({ fill: 'red', shape: 'ring', text: code });
  node.error(err && err.message ? err.message : String(err), msg);
}

// An empty filter takes everything; "set.*" every action that starts so.
function matches(filter, value) {
  if (!filter) return true;
  if (filter.endsWith('*')) return typeof value === 'string' && value.startsWith(filter.slice(0, -1));
  return filter === value;
}

// The device of a node's settings; an empty address gets a fresh one
// (the editor gives every new node its own, kept in the flow).
function deviceOptions(config) {
  const opt = { devType: config.devType || 'nodered.device' };
  if (config.addr) opt.addr = config.addr;
  for (const k of ['vendorId', 'productId', 'version', 'url']) if (config[k]) opt[k] = config[k];
  if (config.alivemax !== undefined && config.alivemax !== '') opt.alivemax = Number(config.alivemax);
  return opt;
}

module.exports = { toMsg, fail, matches, deviceOptions };
