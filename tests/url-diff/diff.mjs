// Differential check of our URL parser against Node.js's built-in URL.
//
//   node diff.mjs --tool path/to/url-diff-tool --data path/to/wpt-url [--count 4000] [--seed 1]
//
// Mutates the WPT inputs (insert, delete, swap code points, change case, add spaces and controls) with
// a fixed seed, parses each with both, and compares every component. Differences whose cause is known
// to lie on Node's side (its newer ICU, or rules it predates) are counted by cause; any other
// difference is printed and makes the run fail.

import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith("--") ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []),
);
if (!args.tool || !args.data) {
  console.error("usage: node diff.mjs --tool TOOL --data WPT_URL_DIR [--count N] [--seed S]");
  process.exit(2);
}
const count = Number(args.count ?? 4000);
let seed = Number(args.seed ?? 1) >>> 0;

// mulberry32: small, deterministic.
function random() {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (items) => items[Math.floor(random() * items.length)];

const palette = Array.from(
  "abcXYZ019/\\:@?#[]%.;=&+-_~!$'()*,^|`{}<>\" " +
    "\t\n\r\0\x01\x1f\x7f" +
    "\u00a0\u00ad\u00df\u00fc\u0130\u0131\u017f\u1e9e\u200b\u200c\u200d\u2028\u3000\ufeff\ufffd" +
    "\uff0e\uff0f\uff1a\uff20\u3002\u0645\u06cc\u05d0\u0300\u2474" +
    "\u{1f600}\u{10ffff}",
).concat(["%2e", "%2E", "%00", "%25", "%zz", "0x", "..", "xn--", "::", "C:", "|"]);

function mutate(input) {
  let cps = Array.from(input);
  const steps = 1 + Math.floor(random() * 3);
  for (let s = 0; s < steps; s++) {
    const at = Math.floor(random() * (cps.length + 1));
    switch (Math.floor(random() * 6)) {
      case 0: // insert
        cps.splice(at, 0, ...Array.from(pick(palette)));
        break;
      case 1: // delete
        if (cps.length) cps.splice(Math.min(at, cps.length - 1), 1);
        break;
      case 2: // swap neighbours
        if (cps.length > 1) {
          const i = Math.min(at, cps.length - 2);
          [cps[i], cps[i + 1]] = [cps[i + 1], cps[i]];
        }
        break;
      case 3: // change case
        cps = cps.map((c) => (random() < 0.3 ? (c === c.toLowerCase() ? c.toUpperCase() : c.toLowerCase()) : c));
        cps = cps.flatMap((c) => Array.from(c));
        break;
      case 4: // spaces and controls at the ends
        cps.unshift(pick([" ", "\t", "\0", "\x1f", "\n"]));
        cps.push(pick([" ", "\r\n", "\x7f", "\x01"]));
        break;
      default: // duplicate a piece
        cps.splice(at, 0, ...cps.slice(at, at + 1 + Math.floor(random() * 4)));
    }
  }
  return cps.join("");
}

const wpt = JSON.parse(readFileSync(join(args.data, "urltestdata.json"), "utf8")).filter((e) => typeof e === "object");
const bases = [...new Set(wpt.map((e) => e.base).filter((b) => b))];
const cases = [];
for (const entry of wpt) cases.push({ input: entry.input, base: entry.base ?? null });
while (cases.length < count + wpt.length) {
  const entry = pick(wpt);
  const base = random() < 0.7 ? (entry.base ?? null) : random() < 0.5 ? null : pick(bases);
  cases.push({ input: mutate(entry.input), base });
}

const run = spawnSync(args.tool, [], {
  input: cases.map((c) => JSON.stringify(c)).join("\n") + "\n",
  maxBuffer: 1 << 28,
  encoding: "utf8",
});
if (run.status !== 0) {
  console.error("tool failed:", run.stderr);
  process.exit(1);
}
const ours = run.stdout.trim().split("\n").map((line) => JSON.parse(line));
if (ours.length !== cases.length) {
  console.error(`tool answered ${ours.length} of ${cases.length} lines`);
  process.exit(1);
}

const fields = ["href", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search", "hash", "origin"];
function nodeParse(input, base) {
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    return Object.fromEntries(fields.map((f) => [f, url[f]]));
  } catch {
    return { failure: true };
  }
}

// Known causes on Node's side.
const hasNonAscii = (s) => /[^\x00-\x7f]/.test(s) || /xn--/i.test(s);
const cleaned = (s) => s.replace(/^[\x00-\x20]+|[\x00-\x20]+$/g, "").replace(/[\t\n\r]/g, "");
function hasOpaquePath(base) {
  try {
    const url = new URL(base);
    return !url.pathname.startsWith("/") && !url.href.startsWith(url.protocol + "//");
  } catch {
    return false;
  }
}
function explain(c, mine, theirs) {
  const bothParse = !mine.failure && !theirs.failure;
  // The path percent-encode set gained "^"; Node's parser predates that.
  if (bothParse && mine.pathname.includes("%5E") &&
      mine.href.replaceAll("%5E", "^") === theirs.href.replaceAll("%5E", "^"))
    return "path ^ (Node predates the encoding of ^ in paths)";
  // Opaque paths encode a space that precedes "?" or "#"; Node predates that rule.
  if (bothParse && !mine.href.startsWith(mine.protocol + "//") && mine.href.includes("%20") &&
      mine.href.replaceAll("%20", " ") === theirs.href.replaceAll("%20", " "))
    return "opaque path space (Node predates the rule)";
  // A relative input that does not start with "#" cannot resolve against a base with an opaque path
  // (no-scheme state); Node accepts such inputs when they hold a "#" further on.
  if (mine.failure && !theirs.failure && c.base && hasOpaquePath(c.base) &&
      !/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(cleaned(c.input)) && !cleaned(c.input).startsWith("#"))
    return "Node resolves a relative input against an opaque-path base";
  // A final ".." in a non-special path leaves an empty segment (path state); Node drops it.
  if (bothParse && mine.pathname === theirs.pathname + "/" && !["http:", "https:", "ws:", "wss:", "ftp:", "file:"].includes(mine.protocol) &&
      /(\.|%2e)(\.|%2e)$/i.test(cleaned(c.input).split(/[?#]/)[0]))
    return "Node drops the empty segment after a final '..' in a non-special path";
  // A parsed hierarchical path never keeps a "." or ".." segment (path state); Node leaves some
  // unresolved after a segment that starts with ".".
  if (bothParse && theirs.pathname.startsWith("/") &&
      theirs.pathname.split("/").some((segment) => /^(\.|%2e){1,2}$/i.test(segment)) &&
      !mine.pathname.split("/").some((segment) => /^(\.|%2e){1,2}$/i.test(segment)))
    return "Node leaves a dot segment unresolved";
  // Domain-to-ASCII: ours is ICU 72's UTS #46 (Unicode 15.0 data, with the Bidi and joiner rules);
  // Node's URL brings its own, with newer Unicode data, and lets through some labels that break the
  // Bidi rule (a right-to-left letter in a label that starts with a digit or a left-to-right letter)
  // and "xn--" labels that decode to ASCII only.
  if ((hasNonAscii(c.input) || (c.base && hasNonAscii(c.base))) && (mine.failure !== theirs.failure || mine.hostname !== theirs.hostname) &&
      (mine.failure || theirs.failure || fields.filter((f) => mine[f] !== theirs[f]).every((f) => ["href", "host", "hostname", "origin"].includes(f))))
    return "IDNA (ICU 72's UTS #46 vs Node's own: newer data, looser Bidi and ACE checks)";
  return null;
}

const explained = new Map();
const unexplained = [];
for (let i = 0; i < cases.length; i++) {
  const c = cases[i];
  const mine = ours[i];
  const theirs = nodeParse(c.input, c.base);
  const same = mine.failure ? theirs.failure === true : !theirs.failure && fields.every((f) => mine[f] === theirs[f]);
  if (same) continue;
  const cause = explain(c, mine, theirs);
  if (cause) {
    if (!explained.has(cause)) explained.set(cause, []);
    explained.get(cause).push({ ...c, ours: mine.href ?? "failure", node: theirs.href ?? "failure" });
  } else {
    unexplained.push({ ...c, ours: mine, node: theirs });
  }
}

for (const [cause, list] of explained) {
  console.log(`${list.length} explained: ${cause}`);
  for (const d of list.slice(0, Number(args.show ?? 3))) console.log("   ", JSON.stringify(d));
}
for (const d of unexplained) console.log("DIFFERENCE", JSON.stringify(d));
const failed = unexplained.length;
console.log(`${cases.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
