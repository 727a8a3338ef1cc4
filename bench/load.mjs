// Load against qd-driver-sim: watch streams, a stream that never reads, idle connections, unary
// calls at a steady rate and devices plugged and unplugged, all at once. Prints what the clients
// got and what the service used. Node built-ins only, so it runs without the test packages.
//
// Environment: QD_DRIVER_SIM (the launcher), LOAD_SECONDS (60), LOAD_RATE (unary calls per second,
// 1000), LOAD_WATCHERS (100 of each watch), LOAD_IDLE (600), CLK_TCK (100).
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import http2 from "node:http2";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

const SIM = process.env.QD_DRIVER_SIM ?? new URL("../build/qd-driver-sim", import.meta.url).pathname;
const SECONDS = Number(process.env.LOAD_SECONDS ?? 60);
const RATE = Number(process.env.LOAD_RATE ?? 1000);
const WATCHERS = Number(process.env.LOAD_WATCHERS ?? 100);
const IDLE = Number(process.env.LOAD_IDLE ?? 600);
const CLK_TCK = Number(process.env.CLK_TCK ?? 100);
const CHANGE_EVERY_MS = 3000;  // the scan needs up to 2 s to see a change
const UNARY_CONNECTIONS = 8;
const ORIGIN = "http://127.0.0.1:3814";
const GRPC = { "content-type": "application/grpc", te: "trailers" };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// --- wire helpers: gRPC framing and the few protobuf fields read here --------------------------

function frame(message) {
  const out = Buffer.alloc(5 + message.length);
  out.writeUInt32BE(message.length, 1);
  message.copy(out, 5);
  return out;
}

function stringField(field, text) {
  const bytes = Buffer.from(text);
  return Buffer.concat([Buffer.from([(field << 3) | 2, bytes.length]), bytes]);
}

function* fields(buf) {
  let pos = 0;
  const varint = () => {
    let value = 0;
    let shift = 0;
    for (;;) {
      const b = buf[pos++];
      value += (b & 0x7f) * 2 ** shift;
      if (!(b & 0x80)) return value;
      shift += 7;
    }
  };
  while (pos < buf.length) {
    const key = varint();
    const wire = key & 7;
    if (wire === 0) yield [key >> 3, varint()];
    else if (wire === 2) { const n = varint(); yield [key >> 3, buf.subarray(pos, pos + n)]; pos += n; }
    else if (wire === 5) { yield [key >> 3, buf.subarray(pos, pos + 4)]; pos += 4; }
    else if (wire === 1) { yield [key >> 3, buf.subarray(pos, pos + 8)]; pos += 8; }
    else throw new Error(`wire type ${wire}`);
  }
}

const LIST_TYPES = ["Init", "Add", "Remove", "Change"];

// DeviceList -> "Type[path,path]": the list's type and the devices' paths.
function describeList(message) {
  let type = 0;
  const paths = [];
  for (const [field, value] of fields(message)) {
    if (field === 2) type = value;
    if (field === 1) {
      for (const [, dev] of fields(value)) {
        for (const [f, v] of fields(dev)) if (f === 3) paths.push(v.toString());
      }
    }
  }
  return `${LIST_TYPES[type] ?? type}[${paths.join(",")}]`;
}

// Splits a growing gRPC body into messages; calls `onMessage` for each whole one.
function messageReader(onMessage) {
  let pending = Buffer.alloc(0);
  return (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    while (pending.length >= 5) {
      const size = pending.readUInt32BE(1);
      if (pending.length < 5 + size) break;
      if (!(pending[0] & 0x80)) onMessage(pending.subarray(5, 5 + size));
      pending = pending.subarray(5 + size);
    }
  };
}

// --- the service --------------------------------------------------------------------------------

function processFigures(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (name) => Number(status.match(new RegExp(`${name}:\\s+(\\d+)`))[1]);
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const after = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return {
    rssKib: kib("VmRSS"), anonKib: kib("RssAnon"), peakKib: kib("VmHWM"),
    cpuTicks: Number(after[11]) + Number(after[12]), at: Date.now(),
  };
}

const dir = mkdtempSync(path.join(tmpdir(), "qd-load-"));
const scenario = path.join(dir, "scenario.json");
writeFileSync(scenario, JSON.stringify({ devices: [
  { kind: "wired_keyboard", id: 4242 },
  { kind: "dual_receiver", keyboard: {}, mouse: { battery: 30 } },
  { kind: "ble_keyboard", id: 77 },
] }));
const sim = spawn(SIM, ["--scenario", scenario], { stdio: ["pipe", "pipe", "inherit"] });
let simOutput = "";
sim.stdout.on("data", (d) => { simOutput += d.toString(); });
const answers = () => simOutput.split("\n").filter((l) => l.startsWith('{"ok"')).length;
async function command(op) {
  const before = answers();
  sim.stdin.write(JSON.stringify(op) + "\n");
  while (answers() === before) await sleep(5);
  return simOutput.split("\n").filter((l) => l.startsWith('{"ok"')).at(-1);
}

for (let i = 0; i < 200; i++) {
  const ok = await new Promise((resolve) => {
    const s = net.connect(3814, "127.0.0.1");
    s.once("connect", () => { s.destroy(); resolve(true); });
    s.once("error", () => resolve(false));
  });
  if (ok) break;
  await sleep(50);
}
await sleep(2500);  // the scenario's devices are found by the first scan
const start = processFigures(sim.pid);

// --- watch streams ------------------------------------------------------------------------------

const sessions = [];
function watch(method, onMessage, settings) {
  const session = http2.connect(ORIGIN, settings ? { settings } : {});
  session.on("error", () => {});
  sessions.push(session);
  const req = session.request({ ":method": "POST", ":path": `/driver.DriverGrpc/${method}`, ...GRPC });
  const state = { ended: false, status: null };
  req.on("response", (h) => { if (h["grpc-status"]) state.status = h["grpc-status"]; });
  req.on("trailers", (t) => { state.status = t["grpc-status"]; });
  if (onMessage) req.on("data", messageReader(onMessage));
  req.on("close", () => { state.ended = true; });
  req.on("error", () => {});
  req.end(frame(Buffer.alloc(0)));
  return state;
}

const listClients = Array.from({ length: WATCHERS }, () => {
  const client = { lists: [] };
  client.state = watch("watchDevList", (m) => client.lists.push(describeList(m)));
  return client;
});
const infoClients = Array.from({ length: WATCHERS }, () => {
  const client = { samples: 0 };
  client.state = watch("watchSystemInfo", () => { client.samples++; });
  return client;
});
// A flow-control window of 0: the service can never send this stream anything.
const stalled = { lists: 0 };
stalled.state = watch("watchDevList", () => { stalled.lists++; }, { initialWindowSize: 0 });

// --- idle connections: reopened whenever the service closes one --------------------------------

const idle = { sockets: new Set(), closedByService: 0, lifetimes: [], stopping: false };
function openIdle(i) {
  const socket = net.connect(3814, i % 2 ? "::1" : "127.0.0.1");
  const opened = Date.now();
  idle.sockets.add(socket);
  socket.on("error", () => {});
  socket.on("close", () => {
    idle.sockets.delete(socket);
    if (idle.stopping) return;
    idle.closedByService++;
    idle.lifetimes.push(Date.now() - opened);
    openIdle(i);
  });
}
for (let i = 0; i < IDLE; i++) openIdle(i);

// --- unary calls at a steady rate --------------------------------------------------------------

const unarySessions = Array.from({ length: UNARY_CONNECTIONS }, () => {
  const s = http2.connect(ORIGIN);
  s.on("error", () => {});
  return s;
});
const nowhere = frame(stringField(1, "bench-no-such-device"));
const device = frame(stringField(1, "/sim/hidraw0"));
const unary = { sent: 0, answered: 0, failed: 0, latenciesUs: [] };
function call(n) {
  const session = unarySessions[n % UNARY_CONNECTIONS];
  const started = process.hrtime.bigint();
  unary.sent++;
  let status = null;
  const req = session.request({ ":method": "POST", ":path": "/driver.DriverGrpc/readMsg", ...GRPC });
  req.on("response", (h) => { if (h["grpc-status"]) status = h["grpc-status"]; });
  req.on("trailers", (t) => { status = t["grpc-status"]; });
  req.on("data", () => {});
  req.on("error", () => {});
  req.on("close", () => {
    if (status === "0") {
      unary.answered++;
      unary.latenciesUs.push(Number(process.hrtime.bigint() - started) / 1000);
    } else {
      unary.failed++;
    }
  });
  req.end(n % 10 === 0 ? device : nowhere);  // one call in ten reads a real device
}

const loadStart = Date.now();
const loadEnd = loadStart + SECONDS * 1000;
let issued = 0;
const ticker = setInterval(() => {
  // Catch up to the schedule, so timer jitter does not lower the rate.
  const due = Math.floor(((Date.now() - loadStart) / 1000) * RATE);
  while (issued < due && Date.now() < loadEnd) call(issued++);
}, 5);

// --- devices plugged and unplugged -------------------------------------------------------------

let plugs = 0;
let unplugs = 0;
let nextIndex = 3;  // after the scenario's devices
let plugged = null;
while (Date.now() + CHANGE_EVERY_MS < loadEnd) {
  await sleep(CHANGE_EVERY_MS);
  if (plugged === null) {
    const answer = await command({ op: "plug", device: { kind: "wired_keyboard", id: 1000 + plugs } });
    if (answer === '{"ok":true}') { plugged = nextIndex++; plugs++; }
  } else {
    const answer = await command({ op: "unplug", index: plugged });
    if (answer === '{"ok":true}') { plugged = null; unplugs++; }
  }
}
while (Date.now() < loadEnd) await sleep(50);
clearInterval(ticker);
await sleep(3000);  // the last change reaches the clients; calls in flight finish
const end = processFigures(sim.pid);
const live = listClients.filter((c) => !c.state.ended);
const liveInfo = infoClients.filter((c) => !c.state.ended);
const stalledEnded = stalled.state.ended;

// --- results -----------------------------------------------------------------------------------

idle.stopping = true;
for (const s of idle.sockets) s.destroy();
for (const s of [...sessions, ...unarySessions]) s.destroy();
await sleep(3000);  // the service trims its heap 2 s after the last connection closed
const settled = processFigures(sim.pid);
sim.kill("SIGTERM");

const percentile = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : NaN);
const lat = unary.latenciesUs.sort((a, b) => a - b);
const mib = (kib) => (kib / 1024).toFixed(1);
const elapsed = (end.at - start.at) / 1000;

console.log(`duration                     ${SECONDS} s; devices changed ${plugs + unplugs} times (${plugs} plugs, ${unplugs} unplugs)`);
console.log(`unary readMsg               sent ${unary.sent}, answered ${unary.answered}, failed ${unary.failed}; ${(unary.answered / SECONDS).toFixed(0)} answered/s`);
console.log(`unary latency               p50 ${(percentile(lat, 0.5) / 1000).toFixed(2)} ms, p99 ${(percentile(lat, 0.99) / 1000).toFixed(2)} ms`);

const counts = live.map((c) => c.lists.length);
// A change is a new list content; the service announces a removal twice, so repeats of the same
// content are one change.
const contents = (list) => list.slice(list.indexOf("["));
const changes = (c) => c.lists.map(contents).filter((l, i, all) => i === 0 || l !== all[i - 1]).slice(1);
const reference = live.length ? changes(live[0]).join(" ") : "";
const sawAll = live.filter((c) => changes(c).length === plugs + unplugs && changes(c).join(" ") === reference).length;
console.log(`watchDevList                ${live.length} of ${WATCHERS} live; lists per client min ${Math.min(...counts)}, max ${Math.max(...counts)}; ` +
  `${sawAll} of ${live.length} saw all ${plugs + unplugs} changes in the same order`);
if (live.length && sawAll < live.length) {
  const example = live.find((c) => changes(c).length !== plugs + unplugs || changes(c).join(" ") !== reference) ?? live[0];
  console.log(`  e.g. a client that saw ${changes(example).length} changes: ${example.lists.join(" ")}`);
}
const samples = liveInfo.map((c) => c.samples);
console.log(`watchSystemInfo             ${samples.length} of ${WATCHERS} live; samples per client min ${Math.min(...samples)}, max ${Math.max(...samples)}`);
console.log(`stream that never reads     ${stalledEnded ? `ended (grpc-status ${stalled.state.status})` : "still open"}, ${stalled.lists} lists received`);
const lifetimes = idle.lifetimes.sort((a, b) => a - b);
console.log(`idle connections            ${IDLE} held; ${idle.closedByService} closed by the service and reopened; ` +
  `lifetime p50 ${(percentile(lifetimes, 0.5) / 1000).toFixed(2)} s, max ${(lifetimes.at(-1) / 1000 || 0).toFixed(2)} s`);
console.log(`service memory              RSS before ${mib(start.rssKib)} MiB, at the end ${mib(end.rssKib)} MiB, after the clients left ${mib(settled.rssKib)} MiB; peak ${mib(end.peakKib)} MiB`);
// RSS also counts the code pages the load ran through for the first time; the anonymous part is
// the heap and the stacks.
console.log(`  of which anonymous        before ${mib(start.anonKib)} MiB, after the clients left ${mib(settled.anonKib)} MiB`);
console.log(`service CPU                 ${(((end.cpuTicks - start.cpuTicks) / CLK_TCK / elapsed) * 100).toFixed(1)}% of one core`);
process.exit(0);
