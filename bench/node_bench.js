// SPDX-License-Identifier: MIT
// The Node.js addon beside the C library, in one run on one private bus.
//
// For each case the same signed message goes round the bus both ways:
// through the addon (a JavaScript body sent with Bus.send, heard as a
// 'message' event in the event loop and read back as JavaScript values)
// and through the library's own benchmark, zorv_bench, both ways it has: the
// body as a json-c tree (lib/...) and as text on the view path (view/...,
// what the addon itself uses), each with a blocking read. They are run in
// turns, several rounds, so that the ratios hold on a busy machine; the
// table at the end has the median of each and the ratios, Node.js / C.
//
// Opens bus sockets, so it runs only inside the private-bus namespace:
//   scripts/private-bus node bench/node_bench.js build/bench/zorv_bench
// (`make bench-node` does that.)
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zorv = require('zorv');

const GROUP = '239.255.42.18'; // only ever on the private bus
const PORT = 7441;
const TARGET = '00000000-0000-4000-8000-0000000000aa';
const KIB = 1024;
const BATCH = 32; // datagrams queued for one turn of the receive rate, as zorv_bench

const compact = (v) => JSON.stringify(v).length;

// Sensor readings padded to size bytes of compact JSON, as zorv_bench's.
function readings(size) {
  const items = [];
  const body = { readings: items, pad: '' };
  let length = compact(body);
  for (let i = 0; ; i++) {
    const r = { id: i, name: `probe-${i}`, value: 21.25 + (i % 7), ok: i % 3 !== 0 };
    const added = compact(r) + (items.length ? 1 : 0);
    if (length + added > size) break;
    items.push(r);
    length += added;
  }
  body.pad = 'x'.repeat(size - length);
  return body;
}

// One string of prose, size bytes of compact JSON, as zorv_bench's.
function prose(size) {
  const words = 'the quick brown fox jumps over the lazy dog 0123456789 ';
  const n = size - compact({ text: '' });
  return { text: words.repeat(Math.ceil(n / words.length) + 1).slice(0, n) };
}

// [name, zorv_bench case after lib/ or view/, body or null for the receive rate]
const CASES = [
  ['round trip, small', 'roundtrip/signed/small', { timeout: 120 }],
  ['round trip, 60 KiB string', 'roundtrip/signed/string/60K', prose(60 * KIB)],
  ['round trip, 60 KiB floats', 'roundtrip/signed/readings/60K', readings(60 * KIB)],
  ['receive rate, small', 'capacity/q32/signed/small', null],
];
const SIDES = ['lib/', 'view/'];

const bus = zorv.Bus.join({ group: GROUP, port: PORT, passphrase: 'benchmark pass phrase' });
const device = new zorv.Device({ devType: 'bench.node' });

// Seconds of n round trips: each message is sent once the last came back.
function roundTrips(body, n) {
  return new Promise((resolve) => {
    let left = n;
    const start = process.hrtime.bigint();
    const on = (m) => {
      if (m.source !== device.addr) return;
      if (m.body === undefined) throw new Error('no body');
      if (--left === 0) {
        bus.off('message', on);
        resolve(Number(process.hrtime.bigint() - start) / 1e9);
      } else bus.send(device, 'notify', 'alive', body, [TARGET]);
    };
    bus.on('message', on);
    bus.send(device, 'notify', 'alive', body, [TARGET]);
  });
}

// Seconds to take in n messages, BATCH queued at a time before the clock runs.
async function receiveRate(n) {
  const body = { timeout: 120 };
  const turns = Math.max(1, Math.floor(n / BATCH));
  let took = 0;
  for (let t = 0; t < turns; t++) {
    for (let i = 0; i < BATCH; i++) bus.send(device, 'notify', 'alive', body, [TARGET]);
    took += await new Promise((resolve) => {
      let left = BATCH;
      const start = process.hrtime.bigint();
      const on = (m) => {
        if (m.source !== device.addr || --left > 0) return;
        bus.off('message', on);
        resolve(Number(process.hrtime.bigint() - start) / 1e9);
      };
      bus.on('message', on);
    });
  }
  return (took * n) / (turns * BATCH);
}

// Seconds per operation of run(n), with n grown until a run takes at least
// `least` seconds.
async function perOp(run, least) {
  let n = 16;
  for (;;) {
    const took = await run(n);
    if (took >= least || n >= 1 << 22) return took / n;
    n = Math.max(n * 2, Math.floor((n * least) / Math.max(took, 1e-6)));
  }
}

// Seconds per operation of each zorv_bench case (the median of its runs).
function cFigures(bench, cases) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'node-bench-'));
  try {
    const out = path.join(dir, 'c.json');
    execFileSync(bench, [
      `--benchmark_filter=^(${cases.join('|')})/`,
      '--benchmark_repetitions=1',
      '--benchmark_min_time=0.3',
      `--benchmark_out=${out}`,
      '--benchmark_out_format=json',
    ], { stdio: ['ignore', 'ignore', 'inherit'] });
    const report = JSON.parse(fs.readFileSync(out, 'utf8'));
    const byName = new Map();
    for (const b of report.benchmarks) {
      if (b.run_type !== 'iteration') continue;
      let s = b.real_time * { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 }[b.time_unit];
      if (b.batch) s /= b.batch; // one iteration reads a whole batch
      if (!byName.has(b.run_name)) byName.set(b.run_name, []);
      byName.get(b.run_name).push(s);
    }
    return cases.map((c) => {
      const name = [...byName.keys()].sort().find((n) => new RegExp('^' + c + '/').test(n));
      if (!name) throw new Error(`zorv_bench has no case ${c}`);
      return median(byName.get(name));
    });
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

async function main() {
  const [bench, ...rest] = process.argv.slice(2);
  if (!bench) {
    console.error('usage: node_bench.js ZORV_BENCH [--rounds N] [--json FILE]');
    process.exit(2);
  }
  const opt = (name, dflt) => (rest.includes(name) ? rest[rest.indexOf(name) + 1] : dflt);
  const rounds = Number(opt('--rounds', 5));
  const patterns = SIDES.flatMap((side) => CASES.map(([, c]) => side + c));
  const cTimes = patterns.map(() => []);
  const nodeTimes = CASES.map(() => []);
  for (let r = 0; r < rounds; r++) {
    cFigures(bench, patterns).forEach((t, i) => cTimes[i].push(t));
    for (let i = 0; i < CASES.length; i++) {
      const body = CASES[i][2];
      nodeTimes[i].push(await perOp((n) => (body ? roundTrips(body, n) : receiveRate(n)), 0.3));
    }
  }
  const rows = [];
  const col = (v, w, d = 2) => v.toFixed(d).padStart(w);
  console.log(
    'case'.padEnd(28) + 'C tree µs'.padStart(11) + 'C view µs'.padStart(11) + 'Node.js µs'.padStart(12) +
      '/ C tree'.padStart(10) + '/ C view'.padStart(10)
  );
  CASES.forEach(([name, , body], i) => {
    const tree = median(cTimes[i]);
    const view = median(cTimes[CASES.length + i]);
    const n = median(nodeTimes[i]);
    rows.push({ case: name, c_tree_us: tree * 1e6, c_view_us: view * 1e6, node_us: n * 1e6,
      ratio_tree: n / tree, ratio_view: n / view });
    console.log(name.padEnd(28) + col(tree * 1e6, 11) + col(view * 1e6, 11) + col(n * 1e6, 12) +
      col(n / tree, 10) + col(n / view, 10));
    if (!body)
      console.log(''.padEnd(28) + col(1 / tree, 11, 0) + col(1 / view, 11, 0) + col(1 / n, 12, 0) +
        '  messages per second');
  });
  const json = opt('--json');
  if (json) fs.writeFileSync(json, JSON.stringify(rows, null, 1));
  bus.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
