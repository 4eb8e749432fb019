// SPDX-License-Identifier: MIT
// helpers.js - waiting for what is awaited, with a deadline.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');

// Whether this process is inside the private network namespace that
// scripts/private-bus makes (it names it in ZORV_PRIVATE_NETNS): the tests
// open bus sockets, and never on the machine's network.
function insidePrivateBus() {
  try {
    return Boolean(process.env.ZORV_PRIVATE_NETNS) &&
      fs.readlinkSync('/proc/self/ns/net') === process.env.ZORV_PRIVATE_NETNS;
  } catch {
    return false;
  }
}
const OUTSIDE = 'runs only inside scripts/private-bus (npm test and make test start it)';

// Every test joins its own port, so that the tests of one file, and the
// messages that one test leaves behind, never meet.
let nextPort = 20000 + (process.pid % 20000);
function freshPort() {
  nextPort += 1;
  return nextPort;
}

// Resolves with the first event that pred accepts; rejects after ms.
function waitFor(emitter, event, pred = () => true, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      emitter.off(event, on);
      reject(new Error(`no ${event} as awaited within ${ms} ms`));
    }, ms);
    const on = (...args) => {
      if (!pred(...args)) return;
      clearTimeout(timer);
      emitter.off(event, on);
      resolve(args[0]);
    };
    emitter.on(event, on);
  });
}

// Every event that pred accepts during ms: for what must not come.
function collect(emitter, event, pred, ms) {
  return new Promise((resolve) => {
    const seen = [];
    const on = (m) => {
      if (pred(m)) seen.push(m);
    };
    emitter.on(event, on);
    setTimeout(() => {
      emitter.off(event, on);
      resolve(seen);
    }, ms);
  });
}

const randomKey = () => crypto.randomBytes(32);

module.exports = { freshPort, waitFor, collect, randomKey, insidePrivateBus, OUTSIDE };
