// Load against qd-driver-sim: watch streams, a stream that never reads, idle connections, unary
// calls at a steady rate and devices plugged and unplugged, all at once; and the same again with
// bad actors beside it (bench/bad_actors.mjs: clients that hold the request budget, clients that
// leave a streaming call, callers of a slow device). Each run starts its own service. Prints what
// the well-behaved clients got and what the service used, then the two runs side by side. Node
// built-ins only, so it runs without the test packages.
//
// Environment: QD_DRIVER_SIM (the launcher), LOAD_SECONDS (60 per run), LOAD_RATE (unary calls per
// second, 1000), LOAD_WATCHERS (100 of each watch), LOAD_IDLE (600), CLK_TCK (100),
// LOAD_BAD_ACTORS ("both": a run without then one with them; "0": only without; "1": only with),
// LOAD_H1_HOLDERS (22), LOAD_SENDMSG_HOLDERS (32, each sending LOAD_SENDMSG_BYTES, 32768, of a
// 64 KiB message), LOAD_LARGE_SENDMSG_HOLDERS (4), LOAD_H2_HOLDERS (2 connections of
// LOAD_H2_STREAMS, 16, streams each), LOAD_ORPHANS_PER_S (20), LOAD_SLOW_PARALLEL (24),
// LOAD_SLOW_HANG_MS (1900).
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import http2 from "node:http2";
import net from "node:net";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { Worker } from "node:worker_threads";

import { ORIGIN, GRPC, sleep, frame, stringField, fields, messageReader, percentile } from "./wire.mjs";

const SIM = process.env.QD_DRIVER_SIM ?? new URL("../build/qd-driver-sim", import.meta.url).pathname;
const SECONDS = Number(process.env.LOAD_SECONDS ?? 60);
const RATE = Number(process.env.LOAD_RATE ?? 1000);
const WATCHERS = Number(process.env.LOAD_WATCHERS ?? 100);
const IDLE = Number(process.env.LOAD_IDLE ?? 600);
const CLK_TCK = Number(process.env.CLK_TCK ?? 100);
const MODE = process.env.LOAD_BAD_ACTORS ?? "both";
if (!["both", "0", "1"].includes(MODE)) throw new Error(`LOAD_BAD_ACTORS is "both", "0" or "1", not "${MODE}"`);
const MiB = 1024 * 1024;
const BAD = {
  h1Holders: Number(process.env.LOAD_H1_HOLDERS ?? 22),
  h1HolderBytes: 3 * MiB,  // 22 of them are more than the budget
  sendMsgHolders: Number(process.env.LOAD_SENDMSG_HOLDERS ?? 32),
  sendMsgBytes: Number(process.env.LOAD_SENDMSG_BYTES ?? 32 * 1024),
  largeSendMsgHolders: Number(process.env.LOAD_LARGE_SENDMSG_HOLDERS ?? 4),
  h2Sessions: Number(process.env.LOAD_H2_HOLDERS ?? 2),
  h2Streams: Number(process.env.LOAD_H2_STREAMS ?? 16),
  h2StreamBytes: MiB,
  orphansPerSecond: Number(process.env.LOAD_ORPHANS_PER_S ?? 20),
  slowParallel: Number(process.env.LOAD_SLOW_PARALLEL ?? 24),
};
const SLOW_HANG_MS = Number(process.env.LOAD_SLOW_HANG_MS ?? 1900);  // below the USB 2 s time-out
const BODY_BUDGET_MIB = 64;  // the service's request-body budget, as README states it
const CHANGE_EVERY_MS = 3000;  // the scan needs up to 2 s to see a change
const UNARY_CONNECTIONS = 8;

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

function processFigures(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (name) => Number(status.match(new RegExp(`${name}:\\s+(\\d+)`))[1]);
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const after = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return {
    rssKib: kib("VmRSS"), anonKib: kib("RssAnon"), peakKib: kib("VmHWM"),
    cpuTicks: Number(after[11]) + Number(after[12]), at: Date.now(),
    fds: readdirSync(`/proc/${pid}/fd`).length,
  };
}

const mib = (kib) => (kib / 1024).toFixed(1);
const ms = (us) => (us / 1000).toFixed(2);
const counts = (tally) => Object.entries(tally).map(([k, v]) => `${v} x ${k}`).join(", ") || "none";

async function portFree() {
  for (let i = 0; i < 200; i++) {
    const taken = await new Promise((resolve) => {
      const s = net.connect(3814, "127.0.0.1");
      s.once("connect", () => { s.destroy(); resolve(true); });
      s.once("error", () => resolve(false));
    });
    if (!taken) return;
    await sleep(50);
  }
  throw new Error("port 3814 is still taken");
}

// One run: a fresh service, the well-behaved load for SECONDS, with or without the bad actors.
async function run(bad) {
  const label = bad ? "with bad actors" : "without bad actors";
  console.log(`--- ${label} ---`);
  const dir = mkdtempSync(path.join(tmpdir(), "qd-load-"));
  const scenario = path.join(dir, "scenario.json");
  const devices = [
    { kind: "wired_keyboard", id: 4242 },
    { kind: "dual_receiver", keyboard: {}, mouse: { battery: 30 } },
    { kind: "ble_keyboard", id: 77 },
  ];
  // The slow keyboard is made slow once listed: its identification would take the hang too.
  const slowIndex = devices.length;
  if (bad) devices.push({ kind: "wired_keyboard", id: 4343 });
  writeFileSync(scenario, JSON.stringify({ devices }));
  const sim = spawn(SIM, ["--scenario", scenario], { stdio: ["pipe", "pipe", "inherit"] });
  process.once("exit", () => sim.kill("SIGTERM"));  // also when the script fails midway
  const exited = new Promise((resolve) => sim.once("exit", resolve));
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
  if (bad) {
    const answer = await command({ op: "set", index: slowIndex, hang_ms: SLOW_HANG_MS });
    if (answer !== '{"ok":true}') throw new Error(`the slow keyboard: ${answer}`);
  }
  const start = processFigures(sim.pid);
  const loadBefore = loadavg()[0];

  // --- watch streams ----------------------------------------------------------------------------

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
    const client = { lists: [], times: [] };
    client.state = watch("watchDevList", (m) => { client.lists.push(describeList(m)); client.times.push(Date.now()); });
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

  // --- idle connections: reopened whenever the service closes one ------------------------------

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

  // --- unary calls at a steady rate ------------------------------------------------------------

  const unarySessions = Array.from({ length: UNARY_CONNECTIONS }, () => {
    const s = http2.connect(ORIGIN);
    s.on("error", () => {});
    return s;
  });
  const nowhere = frame(stringField(1, "bench-no-such-device"));
  const device = frame(stringField(1, "/sim/hidraw0"));
  const unary = { sent: 0, answered: 0, failed: {}, latenciesUs: [] };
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
        const key = status === null ? `reset ${req.rstCode}` : `grpc-status ${status}`;
        unary.failed[key] = (unary.failed[key] ?? 0) + 1;
      }
    });
    req.end(n % 10 === 0 ? device : nowhere);  // one call in ten reads a real device
  }

  const worker = bad
    ? new Worker(new URL("./bad_actors.mjs", import.meta.url), { workerData: { ...BAD, slowPath: `/sim/hidraw${slowIndex}` } })
    : null;
  const badFigures = worker ? new Promise((resolve) => worker.once("message", resolve)) : null;

  const loadStart = Date.now();
  const loadEnd = loadStart + SECONDS * 1000;
  let issued = 0;
  const ticker = setInterval(() => {
    // Catch up to the schedule, so timer jitter does not lower the rate.
    const due = Math.floor(((Date.now() - loadStart) / 1000) * RATE);
    while (issued < due && Date.now() < loadEnd) call(issued++);
  }, 5);
  let maxFds = start.fds;
  const fdSampler = setInterval(() => { maxFds = Math.max(maxFds, processFigures(sim.pid).fds); }, 500);

  // --- devices plugged and unplugged -----------------------------------------------------------

  let plugs = 0;
  let unplugs = 0;
  let nextIndex = devices.length;  // after the scenario's devices
  let plugged = null;
  const changedAt = [];  // when the launcher had made each change
  while (Date.now() + CHANGE_EVERY_MS < loadEnd) {
    await sleep(CHANGE_EVERY_MS);
    if (plugged === null) {
      const answer = await command({ op: "plug", device: { kind: "wired_keyboard", id: 1000 + plugs } });
      if (answer === '{"ok":true}') { plugged = nextIndex++; plugs++; changedAt.push(Date.now()); }
    } else {
      const answer = await command({ op: "unplug", index: plugged });
      if (answer === '{"ok":true}') { plugged = null; unplugs++; changedAt.push(Date.now()); }
    }
  }
  while (Date.now() < loadEnd) await sleep(50);
  clearInterval(ticker);
  worker?.postMessage("stop");
  const actors = await badFigures;
  await sleep(3000);  // the last change reaches the clients; calls in flight finish
  clearInterval(fdSampler);
  const end = processFigures(sim.pid);
  const loadAfter = loadavg()[0];
  const live = listClients.filter((c) => !c.state.ended);
  const liveInfo = infoClients.filter((c) => !c.state.ended);
  const stalledEnded = stalled.state.ended;

  // --- results ---------------------------------------------------------------------------------

  idle.stopping = true;
  for (const s of idle.sockets) s.destroy();
  for (const s of [...sessions, ...unarySessions]) s.destroy();
  await sleep(3000);  // the service trims its heap 2 s after the last connection closed
  const settled = processFigures(sim.pid);
  sim.kill("SIGTERM");
  await exited;
  rmSync(dir, { recursive: true, force: true });

  const lat = unary.latenciesUs.sort((a, b) => a - b);
  const failed = Object.values(unary.failed).reduce((a, b) => a + b, 0);
  const unanswered = unary.sent - unary.answered - failed;
  const elapsed = (end.at - start.at) / 1000;
  const figures = {
    label, sent: unary.sent, answered: unary.answered, failed, unanswered,
    p50: percentile(lat, 0.5), p99: percentile(lat, 0.99), start, end, settled, maxFds,
    load: `${loadBefore.toFixed(1)}-${loadAfter.toFixed(1)}`,
  };

  console.log(`duration                    ${SECONDS} s; devices changed ${plugs + unplugs} times (${plugs} plugs, ${unplugs} unplugs); load average ${figures.load}`);
  console.log(`unary readMsg               sent ${unary.sent}, answered ${unary.answered}, failed ${failed}${failed ? ` (${counts(unary.failed)})` : ""}, ` +
    `no answer ${unanswered}; ${(unary.answered / SECONDS).toFixed(0)} answered/s`);
  console.log(`unary latency               p50 ${ms(figures.p50)} ms, p99 ${ms(figures.p99)} ms, max ${ms(lat.at(-1) ?? NaN)} ms`);

  const listCounts = live.map((c) => c.lists.length);
  // A change is a new list content; the service announces a removal twice, so repeats of the same
  // content are one change.
  const contents = (list) => list.slice(list.indexOf("["));
  const changeIndices = (c) => c.lists.map(contents).map((l, i, all) => (i === 0 || l !== all[i - 1] ? i : -1)).filter((i) => i >= 0).slice(1);
  const changes = (c) => changeIndices(c).map((i) => contents(c.lists[i]));
  const reference = live.length ? changes(live[0]).join(" ") : "";
  const sawAll = live.filter((c) => changes(c).length === plugs + unplugs && changes(c).join(" ") === reference).length;
  console.log(`watchDevList                ${live.length} of ${WATCHERS} live; lists per client min ${Math.min(...listCounts)}, max ${Math.max(...listCounts)}; ` +
    `${sawAll} of ${live.length} saw all ${plugs + unplugs} changes in the same order`);
  if (live.length && sawAll < live.length) {
    const example = live.find((c) => changes(c).length !== plugs + unplugs || changes(c).join(" ") !== reference) ?? live[0];
    console.log(`  e.g. a client that saw ${changes(example).length} changes: ${example.lists.join(" ")}`);
  }
  // How long each plug or unplug took to reach the clients: the scan runs at the hotplug event, so
  // a device that holds the scan up shows here.
  const delays = live.flatMap((c) => {
    const seen = changeIndices(c).map((i) => c.times[i]);
    return seen.length === changedAt.length ? seen.map((t, i) => t - changedAt[i]) : [];
  }).sort((a, b) => a - b);
  figures.changeMax = delays.at(-1);
  console.log(`  change to client          p50 ${percentile(delays, 0.5)} ms, max ${delays.at(-1)} ms (from the launcher's answer to the list's arrival)`);
  const samples = liveInfo.map((c) => c.samples);
  console.log(`watchSystemInfo             ${samples.length} of ${WATCHERS} live; samples per client min ${Math.min(...samples)}, max ${Math.max(...samples)}`);
  console.log(`stream that never reads     ${stalledEnded ? `ended (grpc-status ${stalled.state.status})` : "still open"}, ${stalled.lists} lists received`);
  const lifetimes = idle.lifetimes.sort((a, b) => a - b);
  console.log(`idle connections            ${IDLE} held; ${idle.closedByService} closed by the service and reopened; ` +
    `lifetime p50 ${(percentile(lifetimes, 0.5) / 1000).toFixed(2)} s, max ${(lifetimes.at(-1) / 1000 || 0).toFixed(2)} s`);
  if (actors) {
    const { h1, sendMsg, largeSendMsg, h2, orphans, slow } = actors;
    console.log(`budget holders, HTTP/1.1    ${BAD.h1Holders} at a time, each upgradeOTAGATT declaring 16 MiB and sending ${BAD.h1HolderBytes / MiB} MiB: ` +
      `${h1.sent} bodies; ended by ${counts(h1.answers)}; held p50 ${(h1.held.p50 / 1000).toFixed(1)} s, max ${(h1.held.max / 1000).toFixed(1)} s`);
    console.log(`  sendMsg, largest allowed  ${BAD.sendMsgHolders} at a time, each declaring 64 KiB and sending ${BAD.sendMsgBytes} bytes: ${sendMsg.sent} bodies; ` +
      `ended by ${counts(sendMsg.answers)}; held p50 ${(sendMsg.held.p50 / 1000).toFixed(1)} s, max ${(sendMsg.held.max / 1000).toFixed(1)} s`);
    console.log(`  sendMsg declaring 16 MiB  ${BAD.largeSendMsgHolders} at a time: ${largeSendMsg.sent} bodies; answered ${counts(largeSendMsg.answers)}`);
    console.log(`budget holders, HTTP/2      ${BAD.h2Sessions} connections x ${BAD.h2Streams} streams, each upgradeOTAGATT declaring 16 MiB and sending ` +
      `${BAD.h2StreamBytes / MiB} MiB: ${h2.streams} streams on ${h2.sessions} connections; ended by ${counts(h2.ends)}; ` +
      `${h2.goaways} GOAWAYs; held p50 ${(h2.held.p50 / 1000).toFixed(1)} s, max ${(h2.held.max / 1000).toFixed(1)} s`);
    console.log(`orphaned watch clients      ${orphans.made} made (${BAD.orphansPerSecond}/s), ${orphans.gotHead} got the response head`);
    console.log(`slow keyboard               transfers ${SLOW_HANG_MS} ms, ${BAD.slowParallel} readRawFeature calls in flight: ${slow.sent} sent, ` +
      `${slow.latency.n} ended (${counts(slow.statuses)}), latency p50 ${(slow.latency.p50 / 1000).toFixed(1)} s, max ${(slow.latency.max / 1000).toFixed(1)} s; ${slow.inFlight} still waiting at the end`);
  }
  console.log(`service memory              RSS before ${mib(start.rssKib)} MiB, at the end ${mib(end.rssKib)} MiB, after the clients left ${mib(settled.rssKib)} MiB; peak ${mib(end.peakKib)} MiB ` +
    `(${mib(end.peakKib - start.rssKib)} MiB over the RSS before)`);
  // RSS also counts the code pages the load ran through for the first time; the anonymous part is
  // the heap and the stacks.
  console.log(`  of which anonymous        before ${mib(start.anonKib)} MiB, after the clients left ${mib(settled.anonKib)} MiB`);
  console.log(`service descriptors         before ${start.fds}, peak ${maxFds} (sampled every 0.5 s), after the clients left ${settled.fds}`);
  console.log(`service CPU                 ${(((end.cpuTicks - start.cpuTicks) / CLK_TCK / elapsed) * 100).toFixed(1)}% of one core`);
  return figures;
}

const runs = [];
if (MODE !== "1") runs.push(await run(false));
if (MODE !== "0") {
  if (runs.length) await portFree();
  runs.push(await run(true));
}
if (runs.length === 2) {
  const [calm, bad] = runs;
  const overBudget = (bad.end.peakKib - bad.start.rssKib) / 1024 - BODY_BUDGET_MIB;
  console.log("--- side by side ---");
  console.log(`well-behaved calls          without: ${calm.failed} failed, ${calm.unanswered} unanswered of ${calm.sent}; ` +
    `with: ${bad.failed} failed, ${bad.unanswered} unanswered of ${bad.sent}`);
  console.log(`latency p50                 without ${ms(calm.p50)} ms, with ${ms(bad.p50)} ms (x${(bad.p50 / calm.p50).toFixed(2)})`);
  console.log(`latency p99                 without ${ms(calm.p99)} ms, with ${ms(bad.p99)} ms (x${(bad.p99 / calm.p99).toFixed(2)}; target at most x2)`);
  console.log(`peak RSS with bad actors    ${mib(bad.end.peakKib)} MiB: ${mib(bad.end.peakKib - bad.start.rssKib)} MiB over the RSS before the load, ` +
    `${overBudget.toFixed(1)} MiB beyond the ${BODY_BUDGET_MIB} MiB body budget (without bad actors: ${mib(calm.end.peakKib - calm.start.rssKib)} MiB over)`);
  console.log(`plug/unplug to client, max  without ${calm.changeMax} ms, with ${bad.changeMax} ms`);
  console.log(`descriptors left            without: ${calm.settled.fds - calm.start.fds}, with: ${bad.settled.fds - bad.start.fds} ` +
    `(after the clients left, against before the load)`);
}
process.exit(0);
