// SPDX-License-Identifier: MIT
// The addon on a private bus: joins and their errors, messages both ways
// with their bodies, refusals with their codes, the standard answers of a
// served device, goodbye, and discover().
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { insidePrivateBus, OUTSIDE } = require('./helpers');
if (!insidePrivateBus()) {
  test('bus', { skip: OUTSIDE }, () => {});
  return;
}

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zorv = require('..');
const { freshPort, waitFor, collect, randomKey } = require('./helpers');

// Two members of one bus: what one sends the other hears.
function pair(options = {}) {
  const port = freshPort();
  const a = zorv.Bus.join({ port, ...options, ...(options.a || {}) });
  const b = zorv.Bus.join({ port, ...options, ...(options.b || {}) });
  return { a, b, port, close: () => (a.close(), b.close()) };
}

test('the version is the library\'s and the package\'s', () => {
  const pkg = require('../package.json');
  assert.match(zorv.version(), /^\d+\.\d+\.\d+$/);
  assert.equal(zorv.version(), pkg.version);
});

test('a join that fails says why, with the library\'s code', () => {
  const cases = [
    [{ group: '10.1.2.3' }, 'NOT_MULTICAST'],
    [{ group: 'ff02::1' }, 'NEEDS_INTERFACE'],
    [{ group: '239.255.77.77', interface: 'no-such-if0' }, 'UNKNOWN_INTERFACE'],
  ];
  for (const [options, codeName] of cases) {
    assert.throws(
      () => zorv.Bus.join({ port: freshPort(), ...options }),
      (e) => e instanceof zorv.ZorvError && e.codeName === codeName && e.code > 0 && /cannot join/.test(e.message),
      codeName
    );
  }
  assert.throws(() => zorv.Bus.join({ port: 70000 }), RangeError);
  assert.throws(() => zorv.Bus.join({ key: 'abc' }), TypeError);
});

test('a message and its body arrive as sent, with header and sender', async () => {
  const { a, b, close } = pair();
  try {
    const dev = new zorv.Device({ devType: 'test.sender' });
    const body = { level: 3, name: 'ünïcode \u2603', nested: { list: [1, 2.5, null, true] }, empty: {} };
    const got = waitFor(b, 'message', (m) => m.source === dev.addr);
    a.send(dev, 'notify', 'set.level', body);
    const m = await got;
    assert.equal(m.accepted, true);
    assert.equal(m.msgType, 'notify');
    assert.equal(m.action, 'set.level');
    assert.equal(m.devType, 'test.sender');
    assert.equal(m.cipher, 'none');
    assert.deepEqual(m.targets, []);
    assert.deepEqual(m.body, body);
    assert.ok(m.timestamp > 1.7e9);
    assert.equal(m.sender.family, 'IPv4');
    assert.ok(m.sender.port > 0);
    assert.ok(m.length > 0);

    const target = '00000000-0000-4000-8000-000000000001';
    const again = waitFor(b, 'message', (m2) => m2.source === dev.addr && m2.action === 'bare');
    a.send(dev, 'request', 'bare', undefined, target);
    const bare = await again;
    assert.equal(bare.body, undefined);
    assert.deepEqual(bare.targets, [target]);
  } finally {
    close();
  }
});

test('IPv6: a message on an IPv6 group', async () => {
  const { a, b, close } = pair({ group: 'ff15::7477' });
  try {
    const dev = new zorv.Device('test.six');
    const got = waitFor(b, 'message', (m) => m.source === dev.addr);
    a.send(dev, 'notify', 'six', { n: 6 });
    const m = await got;
    assert.equal(m.sender.family, 'IPv6');
    assert.deepEqual(m.body, { n: 6 });
  } finally {
    close();
  }
});

test('a body that is not one JSON value is refused before anything is sent', () => {
  const bus = zorv.Bus.join({ port: freshPort() });
  try {
    const dev = new zorv.Device('test.body');
    for (const text of ['{"a":', 'NaN', '{"a":1} {"b":2}', '']) {
      assert.throws(
        () => bus.sendText(dev, 'notify', 'x', text),
        (e) => e instanceof zorv.ZorvError && e.codeName === 'BODY',
        JSON.stringify(text)
      );
    }
    assert.throws(() => bus.send(dev, '', 'x'), TypeError);
    assert.throws(() => bus.send({}, 'notify', 'x'), TypeError);
  } finally {
    bus.close();
  }
  assert.throws(() => bus.send(new zorv.Device('test.body'), 'notify', 'x'), /closed/);
});

test('signed: the right key is accepted, a wrong one refused with its code and claimed source', async () => {
  const key = randomKey();
  const port = freshPort();
  const keyed = zorv.Bus.join({ port, key });
  const same = zorv.Bus.join({ port, key: key.toString('hex') });
  const other = zorv.Bus.join({ port, key: randomKey() });
  try {
    const dev = new zorv.Device('test.signed');
    const ok = waitFor(keyed, 'message', (m) => m.source === dev.addr);
    same.send(dev, 'notify', 'hello', { a: 1 });
    const m = await ok;
    assert.equal(m.cipher, 'hmac-sha256');
    assert.match(m.signature, /^[0-9a-f]{64}$/);

    const forger = new zorv.Device('test.forger');
    const refused = waitFor(keyed, 'refused', (r) => r.claimedSource === forger.addr);
    other.send(forger, 'notify', 'hello', { a: 1 });
    const r = await refused;
    assert.equal(r.accepted, false);
    assert.equal(r.code, zorv.Refusal.SIGNATURE);
    assert.equal(r.name, 'SIGNATURE');
    assert.equal(r.reason, zorv.refusalText(zorv.Refusal.SIGNATURE));
    assert.ok(r.sender.port > 0);
  } finally {
    keyed.close();
    same.close();
    other.close();
  }
});

test('key files: 64 hex digits and a newline, anything else refused', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorv-key-'));
  try {
    const key = randomKey();
    const good = path.join(dir, 'good.key');
    fs.writeFileSync(good, key.toString('hex') + '\n', { mode: 0o600 });
    assert.deepEqual(zorv.readKeyFile(good), key);
    for (const [name, text] of [
      ['short', 'abcd\n'],
      ['spaces', ' ' + key.toString('hex')],
      ['two-lines', key.toString('hex') + '\n\n'],
      ['long', 'a'.repeat(5000)],
    ]) {
      const f = path.join(dir, name);
      fs.writeFileSync(f, text);
      assert.throws(() => zorv.readKeyFile(f), TypeError, name);
    }
    assert.equal(zorv.deriveKey('pass phrase').length, 32);
    assert.deepEqual(zorv.deriveKey('pass phrase'), zorv.deriveKey('pass phrase'));
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
});

test('a served device answers the standard requests and hears the rest', async () => {
  const { a, b, close } = pair();
  try {
    const lamp = new zorv.Device({ devType: 'test.lamp', vendorId: 'Acme', productId: 'L1', version: '2.0' });
    const asker = new zorv.Device('test.asker');
    const announced = waitFor(b, 'message', (m) => m.source === lamp.addr && m.action === 'alive');
    a.serve(lamp);
    assert.equal((await announced).body.timeout, 60);

    const description = waitFor(b, 'message', (m) => m.source === lamp.addr && m.action === 'getDescription');
    b.send(asker, 'request', 'getDescription', undefined, [lamp.addr]);
    const d = await description;
    assert.equal(d.msgType, 'reply');
    assert.deepEqual(d.targets, [asker.addr]);
    assert.equal(d.body.vendorId, 'Acme');
    assert.equal(d.body.productId, 'L1');

    const alive = waitFor(b, 'message', (m) => m.source === lamp.addr && m.action === 'alive');
    b.send(asker, 'request', 'isAlive', { spreadMs: 50 });
    assert.equal((await alive).body.timeout, 60);

    // Its own request reaches the device, with what the bus did for it.
    const heard = waitFor(lamp, 'message', (m) => m.action === 'getLevel');
    const onBus = waitFor(a, 'message', (m) => m.action === 'getLevel');
    b.send(asker, 'request', 'getLevel', { unit: '%' }, [lamp.addr]);
    const req = await heard;
    assert.deepEqual(req.body, { unit: '%' });
    assert.deepEqual(req.concerns, [lamp.addr]);
    assert.equal((await onBus).answered, false);
    const reply = waitFor(b, 'message', (m) => m.source === lamp.addr && m.action === 'getLevel');
    a.reply(lamp, req, { level: 7 });
    const rep = await reply;
    assert.equal(rep.msgType, 'reply');
    assert.deepEqual(rep.targets, [asker.addr]);
    assert.deepEqual(rep.body, { level: 7 });

    // What targets another device, and the standard requests, stay away.
    const stray = collect(lamp, 'message', () => true, 300);
    b.send(asker, 'request', 'getLevel', {}, ['00000000-0000-4000-8000-000000000009']);
    b.send(asker, 'request', 'getDescription', undefined, [lamp.addr]);
    b.send(asker, 'request', 'isAlive', {});
    assert.deepEqual(await stray, []);
  } finally {
    close();
  }
});

test('a keyed bus serves signed only: an unsigned request is not the device\'s', async () => {
  const key = randomKey();
  const port = freshPort();
  const keyed = zorv.Bus.join({ port, key });
  const plain = zorv.Bus.join({ port });
  try {
    const dev = keyed.serve(new zorv.Device('test.closed'));
    const asker = new zorv.Device('test.asker');
    const seen = waitFor(keyed, 'message', (m) => m.source === asker.addr);
    const stray = collect(dev, 'message', () => true, 300);
    const answers = collect(plain, 'message', (m) => m.source === dev.addr && m.action === 'getDescription', 300);
    plain.send(asker, 'request', 'getDescription', undefined, [dev.addr]);
    plain.send(asker, 'request', 'getLevel', {}, [dev.addr]);
    const m = await seen;
    assert.equal(m.cipher, 'none');
    assert.deepEqual(m.concerns, []);
    assert.deepEqual(await stray, []);
    assert.deepEqual(await answers, []);
  } finally {
    keyed.close();
    plain.close();
  }
});

test('close says goodbye for every served device; unserve for one', async () => {
  const { a, b, close } = pair();
  try {
    const one = a.serve(new zorv.Device('test.one'));
    const two = a.serve(new zorv.Device('test.two'));
    const bye = (dev) => waitFor(b, 'message', (m) => m.source === dev.addr && m.action === 'alive' && m.body.timeout === 0);
    const byeOne = bye(one);
    a.unserve(one);
    await byeOne;
    const byeTwo = bye(two);
    a.close();
    await byeTwo;
    assert.equal(a.closed, true);
  } finally {
    close();
  }
});

test('discover() finds the served devices with their descriptions', async () => {
  const { a, b, close } = pair();
  try {
    const devices = [
      new zorv.Device({ devType: 'test.lamp', vendorId: 'Acme' }),
      new zorv.Device({ devType: 'test.lamp', vendorId: 'Acme' }),
      new zorv.Device({ devType: 'other.thing', productId: 'T' }),
    ];
    for (const d of devices) a.serve(d, { announce: false });
    const started = Date.now();
    const found = await b.discover({ timeout: 10000, expect: 3 });
    assert.ok(Date.now() - started < 5000, 'expect ends the discovery early');
    assert.deepEqual(found.map((d) => d.addr).sort(), devices.map((d) => d.addr).sort());
    const other = found.find((d) => d.devType === 'other.thing');
    assert.equal(other.description.productId, 'T');
    assert.equal(other.timeout, 60);

    // Asked again within a second of their answers, the devices answer once
    // their own interval (1 s) has passed, not before.
    const lamps = await b.discover({ timeout: 1600, devTypes: ['test.any'] });
    assert.deepEqual(lamps.map((d) => d.devType), ['test.lamp', 'test.lamp']);
  } finally {
    close();
  }
});

test('discover() takes a description from the alive answer and asks nothing more', async () => {
  const { a, b, close } = pair();
  try {
    // A device by hand: it answers a query asking for descriptions with its
    // own in the alive answer, and never answers getDescription.
    const dev = new zorv.Device({ devType: 'test.hand' });
    const asked = [];
    a.on('message', (m) => {
      if (m.msgType !== 'request' || m.source === dev.addr) return;
      asked.push(m.action);
      if (m.action === 'isAlive' && m.body && m.body.describe === true)
        a.send(dev, 'notify', 'alive', { timeout: 120, description: { vendorId: 'Acme' } });
    });
    const found = await b.discover({ timeout: 10000, expect: 1 });
    assert.deepEqual(
      found.map((d) => [d.addr, d.description]),
      [[dev.addr, { vendorId: 'Acme' }]]
    );
    assert.deepEqual(asked, ['isAlive'], 'no getDescription for a device that described itself');
  } finally {
    close();
  }
});

test('discover() on its own bus: joins, asks, leaves', async () => {
  const port = freshPort();
  const bus = zorv.Bus.join({ port });
  try {
    const dev = bus.serve(new zorv.Device({ devType: 'test.solo', url: 'http://device.invalid/' }));
    const found = await zorv.discover({ port, timeout: 2000, expect: 1 });
    assert.equal(found.length, 1);
    assert.equal(found[0].addr, dev.addr);
    assert.equal(found[0].description.url, 'http://device.invalid/');
  } finally {
    bus.close();
  }
});

test('a listener that throws goes to uncaughtException, and the bus reads on', async () => {
  const { execFile } = require('node:child_process');
  const script = `
    const zorv = require(${JSON.stringify(require.resolve('..'))});
    const bus = zorv.Bus.join({ port: ${freshPort()} });
    const dev = new zorv.Device('test.thrower');
    const caught = [];
    process.on('uncaughtException', (e) => {
      caught.push(e.message);
      if (caught.length === 2) { console.log(JSON.stringify(caught)); bus.close(); }
    });
    bus.on('message', (m) => { throw new Error('threw on ' + m.action); });
    bus.send(dev, 'notify', 'one');
    setTimeout(() => bus.send(dev, 'notify', 'two'), 50);
    setTimeout(() => process.exit(3), 5000).unref();`;
  const out = await new Promise((resolve, reject) =>
    execFile(process.execPath, ['-e', script], (err, stdout) => (err ? reject(err) : resolve(stdout)))
  );
  assert.deepEqual(JSON.parse(out), ['threw on one', 'threw on two']);
});
