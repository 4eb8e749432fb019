// SPDX-License-Identifier: MIT
// The nodes in Node-RED's test helper, on a private bus, against a bus of
// the zorv package as the other side: the bus's key as a credential, the
// filters of zorv in, zorv out, a zorv device's life, and zorv discover.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

// The tests open bus sockets: only inside the network namespace that
// scripts/private-bus makes and names, never on the machine's network.
if (!process.env.ZORV_PRIVATE_NETNS || fs.readlinkSync('/proc/self/ns/net') !== process.env.ZORV_PRIVATE_NETNS) {
  test('nodes', { skip: 'runs only inside scripts/private-bus (npm test and make test start it)' }, () => {});
  return;
}
const crypto = require('node:crypto');
const helper = require('node-red-node-test-helper');
const zorv = require('zorv');

const busNode = require('../nodes/zorv-bus.js');
const inNode = require('../nodes/zorv-in.js');
const outNode = require('../nodes/zorv-out.js');
const deviceNode = require('../nodes/zorv-device.js');
const discoverNode = require('../nodes/zorv-discover.js');
const allNodes = [busNode, inNode, outNode, deviceNode, discoverNode];

helper.init(require.resolve('node-red'));

let nextPort = 30000 + (process.pid % 20000);
const freshPort = () => ++nextPort;

// Resolves with the first event that pred accepts; rejects after ms.
function waitFor(emitter, event, pred = () => true, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      emitter.removeListener(event, on);
      reject(new Error(`no ${event} as awaited within ${ms} ms`));
    }, ms);
    const on = (m) => {
      if (!pred(m)) return;
      clearTimeout(timer);
      emitter.removeListener(event, on);
      resolve(m);
    };
    emitter.on(event, on);
  });
}

const busConfig = (port, extra = {}) => ({ id: 'bus', type: 'zorv-bus', group: '239.255.77.77', port, ...extra });

test.before(() => new Promise((resolve) => helper.startServer(resolve)));
test.after(() => new Promise((resolve) => helper.stopServer(resolve)));
test.afterEach(() => helper.unload());

test('the key is a password credential: the editor never gets it back', async () => {
  const port = freshPort();
  const key = crypto.randomBytes(32);
  await helper.load(allNodes, [busConfig(port)], { bus: { key: key.toString('hex') } });
  assert.deepEqual(helper._redNodes.getCredentialDefinition('zorv-bus'), { key: { type: 'password' } });
  const config = helper.getNode('bus');
  assert.equal(config.credentials.key, key.toString('hex'));
  assert.equal(config.key, undefined);
});

test('zorv out signs with the bus key: a peer with the key accepts, one without refuses', async () => {
  const port = freshPort();
  const key = crypto.randomBytes(32);
  const addr = crypto.randomUUID();
  const flow = [
    busConfig(port),
    { id: 'out', type: 'zorv out', bus: 'bus', devType: 'nr.sender', addr, msgType: 'notify', action: '' },
  ];
  await helper.load(allNodes, flow, { bus: { key: key.toString('hex') } });
  const keyed = zorv.Bus.join({ port, key });
  const plain = zorv.Bus.join({ port });
  try {
    const accepted = waitFor(keyed, 'message', (m) => m.source === addr);
    const refused = waitFor(plain, 'refused', (r) => r.claimedSource === addr);
    const target = crypto.randomUUID();
    helper.getNode('out').receive({ topic: 'set.level', payload: { level: 4 }, targets: [target] });
    const m = await accepted;
    assert.equal(m.cipher, 'hmac-sha256');
    assert.equal(m.action, 'set.level');
    assert.equal(m.msgType, 'notify');
    assert.equal(m.devType, 'nr.sender');
    assert.deepEqual(m.targets, [target]);
    assert.deepEqual(m.body, { level: 4 });
    assert.equal((await refused).name, 'NO_KEY');
  } finally {
    keyed.close();
    plain.close();
  }
});

test('zorv out reports what cannot be sent, with the library\'s code', async () => {
  const port = freshPort();
  const flow = [busConfig(port), { id: 'out', type: 'zorv out', bus: 'bus', devType: 'nr.sender', msgType: 'notify' }];
  await helper.load(allNodes, flow);
  const out = helper.getNode('out');
  const noAction = waitFor(out, 'call:error');
  out.receive({ payload: 1 });
  assert.match(String((await noAction).args[0]), /no action/);
  const tooLarge = waitFor(out, 'call:error');
  out.receive({ topic: 'big', payload: { blob: 'x'.repeat(70000) } });
  assert.match(String((await tooLarge).args[0]), /too large|does not fit/i);
  const status = waitFor(out, 'call:status', (c) => c.args[0].fill === 'red');
  out.receive({ topic: 'big', payload: { blob: 'x'.repeat(70000) } });
  assert.equal((await status).args[0].text, 'TOO_LARGE');
});

test('zorv in passes what its filters take: type, action (and prefix), source, device type', async () => {
  const port = freshPort();
  const peer = zorv.Bus.join({ port });
  const a = new zorv.Device('sensor.temp');
  const b = new zorv.Device('lamp.dim');
  const sent = [
    [a, 'notify', 'set.level'],
    [a, 'notify', 'temperature'],
    [b, 'request', 'set.level'],
    [b, 'notify', 'set.colour'],
  ];
  const cases = [
    [{}, [0, 1, 2, 3]],
    [{ msgType: 'notify' }, [0, 1, 3]],
    [{ action: 'set.level' }, [0, 2]],
    [{ action: 'set.*' }, [0, 2, 3]],
    [{ source: b.addr }, [2, 3]],
    [{ devType: 'sensor.*' }, [0, 1]],
    [{ msgType: 'notify', devType: 'lamp.dim' }, [3]],
  ];
  try {
    for (const [filter, expected] of cases) {
      const flow = [
        busConfig(port),
        { id: 'in', type: 'zorv in', bus: 'bus', ...filter, wires: [['got'], ['refused']] },
        { id: 'got', type: 'helper' },
        { id: 'refused', type: 'helper' },
      ];
      await helper.load(allNodes, flow);
      const got = [];
      helper.getNode('got').on('input', (msg) => got.push(msg));
      // The last message passes every filter here and ends the case.
      const end = new zorv.Device({ devType: filter.devType ? filter.devType.replace('*', 'end') : 'end.end', addr: filter.source });
      const last = waitFor(helper.getNode('got'), 'input', (msg) => msg.payload && msg.payload.end === true);
      sent.forEach(([dev, msgType, action], i) => peer.send(dev, msgType, action, { i }));
      peer.send(end, filter.msgType || 'notify', filter.action ? filter.action.replace('*', 'end') : 'end', { end: true });
      await last;
      const indices = got.filter((msg) => !msg.payload.end).map((msg) => msg.payload.i);
      assert.deepEqual(indices, expected, JSON.stringify(filter));
      const first = got.find((msg) => msg.payload.i === expected[0]);
      assert.equal(first.topic, sent[expected[0]][2]);
      assert.equal(first.zorv.source, sent[expected[0]][0].addr);
      assert.equal(first.zorv.msgType, sent[expected[0]][1]);
      await helper.unload();
    }
  } finally {
    peer.close();
  }
});

test('zorv in sends refused datagrams on its second output, with their code', async () => {
  const port = freshPort();
  const key = crypto.randomBytes(32);
  const flow = [
    busConfig(port),
    { id: 'in', type: 'zorv in', bus: 'bus', wires: [['got'], ['refused']] },
    { id: 'got', type: 'helper' },
    { id: 'refused', type: 'helper' },
  ];
  await helper.load(allNodes, flow, { bus: { key: key.toString('hex') } });
  const forger = zorv.Bus.join({ port, key: crypto.randomBytes(32) });
  try {
    const dev = new zorv.Device('evil.twin');
    const refused = waitFor(helper.getNode('refused'), 'input', (msg) => msg.payload.claimedSource === dev.addr);
    forger.send(dev, 'notify', 'x', {});
    const msg = await refused;
    assert.equal(msg.topic, 'refused');
    assert.equal(msg.payload.name, 'SIGNATURE');
  } finally {
    forger.close();
  }
});

test('zorv device: announced, answers the standard requests, hands on the rest, replies, says goodbye', async () => {
  const port = freshPort();
  const addr = crypto.randomUUID();
  const flow = [
    busConfig(port),
    {
      id: 'dev', type: 'zorv device', bus: 'bus', devType: 'nr.lamp', addr, vendorId: 'Red', productId: 'L2',
      version: '1.0', alivemax: 10, wires: [['got']],
    },
    { id: 'got', type: 'helper' },
  ];
  const peer = zorv.Bus.join({ port });
  try {
    const announced = waitFor(peer, 'message', (m) => m.source === addr && m.action === 'alive');
    await helper.load(allNodes, flow);
    assert.equal((await announced).body.timeout, 20);

    const asker = new zorv.Device('test.asker');
    const description = waitFor(peer, 'message', (m) => m.source === addr && m.action === 'getDescription');
    peer.send(asker, 'request', 'getDescription', undefined, [addr]);
    const d = await description;
    assert.deepEqual(d.targets, [asker.addr]);
    assert.equal(d.body.vendorId, 'Red');
    assert.equal(d.body.productId, 'L2');
    assert.equal(d.body.version, '1.0');

    const out = waitFor(helper.getNode('got'), 'input');
    peer.send(asker, 'request', 'getLevel', { unit: '%' }, [addr]);
    const msg = await out;
    assert.equal(msg.topic, 'getLevel');
    assert.deepEqual(msg.payload, { unit: '%' });
    assert.equal(msg.zorv.source, asker.addr);

    const reply = waitFor(peer, 'message', (m) => m.source === addr && m.msgType === 'reply' && m.action === 'getLevel');
    helper.getNode('dev').receive({ ...msg, payload: { level: 9 } });
    const r = await reply;
    assert.deepEqual(r.targets, [asker.addr]);
    assert.deepEqual(r.body, { level: 9 });

    const notice = waitFor(peer, 'message', (m) => m.source === addr && m.action === 'level.changed');
    helper.getNode('dev').receive({ topic: 'level.changed', payload: { level: 9 } });
    const n = await notice;
    assert.equal(n.msgType, 'notify');
    assert.deepEqual(n.targets, []);

    const goodbye = waitFor(peer, 'message', (m) => m.source === addr && m.action === 'alive' && m.body.timeout === 0);
    await helper.unload();
    await goodbye;
  } finally {
    peer.close();
  }
});

test('zorv discover finds a zorv device of the same bus and one elsewhere, described', async () => {
  const port = freshPort();
  const addr = crypto.randomUUID();
  const flow = [
    busConfig(port),
    { id: 'dev', type: 'zorv device', bus: 'bus', devType: 'nr.lamp', addr, vendorId: 'Red', wires: [[]] },
    { id: 'find', type: 'zorv discover', bus: 'bus', timeout: 3, expect: 2, wires: [['got']] },
    { id: 'got', type: 'helper' },
  ];
  const peer = zorv.Bus.join({ port });
  try {
    const other = peer.serve(new zorv.Device({ devType: 'js.sensor', productId: 'S1' }), { announce: false });
    await helper.load(allNodes, flow);
    const found = waitFor(helper.getNode('got'), 'input');
    helper.getNode('find').receive({ payload: 'go', keep: 'this' });
    const msg = await found;
    assert.equal(msg.keep, 'this');
    const byAddr = Object.fromEntries(msg.payload.map((d) => [d.addr, d]));
    assert.deepEqual(Object.keys(byAddr).sort(), [addr, other.addr].sort());
    assert.equal(byAddr[addr].devType, 'nr.lamp');
    assert.equal(byAddr[addr].description.vendorId, 'Red');
    assert.equal(byAddr[other.addr].description.productId, 'S1');
  } finally {
    peer.close();
  }
});
