// Real clients (grpc-js, connect-node) and raw HTTP against the service binary on loopback.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import http2 from "node:http2";

import grpc from "@grpc/grpc-js";
import protoLoader from "@grpc/proto-loader";
import { fromBinary, toBinary, create } from "@bufbuild/protobuf";
import { createClient, Code } from "@connectrpc/connect";
import { createGrpcTransport, createGrpcWebTransport } from "@connectrpc/connect-node";

import { Service, PROTO_FILE, debugSettings, loadDriverPb, runSecondInstance, sleep } from "./harness.mjs";
import { frame, frames, h1request, h2request, rawExchange, parseWebTrailers } from "./rawhttp.mjs";

const pb = await loadDriverPb();

// The lines of a stream that ended are debug lines.
const service = new Service({ env: { ...process.env, XDG_CONFIG_HOME: debugSettings() } });
before(async () => { await service.start(); });
after(async () => { await service.stop(); });

const grpcPackage = grpc.loadPackageDefinition(protoLoader.loadSync(PROTO_FILE, { keepCase: true, longs: String, defaults: true }));
const grpcJs = () => new grpcPackage.driver.DriverGrpc("127.0.0.1:3814", grpc.credentials.createInsecure());

function firstItem(stream) {
  return new Promise((resolve, reject) => {
    stream.once("data", (d) => { resolve(d); stream.cancel(); });
    stream.once("error", (e) => { if (e.code !== grpc.status.CANCELLED) reject(e); });
  });
}

describe("grpc-js over HTTP/2", () => {
  test("watchSystemInfo streams samples", async () => {
    const client = grpcJs();
    const sample = await firstItem(client.watchSystemInfo({}));
    assert.ok(Number(sample.memory_total) > 0, "memory_total");
    assert.ok(Number(sample.memory_used) > 0, "memory_used");
    assert.ok(sample.cpu_usage >= 0 && sample.cpu_usage <= 100, "cpu_usage");
    client.close();
  });

  test("device calls answer in their response", async () => {
    const client = grpcJs();
    for (const [method, request] of [["sendMsg", { device_path: "x" }], ["readMsg", {}],
      ["sendRawFeature", {}], ["readRawFeature", {}]]) {
      const reply = await new Promise((resolve, reject) => client[method](request, (e, r) => (e ? reject(e) : resolve(r))));
      assert.equal(reply.err, "cant find path ", method);
    }
    const empty = await new Promise((resolve, reject) => client.setLightType({}, (e, r) => (e ? reject(e) : resolve(r))));
    assert.deepEqual(empty, {});
    const list = await firstItem(client.watchDevList({}));
    assert.equal(list.type, 0);  // Init
    assert.deepEqual(list.dev_list, []);
    // No Bluetooth here: the upgrade ends with one failure item and a normal end of the stream.
    const items = await new Promise((resolve, reject) => {
      const got = [];
      const s = client.upgradeOTAGATT({ dev_path: "x" });
      s.on("data", (d) => got.push(d));
      s.on("error", reject);
      s.on("end", () => resolve(got));
    });
    assert.equal(items.length, 1);
    assert.equal(items[0].progress, -1);
    assert.ok(items[0].err.startsWith("if you use windows , please connect 'RI ZE RUD' to computer first  \""), items[0].err);
    client.close();
  });

  test("grpc-timeout ends a watch stream with DEADLINE_EXCEEDED", async () => {
    const client = grpcJs();
    const started = Date.now();
    const error = await new Promise((resolve) => {
      const s = client.watchSystemInfo({}, { deadline: Date.now() + 300 });
      s.on("data", () => {});
      s.on("error", resolve);
    });
    assert.equal(error.code, grpc.status.DEADLINE_EXCEEDED);
    assert.ok(Date.now() - started < 3000);
    client.close();
  });
});

const transports = {
  "connect gRPC over HTTP/2": () => createGrpcTransport({ baseUrl: "http://127.0.0.1:3814" }),
  "connect gRPC-Web over HTTP/1.1": () => createGrpcWebTransport({ baseUrl: "http://127.0.0.1:3814", httpVersion: "1.1" }),
  "connect gRPC-Web over HTTP/2": () => createGrpcWebTransport({ baseUrl: "http://127.0.0.1:3814", httpVersion: "2" }),
};

for (const [name, makeTransport] of Object.entries(transports)) {
  describe(name, () => {
    test("receives a system sample, device answers, and UNIMPLEMENTED for unknown methods", async () => {
      const transport = makeTransport();
      const client = createClient(pb.DriverGrpc, transport);
      for await (const sample of client.watchSystemInfo({})) {
        assert.ok(sample.memoryTotal > 0n);
        break;
      }
      assert.equal((await client.sendMsg({ devicePath: "x" })).err, "cant find path ");
      const unknown = { ...pb.DriverGrpc.method.sendMsg, name: "noSuchMethod" };
      await assert.rejects(
        transport.unary(unknown, undefined, undefined, undefined, create(pb.SendMsgSchema, {})),
        (e) => e.code === Code.Unimplemented && e.rawMessage === "");
    });
  });
}

const GRPC = { "content-type": "application/grpc", te: "trailers" };
const WEB = { "content-type": "application/grpc-web+proto", "x-grpc-web": "1" };
const sendMsgBytes = (msg) => toBinary(pb.SendMsgSchema, create(pb.SendMsgSchema, msg));

describe("protocol points over HTTP/2", () => {
  test("unknown path: HTTP 200, grpc-status 12, application/grpc, empty body", async () => {
    for (const headers of [GRPC, WEB]) {
      const r = await h2request("/driver.DriverGrpc/nope", headers, frame(Buffer.alloc(0)));
      assert.equal(r.status, 200);
      assert.equal(r.headers["grpc-status"], "12");
      assert.equal(r.headers["content-type"], "application/grpc");
      assert.equal(r.body.length, 0);
    }
  });

  const errorCases = [
    ["zero request messages", GRPC, Buffer.alloc(0), "13", "Missing request message."],
    ["string field that is not UTF-8", GRPC, frame(Buffer.from([0x0a, 0x02, 0xff, 0xfe])), "13", /invalid UTF-8/],
    ["undecodable message", GRPC, frame(Buffer.from([0x0a, 0x09, 0x41])), "13", /failed to decode driver.SendMsg/],
    ["compressed flag without grpc-encoding", GRPC, frame(Buffer.from([1]), 1), "13", /compressed/],
    ["unsupported grpc-encoding", { ...GRPC, "grpc-encoding": "gzip" }, frame(Buffer.alloc(0)), "12", /gzip/],
    ["truncated frame", GRPC, frame(Buffer.from("abcdef")).subarray(0, 7), "13", /ends inside a message/],
    ["malformed grpc-timeout", { ...GRPC, "grpc-timeout": "soon" }, frame(Buffer.alloc(0)), "13", /grpc-timeout/],
    ["two request messages to a unary method", GRPC, Buffer.concat([frame(sendMsgBytes({ devicePath: "a" })), frame(Buffer.alloc(0))]),
      "13", "received more than one request message; the method takes exactly one"],
  ];
  for (const [name, headers, body, status, message] of errorCases) {
    test(`${name} is answered Trailers-Only`, async () => {
      const r = await h2request("/driver.DriverGrpc/sendMsg", headers, body);
      assert.equal(r.status, 200);
      assert.equal(r.headers["grpc-status"], status);
      const text = decodeURIComponent(r.headers["grpc-message"] ?? "");
      if (message instanceof RegExp) assert.match(text, message); else assert.equal(text, message);
      assert.equal(r.body.length, 0);
      if (name === "unsupported grpc-encoding") assert.equal(r.headers["grpc-accept-encoding"], "identity");
    });
  }

  test("grpc-timeout beyond what a nanosecond count holds is clamped, not expired at once", async () => {
    // The watch stream's first sample comes within a second or so; an overflowed deadline ended
    // the call before it.
    for (const timeout of ["2562048H", "99999999H", "99999999M"]) {
      const first = await new Promise((resolve, reject) => {
        const session = http2.connect("http://127.0.0.1:3814");
        session.on("error", reject);
        const req = session.request({ ":method": "POST", ":path": "/driver.DriverGrpc/watchSystemInfo", ...GRPC, "grpc-timeout": timeout });
        const done = (what) => { session.destroy(); resolve(what); };
        req.on("response", (h) => { if (h["grpc-status"]) done(`status ${h["grpc-status"]}`); });
        req.on("trailers", (t) => done(`status ${t["grpc-status"]}`));
        req.on("data", () => done("a sample"));
        req.on("error", reject);
        req.end(frame(Buffer.alloc(0)));
      });
      assert.equal(first, "a sample", timeout);
    }
  });

  test("message over the size limit: RESOURCE_EXHAUSTED", async () => {
    const r = await h2request("/driver.DriverGrpc/sendMsg", GRPC, frame(Buffer.alloc(17 * 1024 * 1024)));
    assert.equal(r.headers["grpc-status"], "8");
  });

  test("missing te: trailers and a foreign content type", async () => {
    const noTe = await h2request("/driver.DriverGrpc/sendMsg", { "content-type": "application/grpc" }, frame(Buffer.alloc(0)));
    assert.equal(noTe.status, 400);
    assert.equal(noTe.headers["grpc-status"], "13");
    const json = await h2request("/driver.DriverGrpc/sendMsg", { "content-type": "application/json" }, Buffer.from("{}"));
    assert.equal(json.status, 415);
  });

  test("unary success path sends status in trailers", async () => {
    // watchSystemInfo is the one complete method: its answer starts with headers, status comes last.
    const r = await h2request("/driver.DriverGrpc/watchSystemInfo", { ...GRPC, "grpc-timeout": "2500m" }, frame(Buffer.alloc(0)));
    assert.equal(r.headers["content-type"], "application/grpc");
    assert.equal(r.trailers["grpc-status"], "4");
    const messages = frames(r.body);
    assert.ok(messages.length >= 1, "at least one sample before the deadline");
    assert.ok(fromBinary(pb.SystemInfoSchema, messages[0].data).memoryTotal > 0n);
  });
});

describe("gRPC-Web over HTTP/1.1", () => {
  test("preflight from any origin, with the private-network header", async () => {
    const r = await h1request("/driver.DriverGrpc/watchSystemInfo", {
      origin: "http://example.test:9000",
      "access-control-request-method": "POST",
      "access-control-request-headers": "content-type,x-grpc-web,x-user-agent",
      "access-control-request-private-network": "true",
    }, undefined, "OPTIONS");
    assert.ok([200, 204].includes(r.status));
    assert.equal(r.headers["access-control-allow-origin"], "http://example.test:9000");
    assert.match(r.headers["access-control-allow-methods"], /POST/);
    assert.equal(r.headers["access-control-allow-headers"], "content-type,x-grpc-web,x-user-agent");
    assert.equal(r.headers["access-control-allow-private-network"], "true");
    assert.ok(Number(r.headers["access-control-max-age"]) > 0);
  });

  test("real answers carry CORS headers and the status in a trailer frame", async () => {
    const r = await h1request("/driver.DriverGrpc/sendMsg", { ...WEB, origin: "null" }, frame(sendMsgBytes({ devicePath: "a" })));
    assert.equal(r.status, 200);
    assert.equal(r.headers["access-control-allow-origin"], "null");
    assert.match(r.headers["access-control-expose-headers"], /grpc-status/);
    const [message, trailer] = frames(r.body);
    assert.equal(fromBinary(pb.ResSendSchema, message.data).err, "cant find path ");
    assert.equal(trailer.flags, 0x80);
    assert.equal(parseWebTrailers(trailer.data)["grpc-status"], "0");
  });

  test("text mode: base64 request, base64 frames back", async () => {
    const body = Buffer.from(frame(Buffer.alloc(0)).toString("base64"));
    const r = await h1request("/driver.DriverGrpc/watchSystemInfo",
      { "content-type": "application/grpc-web-text", "grpc-timeout": "2500m" }, body);
    assert.equal(r.headers["content-type"], "application/grpc-web-text+proto");
    // Each flushed frame is its own padded base64 segment.
    const decoded = Buffer.concat(r.body.toString().match(/[^=]*=*/g).filter((s) => s).map((s) => Buffer.from(s, "base64")));
    const parts = frames(decoded);
    const trailer = parts.find((f) => f.flags === 0x80);
    assert.equal(parseWebTrailers(trailer.data)["grpc-status"], "4");
    assert.ok(fromBinary(pb.SystemInfoSchema, parts[0].data).memoryTotal > 0n);
  });

  const webErrors = [
    ["broken base64", { "content-type": "application/grpc-web-text" }, Buffer.from("!!!!"), "13"],
    ["zero request messages", WEB, Buffer.alloc(0), "13"],
    ["unknown path", WEB, frame(Buffer.alloc(0)), "12", "/driver.DriverGrpc/nope"],
    ["oversized message", WEB, frame(Buffer.alloc(17 * 1024 * 1024)), "8"],
    ["two request messages to a unary method", WEB, Buffer.concat([frame(Buffer.alloc(0)), frame(Buffer.alloc(0))]), "13"],
  ];
  for (const [name, headers, body, status, urlPath] of webErrors) {
    test(`${name} gets grpc-status ${status}`, async () => {
      const r = await h1request(urlPath ?? "/driver.DriverGrpc/readMsg", headers, body);
      assert.equal(r.status, 200);
      assert.equal(r.headers["grpc-status"], status);
    });
  }

  test("a transfer-encoding other than exactly chunked gets 400 and ends the connection", async () => {
    // The declared body is one empty readMsg frame; a second request follows it on the wire. Framed
    // by Content-Length, that second request would be served as if the client had sent it.
    const head = "POST /driver.DriverGrpc/readMsg HTTP/1.1\r\nhost: 127.0.0.1:3814\r\ncontent-type: application/grpc-web+proto\r\n";
    const hidden = `${head}content-length: 5\r\n\r\n\0\0\0\0\0`;
    const cases = [
      ["xchunked", "transfer-encoding: xchunked\r\ncontent-length: 5\r\n"],
      ["chunked, identity", "transfer-encoding: chunked, identity\r\ncontent-length: 5\r\n"],
      ["identity without a length", "transfer-encoding: identity\r\n"],
      ["gzip, chunked", "transfer-encoding: gzip, chunked\r\n"],
      ["chunked in an HTTP/1.0 request", "transfer-encoding: chunked\r\n", "HTTP/1.0"],
    ];
    for (const [name, framing, version = "HTTP/1.1"] of cases) {
      const answer = await rawExchange(`${head.replace("HTTP/1.1", version)}${framing}\r\n\0\0\0\0\0${hidden}`);
      assert.match(answer, /^HTTP\/1\.1 400 /, name);
      assert.equal(answer.match(/HTTP\/1\.1 \d{3}/g).length, 1, `${name}: only one answer`);
    }
    // Exactly "chunked" frames the body, and the request after it is a request of its own.
    const chunked = `${head}transfer-encoding: chunked\r\n\r\n5\r\n\0\0\0\0\0\r\n0\r\n\r\n${hidden}`;
    const both = await rawExchange(chunked, 2000);
    assert.deepEqual(both.match(/HTTP\/1\.1 \d{3}/g), ["HTTP/1.1 200", "HTTP/1.1 200"]);
  });

  test("plain gRPC over HTTP/1.1 and unknown content types get 415", async () => {
    for (const type of ["application/grpc", "text/plain", "application/grpc-web+json"]) {
      const r = await h1request("/driver.DriverGrpc/readMsg", { "content-type": type }, frame(Buffer.alloc(0)));
      assert.equal(r.status, 415, type);
    }
  });

  test("malformed HTTP and oversized headers get a status and leave others alone", async () => {
    assert.match(await rawExchange("GARBAGE\r\n\r\n"), /^HTTP\/1\.1 400/);
    const bigHeader = `POST /x HTTP/1.1\r\nhost: 127.0.0.1:3814\r\nx-big: ${"a".repeat(70000)}\r\n\r\n`;
    assert.match(await rawExchange(bigHeader), /^HTTP\/1\.1 431/);
    // A body cut short by the client's end gets no answer; what the headers alone refuse is
    // answered without waiting for the body.
    assert.match(await rawExchange("POST /driver.DriverGrpc/readMsg HTTP/1.1\r\nhost: 127.0.0.1:3814\r\ncontent-type: application/grpc-web+proto\r\ncontent-length: 10\r\n\r\nabc"), /^$/);
    assert.match(await rawExchange("POST /x HTTP/1.1\r\nhost: 127.0.0.1:3814\r\ncontent-length: 10\r\n\r\nabc"), /^HTTP\/1\.1 415/);
    const client = createClient(pb.DriverGrpc, transports["connect gRPC-Web over HTTP/1.1"]());
    assert.equal((await client.readMsg({})).err, "cant find path ");
  });
});

describe("watch streams", () => {
  test("a closed stream is dropped at the next delivery with a log line", async () => {
    const client = grpcJs();
    const before = service.lines().filter((l) => l === "sender errrrr channel closed").length;
    await firstItem(client.watchSystemInfo({}));  // cancels after the first item
    await service.waitForLine(() =>
      service.lines().filter((l) => l === "sender errrrr channel closed").length > before, 6000);
    client.close();
  });

  test("a client that stops reading holds back nobody", { timeout: 60000 }, async () => {
    // A session whose flow-control window is 0 never accepts data: its stream stops reading.
    const stalled = http2.connect("http://127.0.0.1:3814", { settings: { initialWindowSize: 0 } });
    const stalledStream = stalled.request({ ":method": "POST", ":path": "/driver.DriverGrpc/watchSystemInfo", ...GRPC });
    stalledStream.end(frame(Buffer.alloc(0)));
    await new Promise((r) => stalledStream.once("response", r));

    const received = [];
    const client = grpcJs();
    const stream = client.watchSystemInfo({});
    stream.on("data", () => received.push(Date.now()));
    stream.on("error", () => {});

    // Far more samples than the stalled stream's buffer holds: the others get every one.
    await sleep(13000);
    assert.ok(received.length >= 5, `a sample every 2 s while one subscriber is stalled, got ${received.length}`);
    assert.ok(Date.now() - received.at(-1) < 3000, "deliveries go on");

    stalled.destroy();
    await service.waitForLine((l) => l === "sender errrrr channel closed", 5000);
    stream.cancel();
    client.close();
  });
});

describe("start-up", () => {
  test("listens on loopback only and a second instance fails with status 1", async () => {
    assert.ok(service.lines().includes("addr :: 127.0.0.1:3814"));
    const second = await runSecondInstance();
    assert.equal(second.code, 1);
    // The watcher tasks start before the address is printed and both bring up the device manager;
    // on a loaded machine one may report the other holding its lock first.
    const lines = second.output.split("\n").filter((l) => l && !l.startsWith("LLLLOOOOCCCCKKKK"));
    assert.equal(lines[0], "addr :: 127.0.0.1:3814");
    assert.match(lines.at(-2), /^err ==== .*Address already in use/);
    assert.equal(lines.at(-1), `port 3814 is held by process ${service.child.pid} (qd-driver); if that is ` +
      "qd-driver started with the session, stop it with `systemctl --user stop qd-driver`");
    assert.equal(service.exit, null, "the first instance still serves");
  });
});
