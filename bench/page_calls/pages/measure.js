// Sends each argument shape to the program and times, from the moment the message has left the page:
// the call's answer, and the round trips of ordinary calls sent right behind it for a while. Those
// calls wait for whatever the program's main loop is doing, so the slowest of them is the longest
// stall the shape caused.
const kMiB = 1 << 20;

function shapes() {
  // Each is built once; the bridge turns it into about 1 MiB of JSON text.
  // As deep as the page's own JSON.stringify goes, padded to 1 MiB with a string.
  let deep = null;
  for (let depth = kMiB / 2; !deep && depth > 64; depth >>= 1) {
    let nested = 0;
    for (let i = 0; i < depth; i++) nested = [nested];
    try {
      const text = JSON.stringify(nested);
      deep = [nested, 'x'.repeat(kMiB - text.length - 16)];
      deepLevels = depth;
    } catch (error) {}
  }
  const wide = {};
  for (let i = 0; wideSize(i) < kMiB - 16; i++) wide['k' + i] = 0;        // distinct members, within bounds
  const values = new Array(kMiB / 2 - 8).fill(0);                          // 0,0,0,… 524k values
  const large = { text: 'x'.repeat(kMiB) };                                // one string over the size bound
  return { ordinary: {}, deep, wide, values, large };
}

let wideBytes = 1;
let deepLevels = 0;
function wideSize(i) { wideBytes += ('"k' + i + '":0,').length; return wideBytes; }

async function roundTrip(invoke) {
  const start = performance.now();
  await invoke('desktop-context').catch(() => null);
  return performance.now() - start;
}

async function once(api, value) {
  // Times the page's own serialization apart, as it is not the program's work.
  let start = performance.now();
  const bytes = JSON.stringify(value).length;
  const stringify = performance.now() - start;

  start = performance.now();
  let answered = null, reply = null;
  const call = api.invoke('desktop-context', value).then(
    (v) => { reply = { ok: true }; answered = performance.now(); },
    (e) => { reply = { ok: false, error: String(e).slice(0, 120) }; answered = performance.now(); });
  const posted = performance.now();
  const pings = [];
  while (performance.now() - posted < 150 || answered === null)
    pings.push(await roundTrip((c) => api.invoke(c)));
  await call;
  return { bytes, stringify, post: posted - start, answer: answered - posted, maxPing: Math.max(...pings),
           pings: pings.length, reply };
}

window.measure = async function (origin) {
  const api = window.varnokDesktop;
  const report = (line) => fetch('/report', { method: 'POST', body: JSON.stringify(line) });
  let all;
  try {
    all = shapes();
  } catch (error) {
    return report({ step: 'error', origin, error: String(error) });
  }
  // Warm up the path.
  for (let i = 0; i < 20; i++) await roundTrip((c) => api.invoke(c));
  const rounds = 5;
  for (let round = 0; round < rounds; round++) {
    for (const [shape, value] of Object.entries(all)) {
      let line;
      try {
        line = await once(api, value);
      } catch (error) {
        line = { error: String(error) };
      }
      await report(Object.assign({ step: 'sample', origin, shape, round, deepLevels }, line));
    }
  }
};
