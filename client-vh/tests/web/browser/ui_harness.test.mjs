// The page's bench itself: scripted events reach a page's event stream (the stored ones replayed
// to a late one), scripted answers come back through the routes, and neighbour calls are told.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { Harness, dataRoot, removeRoot } from './page_bench.mjs';

let root, harness;

before(async () => {
  root = dataRoot();
  harness = await new Harness(root).start();
});

after(async () => {
  if (harness) await harness.stop();
  if (root) removeRoot(root);
});

// A request as the page makes it: same origin, with this start's token.
function get(path) {
  const url = `${harness.base}${path}${path.includes('?') ? '&' : '?'}${harness.token}`;
  return fetch(url, { headers: { Origin: harness.base } });
}

// Reads an event stream until `count` events have come.
function readEvents(count) {
  return new Promise((resolve, reject) => {
    const events = [];
    const req = http.get(`${harness.base}/stream?${harness.token}`, { headers: { Origin: harness.base } }, (res) => {
      let buffer = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buffer += chunk;
        for (let end; (end = buffer.indexOf('\n\n')) >= 0;) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const name = /^event: (.*)$/m.exec(block);
          const data = /^data: (.*)$/m.exec(block);
          if (name && data) events.push([name[1], JSON.parse(data[1])]);
          if (events.length === count) {
            req.destroy();
            resolve(events);
          }
        }
      });
    });
    req.on('error', (e) => { if (events.length < count) reject(e); });
  });
}

test('stored events are replayed to a stream that opens later; live ones follow', async () => {
  await harness.event('status', { text: 'probando', online: false });
  await harness.event('pad', { n: 1 });  // not stored: nobody was listening
  const reading = readEvents(2);
  // Live events reach streams that are open: wait until the server counts this one.
  for (;;) {
    if (/clientes_stream=1\b/.test(await (await get('/__diag')).text())) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  await harness.event('latency', { rtt: 7 });
  const events = await reading;
  assert.deepEqual(events[0], ['status', { text: 'probando', online: false }]);
  assert.deepEqual(events[1], ['latency', { rtt: 7 }]);
});

test('scripted answers come back through the routes, and each neighbour call is told', async () => {
  const status = { current: '1.0.1', ready: '1.0.2', mandatory: true, checking: false, lastCheck: 0, error: '', session: false, dev: false };
  await harness.send(`answer update ${JSON.stringify(status)}`);
  await harness.send('answer displays [{"device":"\\\\\\\\.\\\\DISPLAY1","name":"Pantalla","width":1920,"height":1080,"refresh":60,"primary":true}]');
  const told = harness.next((l) => l === 'call update check');
  const update = await (await get('/__update?op=check')).json();
  await told;
  assert.equal(update.ready, '1.0.2');
  assert.equal(update.mandatory, true);
  const displays = await (await get('/__host/displays')).json();
  assert.equal(displays.displays[0].name, 'Pantalla');
  await assert.rejects(harness.send('answer update {no es json'), /error unreadable answer/);
  await assert.rejects(harness.send('event nada {}'), /error unreadable event/);
});
