// SPDX-License-Identifier: MIT
// The addon and the C tool on one bus, each checking the other: the tool
// discovers and queries a device served from Node.js, signed, and a Node.js
// bus hears what the tool sends.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { insidePrivateBus, OUTSIDE } = require('./helpers');
if (!insidePrivateBus()) {
  test('tool', { skip: OUTSIDE }, () => {});
  return;
}

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');
const zorv = require('..');
const { freshPort, waitFor, randomKey } = require('./helpers');

const tool = process.env.ZORV_TOOL;
const run = promisify(execFile);

test('the C tool and a Node.js device, signed', { skip: !tool && 'no zorv tool (ZORV_TOOL)' }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorv-tool-'));
  const key = randomKey();
  const keyFile = path.join(dir, 'bus.key');
  fs.writeFileSync(keyFile, key.toString('hex') + '\n', { mode: 0o600 });
  const port = freshPort();
  const bus = zorv.Bus.join({ port, keyFile });
  try {
    const dev = bus.serve(new zorv.Device({ devType: 'test.node', vendorId: 'Node', version: '1' }));
    dev.on('message', (m) => {
      if (m.msgType === 'request' && m.action === 'getLevel') bus.reply(dev, m, { level: 42 });
    });
    const common = ['-p', String(port), '-k', keyFile];

    const found = await run(tool, ['discover', ...common, '--json', '--expect', '1', '-w', '5']);
    const list = JSON.parse(found.stdout);
    assert.equal(list.length, 1);
    assert.equal(list[0].address, dev.addr);
    assert.equal(list[0].type, 'test.node');
    assert.equal(list[0].vendor, 'Node');
    assert.equal(list[0].cipher, 'hmac-sha256');

    const asked = await run(tool, ['query', ...common, '--action', 'getLevel', '--to', dev.addr, '-n', '1', '-j', '-w', '5']);
    const reply = JSON.parse(asked.stdout.trim().split('\n')[0]);
    assert.equal(reply.source, dev.addr);
    assert.equal(reply.cipher, 'hmac-sha256');
    assert.deepEqual(reply.body, { level: 42 });

    const heard = waitFor(bus, 'message', (m) => m.action === 'from.tool');
    await run(tool, ['send', ...common, '--type', 'notify', '--action', 'from.tool', '--body', '{"x":[1,2]}']);
    assert.deepEqual((await heard).body, { x: [1, 2] });
  } finally {
    bus.close();
    fs.rmSync(dir, { recursive: true });
  }
});
