// The orderly stop, as a desktop session ends it: SIGTERM or SIGINT ends the watch streams with OK
// on both transports, does not wait for ever on a call, exits with status 0, and a restart takes
// the port at once although the old connections wait in TIME_WAIT.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import grpc from "@grpc/grpc-js";
import protoLoader from "@grpc/proto-loader";
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";

import { Service, SimService, PROTO_FILE, loadDriverPb, sleep } from "./harness.mjs";

const pb = await loadDriverPb();
const grpcPackage = grpc.loadPackageDefinition(protoLoader.loadSync(PROTO_FILE, { keepCase: true, longs: String, defaults: true }));
const grpcJs = () => new grpcPackage.driver.DriverGrpc("127.0.0.1:3814", grpc.credentials.createInsecure());
const webClient = () => createClient(pb.DriverGrpc,
  createGrpcWebTransport({ baseUrl: "http://127.0.0.1:3814", httpVersion: "1.1" }));

// A grpc-js server stream: its first item, and the status it ended with.
function h2Stream(stream) {
  const first = new Promise((resolve) => stream.once("data", resolve));
  const status = new Promise((resolve) => stream.on("status", (s) => resolve(s.code)));
  stream.on("data", () => {});
  stream.on("error", () => {});
  return { first, status };
}

// A connect-node gRPC-Web stream over HTTP/1.1: items as they come, and how the loop ended.
function webStream(iterable) {
  const items = [];
  const ended = (async () => {
    try {
      for await (const item of iterable) items.push(item);
      return "ok";
    } catch (e) {
      return `error: ${e.message}`;
    }
  })();
  return { items, ended };
}

async function until(done, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!done()) {
    if (Date.now() > deadline) throw new Error(`${what} within ${timeoutMs} ms`);
    await sleep(20);
  }
}

// Resolves with the exit of a service that was sent `signal`; a stop that hangs fails the test.
async function stopWith(service, signal) {
  service.child.kill(signal);
  const exit = await Promise.race([service.exited, sleep(15000).then(() => "still running")]);
  if (exit === "still running") {
    service.child.kill("SIGKILL");
    throw new Error(`${signal} did not stop the service:\n${service.output}`);
  }
  return exit;
}

// Sockets of port 3814 on this side in TIME_WAIT (state 06), from the kernel's tables.
function timeWaitOnPort() {
  let count = 0;
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of readFileSync(table, "utf8").split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 3 && fields[1].endsWith(":0EE6") && fields[3] === "06") count++;
    }
  }
  return count;
}

describe("orderly stop", () => {
  test("SIGTERM ends the watch streams with OK, exits 0, and a restart takes the port at once", async () => {
    const service = new Service();
    await service.start();
    const client = grpcJs();
    const h2 = h2Stream(client.watchDevList({}));
    const web = webStream(webClient().watchSystemInfo({}));
    await h2.first;
    await until(() => web.items.length > 0, "a system sample over gRPC-Web");

    assert.deepEqual(await stopWith(service, "SIGTERM"), { code: 0, signal: null });
    assert.ok(service.lines().includes("stopping on SIGTERM"), service.output);
    assert.equal(await h2.status, grpc.status.OK, "the HTTP/2 stream ended with OK");
    assert.equal(await web.ended, "ok", "the gRPC-Web stream ended with OK");
    client.close();

    // The service closed its connections first, so their ends wait in TIME_WAIT on port 3814.
    assert.ok(timeWaitOnPort() > 0, "connections of the stopped service in TIME_WAIT");
    const again = new Service();
    await again.start();
    const reply = await webClient().readMsg({ devicePath: "x" });
    assert.equal(reply.err, "cant find path ");
    await again.stop();
  });

  test("SIGINT does not wait for ever on a call stuck on a hanging device", async () => {
    const service = new SimService([{ kind: "wired_keyboard" }]);
    await service.start();
    const web = webClient();
    const watch = webStream(web.watchDevList({}));
    await until(() => watch.items.some((l) => l.devList.length === 1), "the keyboard listed");
    assert.deepEqual(await service.command({ op: "set", index: 0, hang_ms: 60000 }), { ok: true });
    const stuck = web.sendMsg({ devicePath: "/sim/hidraw0", msg: new Uint8Array([0x09]) }).catch((e) => e);
    await sleep(300);  // the call is in flight, its transfer hangs

    assert.deepEqual(await stopWith(service, "SIGINT"), { code: 0, signal: null });
    assert.ok(service.lines().includes("stopping on SIGINT"), service.output);
    assert.equal(await watch.ended, "ok", "the watch stream ended with OK");
    // A hang past the transfer's own time-out ends at that time-out, as the kernel ends it, so the
    // call ends either with its connection or with the time-out's error text.
    const ended = await stuck;
    assert.ok(ended instanceof Error || ended.err !== "", "the stuck call ends with the connection or its time-out");
  });
});
