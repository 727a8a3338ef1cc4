// What hostile or broken clients can make the service hold. Each test starts its own service, since
// it reads the process as a whole (its peak memory).
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import http from "node:http";
import http2 from "node:http2";

import { create, toBinary } from "@bufbuild/protobuf";

import { Service, loadDriverPb, sleep } from "./harness.mjs";
import { frame, frames, h2request } from "./rawhttp.mjs";

const pb = await loadDriverPb();
const MiB = 1024 * 1024;
// The figures the README states.
const BODY_BUDGET = 64 * MiB;

const GRPC = { "content-type": "application/grpc", te: "trailers" };

// Resident and peak resident memory of a process, in bytes.
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (name) => Number(status.match(new RegExp(`${name}:\\s+(\\d+)`))[1]) * 1024;
  return { rss: kib("VmRSS"), peak: kib("VmHWM") };
}

// `count` streams on one HTTP/2 connection, each sending `body`; resolves with their grpc-status.
function h2Streams(path, count, body) {
  return new Promise((resolve) => {
    const session = http2.connect("http://127.0.0.1:3814");
    session.on("error", () => {});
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
  test("many large bodies at once stay within the body budget and are given back", { timeout: 120000 }, async () => {
    const service = await new Service().start();
    try {
      const start = memory(service.child.pid);
      const attacks = [
        // Every message fits the per-message limit, so only the process budget holds them back.
        ["one HTTP/2 connection, 16 streams of 16 MiB messages",
          () => h2Streams("/driver.DriverGrpc/sendMsg", 16, frame(Buffer.alloc(16 * MiB))), ["8", "13"]],
        ["one HTTP/2 connection, 16 streams of 20 MiB messages",
          () => h2Streams("/driver.DriverGrpc/sendMsg", 16, frame(Buffer.alloc(20 * MiB))), ["8"]],
        // A web page can send these: 22 MB of empty frames, millions of messages.
        ["8 gRPC-Web bodies of 22 MB of empty frames over HTTP/1.1",
          () => h1Posts("/driver.DriverGrpc/sendMsg", 8, Buffer.alloc(22 * 1000 * 1000)), ["13"]],
      ];
      for (const [name, attack, allowed] of attacks) {
        const statuses = await attack();
        for (const status of statuses) assert.ok(allowed.includes(status), `${name}: grpc-status ${status}`);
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
