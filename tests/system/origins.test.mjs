// The allowed_origins setting with web_pages = "listed" end to end: the service reads the user's
// settings file; a listed page's and this machine's pages' preflights and calls get their CORS
// headers; any other page's preflight gets a clear 403 and its calls PERMISSION_DENIED on both
// transports, readable by the page; clients that send no Origin (they are no web page) are
// served; a file that cannot be used stops the start.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import grpc from "@grpc/grpc-js";
import protoLoader from "@grpc/proto-loader";
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";

import { BINARY, PROTO_FILE, Service, loadDriverPb } from "./harness.mjs";
import { frame, frames, h1request, h2request, parseWebTrailers } from "./rawhttp.mjs";

const pb = await loadDriverPb();

// A configuration home holding qd-driver/settings.toml with `text`.
function configHome(text) {
  const home = mkdtempSync(path.join(tmpdir(), "qd-config-"));
  mkdirSync(path.join(home, "qd-driver"));
  writeFileSync(path.join(home, "qd-driver", "settings.toml"), text);
  return home;
}

const home = configHome('# where the app is served from\nallowed_origins = ["https://app.example", "http://localhost:5173"]\nweb_pages = "listed"\n');
const service = new Service({ env: { ...process.env, XDG_CONFIG_HOME: home } });
before(async () => { await service.start(); });
after(async () => { await service.stop(); });

const READ = "/driver.DriverGrpc/readMsg";
const WEB = { "content-type": "application/grpc-web+proto", "x-grpc-web": "1" };
const readMsg = () => frame(toBinary(pb.ReadMsgSchema, create(pb.ReadMsgSchema, { devicePath: "x" })));
const LISTED = "https://app.example";
const REFUSED = "https://evil.example";

describe("allowed_origins in the settings file", () => {
  test("the service says where its list comes from", () => {
    assert.ok(service.lines().includes(
      `allowed origins (from ${home}/qd-driver/settings.toml): https://app.example, http://localhost:5173`), service.output);
  });

  test("preflight: listed origins get their CORS headers, others a 403 that says why", async () => {
    // This machine's pages (another local port, a local file) are always served.
    const cases = [[LISTED, true], ["http://localhost:5173", true], ["http://localhost:5174", true],
      [REFUSED, false], ["null", true], ["https://app.example.evil.test", false]];
    for (const [origin, allowed] of cases) {
      const r = await h1request(READ, {
        origin, "access-control-request-method": "POST", "access-control-request-headers": "content-type,x-grpc-web",
      }, undefined, "OPTIONS");
      if (allowed) {
        assert.equal(r.status, 204, origin);
        assert.equal(r.headers["access-control-allow-origin"], origin);
      } else {
        assert.equal(r.status, 403, origin);
        assert.equal(r.headers["access-control-allow-origin"], undefined, origin);
        assert.match(r.body.toString(), /^origin .* may not call this service: it is not in allowed_origins/, origin);
      }
    }
  });

  test("calls from a refused origin end with PERMISSION_DENIED on both transports; listed and non-page clients are served", async () => {
    const refusedWeb = await h1request(READ, { ...WEB, origin: REFUSED }, readMsg());
    assert.equal(refusedWeb.headers["grpc-status"], "7");
    assert.match(decodeURIComponent(refusedWeb.headers["grpc-message"]), /origin https:\/\/evil\.example may not call this service: it is not in allowed_origins/);
    // The page may read why, so that the app can tell its user.
    assert.equal(refusedWeb.headers["access-control-allow-origin"], REFUSED);

    const refusedGrpc = await h2request(READ, { "content-type": "application/grpc", te: "trailers", origin: REFUSED }, readMsg());
    assert.equal(refusedGrpc.headers["grpc-status"], "7");

    const listed = await h1request(READ, { ...WEB, origin: LISTED }, readMsg());
    assert.equal(listed.headers["access-control-allow-origin"], LISTED);
    const [message, trailer] = frames(listed.body);
    assert.equal(fromBinary(pb.ResReadSchema, message.data).err, "cant find path ");
    assert.equal(parseWebTrailers(trailer.data)["grpc-status"], "0");

    // grpc-js sends no Origin header.
    const pkg = grpc.loadPackageDefinition(protoLoader.loadSync(PROTO_FILE, { keepCase: true }));
    const client = new pkg.driver.DriverGrpc("127.0.0.1:3814", grpc.credentials.createInsecure());
    const reply = await new Promise((resolve, reject) => client.readMsg({ device_path: "x" }, (e, r) => (e ? reject(e) : resolve(r))));
    assert.equal(reply.err, "cant find path ");
    client.close();
  });

  test("a settings file that cannot be used stops the start with status 1 and says what is wrong", () => {
    // Checked before the port is bound, so the running instance does not matter.
    const bad = configHome('allowed_origins = ["https://app.example/settings"]\n');
    const run = spawnSync(BINARY, [], { env: { ...process.env, XDG_CONFIG_HOME: bad }, timeout: 10000, encoding: "utf8" });
    assert.equal(run.status, 1, run.stdout);
    assert.equal(run.stdout.trim().split("\n").at(-1),
      `err ==== settings file ${bad}/qd-driver/settings.toml: line 1: "https://app.example/settings" is not an origin: ` +
      'write scheme://host[:port] without a path, as in "https://app.example", as a browser sends it (a port without ' +
      "leading zeros, an international host name in its xn-- form)");
  });
});
