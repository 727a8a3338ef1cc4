// The clients and callers that bench/load.mjs runs beside its well-behaved load, in a worker
// thread of their own so that their work does not delay the well-behaved clients' event loop:
// - budget holders: HTTP/1.1 connections and HTTP/2 streams that declare a firmware-sized
//   upgradeOTAGATT body, send part of it and stop; HTTP/1.1 connections that do the same with the
//   largest sendMsg body the service takes (these fill what the large ones leave of the budget);
//   HTTP/1.1 connections that declare a 16 MiB sendMsg body. Each opens again (after RETRY_MS)
//   once the service has let it go.
// - orphans: an HTTP/1.1 watchDevList request plus one pipelined byte; the client reads the
//   response head and closes.
// - callers of a slow device: `slowParallel` readRawFeature calls to `slowPath` in flight at all
//   times, one HTTP/2 connection.
// Runs until the parent posts "stop", then posts what each kind got and exits.
import http2 from "node:http2";
import net from "node:net";
import { parentPort, workerData } from "node:worker_threads";

import { ORIGIN, GRPC, sleep, frame, stringField, percentile, grpcCall } from "./wire.mjs";

const { h1Holders, h1HolderBytes, sendMsgHolders, sendMsgBytes, largeSendMsgHolders, h2Sessions, h2Streams, h2StreamBytes,
  orphansPerSecond, slowPath, slowParallel } = workerData;
const MiB = 1024 * 1024;
const RETRY_MS = 500;
const DECLARED = 16 * MiB - 64;  // a firmware-sized message, within upgradeOTAGATT's limit
const SENDMSG_DECLARED = 64 * 1024 - 64;  // within the limit of every other method
let running = true;
const open = new Set();  // sockets and sessions to destroy on stop

const statusOf = (answer) => answer.match(/grpc-status:\s*(\d+)/)?.[1] ?? (answer ? answer.split("\r\n")[0] : "closed without an answer");
const tally = (counts, key) => { counts[key] = (counts[key] ?? 0) + 1; };
const prefix = (length) => { const p = Buffer.alloc(5); p.writeUInt32BE(length, 1); return p; };
const head = (path, length) =>
  `POST /driver.DriverGrpc/${path} HTTP/1.1\r\nhost: 127.0.0.1:3814\r\n` +
  `content-type: application/grpc-web+proto\r\ncontent-length: ${length}\r\n\r\n`;

function connect() {
  const socket = net.connect(3814, "127.0.0.1");
  socket.answer = "";
  socket.on("error", () => {});
  socket.on("data", (d) => { socket.answer += d.toString("latin1"); });
  socket.gone = new Promise((resolve) => socket.on("close", () => { open.delete(socket); resolve(Date.now()); }));
  open.add(socket);
  return socket;
}

const waitFor = async (check, ms) => { const by = Date.now() + ms; while (!check() && Date.now() < by) await sleep(10); return check(); };

// --- HTTP/1.1 budget holders --------------------------------------------------------------------

const h1 = { held: 0, answers: {}, heldMs: [] };
const sendMsgStats = { answers: {}, heldMs: [] };
const largeSendMsgStats = { answers: {} };

async function h1Holder(method, declared, bytes, stats) {
  while (running) {
    const socket = connect();
    await new Promise((resolve) => { socket.once("connect", resolve); socket.once("close", resolve); });
    if (socket.destroyed) { tally(stats.answers, "could not connect"); await sleep(RETRY_MS); continue; }
    // A whole small request first, as a client served before: past the time for a first request,
    // only the body's own deadline can end the hold.
    const warm = frame(Buffer.alloc(0));
    socket.write(head("readMsg", warm.length) + warm.toString("latin1"), "latin1");
    await waitFor(() => socket.answer.includes("grpc-status") || socket.destroyed, 5000);
    socket.answer = "";
    const sentAt = Date.now();
    socket.write(Buffer.concat([Buffer.from(head(method, declared + 5)), prefix(declared), Buffer.alloc(bytes)]));
    stats.sent = (stats.sent ?? 0) + 1;
    const closedAt = await socket.gone;
    if (!running) break;
    tally(stats.answers, statusOf(socket.answer));
    stats.heldMs?.push(closedAt - sentAt);
    await sleep(RETRY_MS);
  }
}

// --- HTTP/2 budget holders ----------------------------------------------------------------------

// The stream's close code: CANCEL is the service's reset of a stalled body; NO_ERROR, a stream
// closed with its connection after GOAWAY.
const H2_CODES = { 0: "NO_ERROR", 2: "INTERNAL_ERROR", 7: "REFUSED_STREAM", 8: "CANCEL", 11: "ENHANCE_YOUR_CALM" };
const h2 = { streams: 0, ends: {}, heldMs: [], goaways: 0, sessions: 0 };

async function h2Holder() {
  while (running) {
    const session = http2.connect(ORIGIN);
    h2.sessions++;
    open.add(session);
    session.on("error", () => {});
    let going = false;
    session.on("goaway", () => { going = true; h2.goaways++; });
    const closed = new Promise((resolve) => session.on("close", () => { open.delete(session); resolve(); }));
    await new Promise((resolve) => {
      const warm = session.request({ ":method": "POST", ":path": "/driver.DriverGrpc/readMsg", ...GRPC });
      warm.on("data", () => {});
      warm.on("error", () => {});
      warm.on("close", resolve);
      warm.end(frame(Buffer.alloc(0)));
    });
    const stream = () => {
      if (!running || going || session.destroyed || session.closed) return;
      const sentAt = Date.now();
      h2.streams++;
      const req = grpcCall(session, "/driver.DriverGrpc/upgradeOTAGATT", (status, rstCode) => {
        if (!running) return;
        tally(h2.ends, status !== null ? `grpc-status ${status}` : `closed, code ${H2_CODES[rstCode] ?? rstCode}`);
        h2.heldMs.push(Date.now() - sentAt);
        setTimeout(stream, RETRY_MS);
      });
      req.write(Buffer.concat([prefix(DECLARED), Buffer.alloc(h2StreamBytes)]));
    };
    for (let i = 0; i < h2Streams; i++) stream();
    await closed;
    await sleep(RETRY_MS);
  }
}

// --- orphaned watch clients ---------------------------------------------------------------------

const orphans = { made: 0, gotHead: 0 };

async function orphan() {
  orphans.made++;
  const socket = connect();
  const request = frame(Buffer.alloc(0));
  socket.write(Buffer.concat([Buffer.from(head("watchDevList", request.length)), request, Buffer.from("P")]));
  if (await waitFor(() => socket.answer.includes("\r\n\r\n") || socket.destroyed, 5000)) orphans.gotHead++;
  socket.destroy();
}

// --- calls to a slow device ---------------------------------------------------------------------

const slow = { sent: 0, statuses: {}, latenciesMs: [] };

function slowCalls() {
  const session = http2.connect(ORIGIN);
  session.on("error", () => {});
  open.add(session);
  const body = frame(stringField(1, slowPath));
  const call = () => {
    if (!running) return;
    const started = Date.now();
    slow.sent++;
    const req = grpcCall(session, "/driver.DriverGrpc/readRawFeature", (status, rstCode) => {
      if (!running) return;
      tally(slow.statuses, status ?? `reset ${rstCode}`);
      slow.latenciesMs.push(Date.now() - started);
      call();
    });
    req.end(body);
  };
  for (let i = 0; i < slowParallel; i++) call();
}

// --- run until stopped --------------------------------------------------------------------------

const tasks = [];
for (let i = 0; i < h1Holders; i++) tasks.push(h1Holder("upgradeOTAGATT", DECLARED, h1HolderBytes, h1));
for (let i = 0; i < sendMsgHolders; i++) tasks.push(h1Holder("sendMsg", SENDMSG_DECLARED, sendMsgBytes, sendMsgStats));
for (let i = 0; i < largeSendMsgHolders; i++) tasks.push(h1Holder("sendMsg", 16 * MiB, 64 * 1024, largeSendMsgStats));
for (let i = 0; i < h2Sessions; i++) tasks.push(h2Holder());
if (slowParallel > 0) slowCalls();
const orphanTimer = orphansPerSecond > 0 ? setInterval(orphan, 1000 / orphansPerSecond) : null;

parentPort.once("message", async () => {
  running = false;
  clearInterval(orphanTimer);
  const inFlight = slow.sent - slow.latenciesMs.length;
  for (const s of open) s.destroy();
  await Promise.race([Promise.all(tasks), sleep(2000)]);
  const summary = (ms) => { const s = [...ms].sort((a, b) => a - b); return { n: s.length, p50: percentile(s, 0.5), max: s.at(-1) ?? NaN }; };
  parentPort.postMessage({
    h1: { sent: h1.sent ?? 0, answers: h1.answers, held: summary(h1.heldMs) },
    sendMsg: { sent: sendMsgStats.sent ?? 0, answers: sendMsgStats.answers, held: summary(sendMsgStats.heldMs) },
    largeSendMsg: { sent: largeSendMsgStats.sent ?? 0, answers: largeSendMsgStats.answers },
    h2: { sessions: h2.sessions, streams: h2.streams, goaways: h2.goaways, ends: h2.ends, held: summary(h2.heldMs) },
    orphans,
    slow: { sent: slow.sent, statuses: slow.statuses, inFlight, latency: summary(slow.latenciesMs) },
  });
});
