// SPDX-License-Identifier: MIT
// A real Node-RED, started here inside the private bus with the example
// flow of the documentation (docs/node-red/lamp-flow.json), checked from
// the C side with the zorv tool: the flow's lamp is discovered and
// described, answers its requests as a device, and, asked to, discovers
// the bus itself and finds a device that the tool plays; when Node-RED
// stops, the lamp says goodbye. The bus is signed, its key a credential of
// the bus node: the editor's API says that there is one and never gives it,
// nor does the flow. The editor listens on 127.0.0.1 only, and
// nothing in the settings lets Node-RED reach out (no telemetry, no update
// check, no palette catalogue, no installs).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

// The tests open bus sockets: only inside the network namespace that
// scripts/private-bus makes and names, never on the machine's network.
if (!process.env.ZORV_PRIVATE_NETNS || fs.readlinkSync('/proc/self/ns/net') !== process.env.ZORV_PRIVATE_NETNS) {
  test('runtime', { skip: 'runs only inside scripts/private-bus (npm test and make test start it)' }, () => {});
  return;
}
const { spawn, execFile } = require('node:child_process');
const crypto = require('node:crypto');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');
const zorv = require('zorv');

const tool = process.env.ZORV_TOOL;
const run = promisify(execFile);
const flowFile = path.join(__dirname, '..', '..', '..', 'docs', 'node-red', 'lamp-flow.json');
const redMain = require.resolve('node-red/red.js');

// A port that nothing on 127.0.0.1 holds, for the editor.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Calls fn until it returns a value (not undefined), for at most ms.
async function eventually(fn, ms, what) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      const v = await fn();
      if (v !== undefined) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`${what}: not within ${ms} ms${last ? ` (${last.message})` : ''}`);
}

function settingsText(uiPort) {
  return `module.exports = ${JSON.stringify(
    {
      uiHost: '127.0.0.1',
      uiPort,
      flowFile: 'flows.json',
      credentialSecret: false,
      telemetry: { enabled: false, updateNotification: false },
      diagnostics: { enabled: false, ui: false },
      runtimeState: { enabled: false, ui: false },
      externalModules: { autoInstall: false, palette: { allowInstall: false, allowUpdate: false, allowUpload: false } },
      editorTheme: { tours: false, palette: { catalogues: [] }, projects: { enabled: false } },
      logging: { console: { level: 'info', metrics: false, audit: false } },
    },
    null,
    2
  )};\n`;
}

test('the example flow in a real Node-RED, checked from the C side', { skip: !tool && 'no zorv tool (ZORV_TOOL)', timeout: 120000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorv-node-red-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const flow = JSON.parse(fs.readFileSync(flowFile, 'utf8'));
  const lamp = flow.find((n) => n.type === 'zorv device');
  const busConfig = flow.find((n) => n.type === 'zorv-bus');
  const port = String(busConfig.port);
  fs.writeFileSync(path.join(dir, 'flows.json'), JSON.stringify(flow));
  // The key as the editor stores a credential (unencrypted here: the
  // settings have no credential secret), and as the tool reads a key file.
  const key = crypto.randomBytes(32).toString('hex');
  fs.writeFileSync(path.join(dir, 'flows_cred.json'), JSON.stringify({ [busConfig.id]: { key } }));
  const keyFile = path.join(dir, 'bus.key');
  fs.writeFileSync(keyFile, key + '\n', { mode: 0o600 });
  const uiPort = await freePort();
  fs.writeFileSync(path.join(dir, 'settings.js'), settingsText(uiPort));
  // Node-RED finds the nodes in its user directory, as an install puts them.
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(path.join(__dirname, '..'), path.join(dir, 'node_modules', 'node-red-contrib-zorv'));

  // A device that the tool plays, for the flow to find.
  const cDevice = { addr: crypto.randomUUID(), devType: 'test.cdevice', vendorId: 'C side' };
  fs.writeFileSync(path.join(dir, 'cdevice.json'), JSON.stringify(cDevice));
  const played = spawn(tool, ['device', '-q', '-p', port, '-k', keyFile, '-c', path.join(dir, 'cdevice.json')], {
    stdio: 'ignore',
  });
  t.after(() => played.kill('SIGTERM'));

  // This process listens too, for the goodbye at the end.
  const listener = zorv.Bus.join({ port, keyFile });
  t.after(() => listener.close());

  let log = '';
  const red = spawn(process.execPath, [redMain, '--settings', path.join(dir, 'settings.js'), '--userDir', dir], {
    env: process.env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  red.stdout.on('data', (d) => (log += d));
  red.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => red.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => red.kill('SIGKILL'));

  const common = ['-p', port, '-k', keyFile, '-w', '3', '-j'];
  // The tool discovers the flow's lamp, described.
  const lampSeen = await eventually(async () => {
    const { stdout } = await run(tool, ['discover', ...common]);
    return JSON.parse(stdout).find((d) => d.address === lamp.addr);
  }, 60000, `the lamp in the tool's discovery (Node-RED said: ${log})`);
  assert.equal(lampSeen.type, 'example.lamp');
  assert.equal(lampSeen.vendor, 'Example');
  assert.equal(lampSeen.product, 'Lamp');
  assert.equal(lampSeen.cipher, 'hmac-sha256');
  assert.match(log, /Server now running at http:\/\/127\.0\.0\.1:\d+\//);

  // The editor's view of the bus node and of the flow: no key.
  const editor = `http://127.0.0.1:${uiPort}`;
  const credentials = await (await fetch(`${editor}/credentials/zorv-bus/${busConfig.id}`)).json();
  assert.deepEqual(credentials, { has_key: true });
  const flows = await (await fetch(`${editor}/flows`)).text();
  assert.match(flows, /zorv-bus/);
  assert.doesNotMatch(flows, new RegExp(key));

  const ask = async (action, body) => {
    const args = ['query', ...common, '--action', action, '--to', lamp.addr, '-n', '1'];
    if (body !== undefined) args.push('--body', JSON.stringify(body));
    const { stdout } = await run(tool, args);
    const reply = JSON.parse(stdout.trim().split('\n')[0]);
    assert.equal(reply.source, lamp.addr);
    assert.equal(reply.action, action);
    return reply.body;
  };
  assert.deepEqual(await ask('setLevel', { level: 7 }), { level: 7 });
  assert.deepEqual(await ask('getLevel'), { level: 7 });

  // Asked to, the flow discovers the bus: the tool's device and itself.
  const args = ['query', '-p', port, '-k', keyFile, '-w', '8', '-j', '--action', 'discover', '--to', lamp.addr, '-n', '1'];
  const { stdout } = await run(tool, args);
  const devices = JSON.parse(stdout.trim().split('\n')[0]).body.devices;
  const byAddr = Object.fromEntries(devices.map((d) => [d.addr, d]));
  assert.deepEqual(byAddr[cDevice.addr], { addr: cDevice.addr, devType: 'test.cdevice', vendorId: 'C side' });
  assert.equal(byAddr[lamp.addr].devType, 'example.lamp');

  // Stopped, the lamp says goodbye.
  const goodbye = new Promise((resolve) =>
    listener.on('message', (m) => m.source === lamp.addr && m.action === 'alive' && m.body.timeout === 0 && resolve(m))
  );
  red.kill('SIGINT');
  await goodbye;
  await exited;
  assert.doesNotMatch(log, /\[error\]/, log);
  if (process.env.ZORV_SHOW_LOG) console.log(log);
});
