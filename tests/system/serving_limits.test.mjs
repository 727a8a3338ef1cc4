// What hostile or broken clients can make the service hold: memory for request bodies, and
// connections that never send a request. Each test starts its own service, since both read the
// process as a whole (its peak memory, its file limit).
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import http from "node:http";
import http2 from "node:http2";
import net from "node:net";

import grpc from "@grpc/grpc-js";
import protoLoader from "@grpc/proto-loader";
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";
import { create, toBinary } from "@bufbuild/protobuf";

import { Service, BINARY, PROTO_FILE, loadDriverPb, sleep } from "./harness.mjs";
import { frame, frames, h2request } from "./rawhttp.mjs";

const pb = await loadDriverPb();
const MiB = 1024 * 1024;
// The figures the README states.
const BODY_BUDGET = 64 * MiB;
const FIRST_REQUEST_TIMEOUT_MS = 5000;

const GRPC = { "content-type": "application/grpc", te: "trailers" };

// Resident and peak resident memory of a process, in bytes.
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (name) => Number(status.match(new RegExp(`${name}:\\s+(\\d+)`))[1]) * 1024;
  return { rss: kib("VmRSS"), peak: kib("VmHWM") };
}

// A sanitizer build keeps freed memory in quarantine, so its RSS says nothing about the budget.
const SANITIZED = readFileSync(BINARY).includes("AddressSanitizer");

// `count` streams on one HTTP/2 connection, each sending `body`; resolves with their grpc-status.
async function h2Streams(path, count, body) {
  const session = http2.connect("http://127.0.0.1:3814");
  session.on("error", () => {});
  // One small call first: the connection has then completed a request, so a slow upload of all
  // the bodies (a sanitizer build) is not taken for a client that never sends one.
  await new Promise((resolve) => {
    const warm = session.request({ ":method": "POST", ":path": "/driver.DriverGrpc/readMsg", ...GRPC });
    warm.on("data", () => {});
    warm.on("close", resolve);
    warm.end(frame(Buffer.alloc(0)));
  });
  return new Promise((resolve) => {
    const statuses = [];
    for (let i = 0; i < count; i++) {
      const req = session.request({ ":method": "POST", ":path": path, ...GRPC });
      let status = "no status";
      req.on("response", (h) => { status = h["grpc-status"] ?? status; });
      req.on("trailers", (t) => { status = t["grpc-status"] ?? status; });
      req.on("data", () => {});
      req.on("error", (e) => { status = e.code; });
      req.on("close", () => {
        statuses.push(status);
        if (statuses.length === count) { session.close(); resolve(statuses); }
      });
      req.end(body);
    }
  });
}

// `count` parallel gRPC-Web requests over HTTP/1.1, one connection each; resolves with the
// grpc-status of each (from the headers of a Trailers-Only answer).
function h1Posts(path, count, body) {
  return Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
    const req = http.request(`http://127.0.0.1:3814${path}`, {
      method: "POST", agent: false,
      headers: { "content-type": "application/grpc-web+proto", "content-length": body.length },
    }, (res) => {
      res.on("data", () => {});
      res.on("end", () => resolve(res.headers["grpc-status"] ?? "no status"));
    });
    req.on("error", (e) => resolve(e.code));
    req.end(body);
  })));
}

describe("request bodies", () => {
  test("many large bodies at once stay within the body budget and are given back", { timeout: 120000 }, async (t) => {
    if (SANITIZED) t.diagnostic("sanitizer build: answers checked, memory not");
    const service = await new Service().start();
    try {
      const start = memory(service.child.pid);
      const attacks = [
        // Every message fits the per-message limit, so only the process budget holds them back.
        ["one HTTP/2 connection, 16 streams of 16 MiB messages",
          () => h2Streams("/driver.DriverGrpc/sendMsg", 16, frame(Buffer.alloc(16 * MiB))), ["8", "13"]],
        ["one HTTP/2 connection, 16 streams of 20 MiB messages",
          () => h2Streams("/driver.DriverGrpc/sendMsg", 16, frame(Buffer.alloc(20 * MiB))), ["8"]],
        // A web page can send these: 22 MB of empty frames, millions of messages. The declared
        // length alone is over what the method takes; an upload of them gets further.
        ["8 gRPC-Web bodies of 22 MB of empty frames over HTTP/1.1",
          () => h1Posts("/driver.DriverGrpc/sendMsg", 8, Buffer.alloc(22 * 1000 * 1000)), ["8"]],
        ["8 gRPC-Web uploads of 15 MiB of empty frames over HTTP/1.1",
          () => h1Posts("/driver.DriverGrpc/upgradeOTAGATT", 8, Buffer.alloc(15 * MiB)), ["13"]],
      ];
      for (const [name, attack, allowed] of attacks) {
        const statuses = await attack();
        for (const status of statuses) assert.ok(allowed.includes(status), `${name}: grpc-status ${status}`);
        if (SANITIZED) continue;
        const after = memory(service.child.pid);
        const overBudget = (after.peak - start.rss - BODY_BUDGET) / MiB;
        assert.ok(overBudget < 16, `${name}: peak ${(after.peak / MiB).toFixed(1)} MiB, ${overBudget.toFixed(1)} MiB over the budget`);
        await sleep(500);
        const kept = (memory(service.child.pid).rss - start.rss) / MiB;
        assert.ok(kept < 8, `${name}: ${kept.toFixed(1)} MiB still resident afterwards`);
      }

      // The budget is free again: a firmware-sized message goes through whole. Without Bluetooth
      // the upgrade ends with its one failure item, which shows the image was received and decoded.
      const upgrade = create(pb.OtaUpgradeSchema, { devPath: "x", fileBuf: new Uint8Array(15 * MiB) });
      const r = await h2request("/driver.DriverGrpc/upgradeOTAGATT", GRPC, frame(Buffer.from(toBinary(pb.OtaUpgradeSchema, upgrade))), { timeoutMs: 30000 });
      assert.equal(r.trailers?.["grpc-status"], "0");
      const [item] = frames(r.body);
      assert.ok(item, "one progress item");
    } finally {
      await service.stop();
    }
  });
});

// Opens an HTTP/1.1 connection, sends `head` and `bytes` of the body, and keeps it open; resolves
// with the socket once sent. `socket.closedAt` is set when the service closes it. With `warm`,
// a whole small request goes first, as a client that has been served before: such a connection is
// past the time the service gives for a first request.
async function stalledUpload(head, bytes, warm = false) {
  const socket = net.connect(3814, "127.0.0.1");
  socket.on("error", () => {});
  socket.answer = "";
  socket.on("data", (d) => { socket.answer += d.toString("latin1"); });
  socket.on("close", () => { socket.closedAt = Date.now(); });
  await new Promise((resolve) => socket.once("connect", resolve));
  if (warm) {
    const request = frame(Buffer.alloc(0));
    socket.write(uploadHead("/driver.DriverGrpc/readMsg", request.length));
    socket.write(request);
    const by = Date.now() + 5000;
    while (!socket.answer.includes("grpc-status") && Date.now() < by) await sleep(10);
    socket.answer = "";
  }
  await new Promise((resolve) => socket.write(Buffer.concat([Buffer.from(head), bytes]), resolve));
  return socket;
}

const uploadHead = (path, length, extra = "") =>
  `POST ${path} HTTP/1.1\r\nhost: 127.0.0.1:3814\r\ncontent-type: application/grpc-web+proto\r\n` +
  `content-length: ${length}\r\n${extra}\r\n`;

describe("request bodies", () => {
  test("an upload that stops is cut off within seconds and gives its share of the budget back", { timeout: 60000 }, async () => {
    const service = await new Service().start();
    const sockets = [];
    try {
      // 22 uploads declaring 16 MiB each hold the whole budget once 3 MiB of each has arrived.
      const message = 16 * MiB - 64;
      const prefix = Buffer.alloc(5);
      prefix.writeUInt32BE(message, 1);
      for (let i = 0; i < 22; i++) {
        sockets.push(await stalledUpload(uploadHead("/driver.DriverGrpc/upgradeOTAGATT", message + 5),
          Buffer.concat([prefix, Buffer.alloc(3 * MiB)]), true));
      }
      const stalledAt = Date.now();
      // HTTP/2 streams that stop: reset, and their connection told to go.
      const session = http2.connect("http://127.0.0.1:3814");
      session.on("error", () => {});
      const goaway = new Promise((resolve) => session.on("goaway", () => resolve(Date.now())));
      for (let i = 0; i < 4; i++) {
        const stream = session.request({ ":method": "POST", ":path": "/driver.DriverGrpc/upgradeOTAGATT", ...GRPC });
        stream.on("error", () => {});
        stream.write(Buffer.concat([prefix, Buffer.alloc(MiB)]));
      }

      const closedBy = Date.now() + 15000;
      while (sockets.some((s) => !s.closedAt) && Date.now() < closedBy) await sleep(100);
      assert.ok(sockets.every((s) => s.closedAt), "stalled uploads left open");
      const latest = Math.max(...sockets.map((s) => s.closedAt)) - stalledAt;
      assert.ok(latest < 12000, `the last stalled upload was cut off after ${latest} ms`);
      // Each was answered: cut off, or refused at once when the budget was full.
      for (const socket of sockets) assert.match(socket.answer, /stopped arriving|receiving too many request bytes/);
      assert.match(sockets[0].answer, /stopped arriving/);
      assert.ok((await goaway) - stalledAt < 15000);
      session.destroy();

      // The budget is everyone's again: a firmware-sized message goes through.
      const upgrade = create(pb.OtaUpgradeSchema, { devPath: "x", fileBuf: new Uint8Array(15 * MiB) });
      const r = await h2request("/driver.DriverGrpc/upgradeOTAGATT", GRPC, frame(Buffer.from(toBinary(pb.OtaUpgradeSchema, upgrade))), { timeoutMs: 30000 });
      assert.equal(r.trailers?.["grpc-status"], "0");
    } finally {
      for (const socket of sockets) socket.destroy();
      await service.stop();
    }
  });

  test("what the headers decide is answered before any body byte, and the body is never read", { timeout: 30000 }, async () => {
    const service = await new Service().start();
    try {
      const cases = [
        ["a small method declaring a firmware-sized body", uploadHead("/driver.DriverGrpc/sendMsg", 16 * MiB), /grpc-status: 8/],
        ["a rebound Host", uploadHead("/driver.DriverGrpc/upgradeOTAGATT", 16 * MiB).replace("host: 127.0.0.1:3814", "host: evil.example"), /^HTTP\/1.1 421/],
        ["a malformed origin", uploadHead("/driver.DriverGrpc/upgradeOTAGATT", 16 * MiB, "origin: https://app.example/\r\n"), /grpc-status: 7/],
        ["an unknown method", uploadHead("/driver.DriverGrpc/nothing", 16 * MiB), /grpc-status: 12/],
      ];
      for (const [name, head, answer] of cases) {
        const socket = await stalledUpload(head, Buffer.alloc(0));
        const by = Date.now() + 3000;
        while (!answer.test(socket.answer) && Date.now() < by) await sleep(20);
        assert.match(socket.answer, answer, name);
        socket.destroy();
      }
    } finally {
      await service.stop();
    }
  });

  test("a client that leaves a streaming call after a pipelined byte frees it at once", { timeout: 30000 }, async () => {
    const service = await new Service().start();
    try {
      const fds = () => readdirSync(`/proc/${service.child.pid}/fd`).length;
      const before = fds();
      const request = frame(Buffer.alloc(0));
      const sockets = [];
      for (let i = 0; i < 40; i++) {
        // The watch request, one byte more, then gone once the response head is in.
        const socket = await stalledUpload(uploadHead("/driver.DriverGrpc/watchDevList", request.length), Buffer.concat([request, Buffer.from("P")]));
        const by = Date.now() + 5000;
        while (!socket.answer.includes("\r\n\r\n") && Date.now() < by) await sleep(10);
        socket.destroy();
        sockets.push(socket);
      }
      const by = Date.now() + 5000;
      while (fds() > before + 2 && Date.now() < by) await sleep(50);
      assert.ok(fds() <= before + 2, `${fds() - before} descriptors still open for clients that left`);
    } finally {
      await service.stop();
    }
  });
});

describe("connections", () => {
  test("silent connections are closed and never lock real clients out", { timeout: 60000 }, async () => {
    // A file limit of 256 gives a cap of 128 connections, so the flood below passes it.
    const service = await new Service({ binary: "/bin/sh", args: ["-c", 'ulimit -n 256 && exec "$0"', BINARY] }).start();
    const grpcPackage = grpc.loadPackageDefinition(protoLoader.loadSync(PROTO_FILE, { keepCase: true, defaults: true }));
    const watcherClient = new grpcPackage.driver.DriverGrpc("127.0.0.1:3814", grpc.credentials.createInsecure());
    const sockets = [];
    try {
      // A watch stream is a connection with an open stream: it must live through everything.
      const samples = [];
      let watchError = null;
      const watch = watcherClient.watchSystemInfo({});
      watch.on("data", () => samples.push(Date.now()));
      watch.on("error", (e) => { watchError = e; });
      while (samples.length === 0) await sleep(50);

      const partial = ["", "POST /driver.DriverGrpc/readMsg HTT", "PRI * HTTP/2.0\r\n"];
      const closed = [];
      for (let i = 0; i < 300; i++) {
        const socket = net.connect(3814, i % 2 ? "::1" : "127.0.0.1");
        socket.on("error", () => {});
        socket.on("close", () => closed.push(i));
        socket.on("connect", () => { if (partial[i % 3]) socket.write(partial[i % 3]); });
        sockets.push(socket);
      }
      await Promise.all(sockets.map((s) => new Promise((r) => (s.connecting ? s.once("connect", r).once("close", r) : r()))));

      // Real clients on both addresses are served at once: the longest-idle connections make room.
      const deadline = new Date(Date.now() + 4000);
      const client = new grpcPackage.driver.DriverGrpc("127.0.0.1:3814", grpc.credentials.createInsecure());
      const reply = await new Promise((resolve, reject) =>
        client.readMsg({ device_path: "x" }, { deadline }, (e, r) => (e ? reject(e) : resolve(r))));
      assert.equal(reply.err, "cant find path ");
      client.close();
      const web = createClient(pb.DriverGrpc, createGrpcWebTransport({ baseUrl: "http://[::1]:3814", httpVersion: "1.1" }));
      assert.equal((await web.readMsg({ devicePath: "x" }, { timeoutMs: 4000 })).err, "cant find path ");

      // Every silent connection is closed once its time for a first request has passed.
      const waitUntil = Date.now() + FIRST_REQUEST_TIMEOUT_MS + 10000;
      while (closed.length < sockets.length && Date.now() < waitUntil) await sleep(100);
      assert.equal(closed.length, sockets.length, "connections left open by the service");

      // The watch stream was never taken for an idle connection.
      const before = samples.length;
      const more = Date.now() + 5000;
      while (samples.length === before && Date.now() < more) await sleep(100);
      assert.ok(samples.length > before, "the watch stream still delivers");
      assert.equal(watchError, null);
      watch.cancel();
    } finally {
      for (const socket of sockets) socket.destroy();
      watcherClient.close();
      await service.stop();
    }
  });
});
