// SPDX-License-Identifier: MIT
// Compiled with tsc --strict --noEmit (make check): the declarations take
// a device program as the README writes it, and refuse what is wrong.
import { Bus, Device, discover, Message, Refused, ZorvError } from 'zorv';

const bus = Bus.join({ group: '239.255.77.77', port: 7477, keyFile: '/dev/null' });
const lamp = bus.serve(new Device({ devType: 'example.lamp', vendorId: 'Acme' }));
let level = 0;
lamp.on('message', (m: Message) => {
  if (m.msgType === 'request' && m.action === 'setLevel' && typeof m.body === 'object' && m.body !== null && !Array.isArray(m.body)) {
    level = Number(m.body.level);
    bus.reply(lamp, m, { level });
  }
});
bus.on('refused', (r: Refused) => console.log(r.name, r.code, r.claimedSource ?? '-'));
bus.send(lamp, 'notify', 'level', { level }, null);
process.on('SIGINT', () => bus.close());

async function find(): Promise<string[]> {
  try {
    const found = await discover({ timeout: 1000, devTypes: ['example.any'], expect: 2 });
    return found.map((d) => `${d.addr} ${d.devType} ${String(d.description?.vendorId)}`);
  } catch (e) {
    if (e instanceof ZorvError) return [e.codeName, String(e.errno), ...e.log];
    throw e;
  }
}
void find();

// @ts-expect-error: a body is JSON, not a function
bus.send(lamp, 'notify', 'x', () => 1);
// @ts-expect-error: the port is a number or a string
Bus.join({ port: true });
// @ts-expect-error: the standard replies are named
bus.standardReply(lamp, 'getLevel');
