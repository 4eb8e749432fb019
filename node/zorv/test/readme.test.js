// SPDX-License-Identifier: MIT
// The README's device runs as shown: started as `node lamp.js`, found and
// described by the tool, it answers setLevel, and on SIGINT it says
// goodbye and exits with status 0.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { insidePrivateBus, OUTSIDE } = require('./helpers');
if (!insidePrivateBus()) {
  test('readme', { skip: OUTSIDE }, () => {});
  return;
}

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');
const zorv = require('..');
const { waitFor } = require('./helpers');

const tool = process.env.ZORV_TOOL;
const run = promisify(execFile);

test('the README\'s device', { skip: !tool && 'no zorv tool (ZORV_TOOL)' }, async (t) => {
  const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
  const code = readme.match(/```js\n([\s\S]*?)```/)[1];
  assert.ok(code.trim().split('\n').length <= 14, 'a dozen lines');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorv-readme-'));
  t.after(() => fs.rmSync(dir, { recursive: true }));
  fs.writeFileSync(path.join(dir, 'lamp.js'), code);
  // The README's group and port: this test has a private bus of its own.
  const listener = zorv.Bus.join({ group: '239.255.77.77', port: 7477 });
  t.after(() => listener.close());
  const announced = waitFor(listener, 'message', (m) => m.devType === 'example.lamp' && m.action === 'alive');
  // NODE_PATH finds the package as an install does.
  const env = { ...process.env, NODE_PATH: path.join(__dirname, '..', '..') };
  const lamp = spawn(process.execPath, ['lamp.js'], { cwd: dir, env, stdio: 'inherit' });
  t.after(() => lamp.kill('SIGKILL'));
  const exited = new Promise((resolve) => lamp.on('exit', (status, signal) => resolve({ status, signal })));
  const addr = (await announced).source;

  const { stdout } = await run(tool, ['discover', '--json', '--expect', '1', '-w', '5']);
  const found = JSON.parse(stdout);
  assert.equal(found[0].address, addr);
  assert.equal(found[0].vendor, 'Acme');
  const asked = await run(tool, ['query', '--action', 'setLevel', '--body', '{"level":7}', '--to', addr, '-n', '1', '-j']);
  assert.deepEqual(JSON.parse(asked.stdout.trim().split('\n')[0]).body, { level: 7 });

  const goodbye = waitFor(listener, 'message', (m) => m.source === addr && m.body && m.body.timeout === 0);
  lamp.kill('SIGINT');
  await goodbye;
  assert.deepEqual(await exited, { status: 0, signal: null });
});
