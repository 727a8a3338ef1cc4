// The user's consent before a web site may call, end to end: the real binary asks through a
// notification daemon (python3-dbusmock's template) on a private session bus, and the test
// answers as the user would by emitting its signals. Also: native clients and this machine's
// pages are never asked, `qdctl origins` lists and changes decisions at once, the admin service
// refuses any web page, and a rebound Host gets nothing.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { create, fromBinary, toBinary } from "@bufbuild/protobuf";

import { Service, loadDriverPb, sleep } from "./harness.mjs";
import { frame, frames, h1request, h2request, parseWebTrailers } from "./rawhttp.mjs";

const pb = await loadDriverPb();
const QDCTL = process.env.QDCTL ?? new URL("../../build/qdctl", import.meta.url).pathname;
const READ = "/driver.DriverGrpc/readMsg";
const WEB = { "content-type": "application/grpc-web+proto", "x-grpc-web": "1" };
const readMsg = () => frame(toBinary(pb.ReadMsgSchema, create(pb.ReadMsgSchema, { devicePath: "x" })));

// A private session bus with a notification server that shows buttons.
class NotificationServer {
  async start() {
    this.bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "inherit"] });
    this.address = await new Promise((resolve) => {
      let text = "";
      this.bus.stdout.on("data", (d) => {
        text += d.toString();
        if (text.includes("\n")) resolve(text.trim());
      });
    });
    this.env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: this.address };
    this.mock = spawn("/usr/bin/python3", ["-m", "dbusmock", "--template", "notification_daemon", "-p", '{"capabilities": "body actions"}'],
      { stdio: "ignore", env: this.env });
    for (let i = 0; i < 100 && !this.running(); i++) await sleep(100);
    assert.ok(this.running(), "the mock notification server did not start");
  }
  running() {
    return spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications.GetServerInformation"], { env: this.env }).status === 0;
  }
  // The Notify calls so far: [origin named in the body, ...].
  notifications() {
    const script = `import dbus
o = dbus.SessionBus().get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications')
for c in o.GetMethodCalls('Notify', dbus_interface='org.freedesktop.DBus.Mock'):
    print(c[1][4].split(' ')[0])`;
    const run = spawnSync("/usr/bin/python3", ["-c", script], { env: this.env, encoding: "utf8" });
    return run.stdout.split("\n").filter((l) => l);
  }
  emit(name, signature, args) {
    const script = `import dbus, sys, json
o = dbus.SessionBus().get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications')
a = json.loads(sys.argv[1])
o.EmitSignal('org.freedesktop.Notifications', '${name}', '${signature}', [dbus.UInt32(a[0]), dbus.UInt32(a[1]) if isinstance(a[1], int) else a[1]], dbus_interface='org.freedesktop.DBus.Mock')`;
    const run = spawnSync("/usr/bin/python3", ["-c", script, JSON.stringify(args)], { env: this.env, encoding: "utf8" });
    assert.equal(run.status, 0, run.stderr);
  }
  answer(id, action) { this.emit("ActionInvoked", "us", [id, action]); }
  close(id) { this.emit("NotificationClosed", "uu", [id, 2]); }
  stop() {
    this.mock?.kill();
    this.bus?.kill();
  }
}

const notifications = new NotificationServer();
const state = mkdtempSync(path.join(tmpdir(), "qd-state-"));
let service;
const startService = async () => {
  service = new Service({ env: { ...notifications.env, XDG_STATE_HOME: state } });
  await service.start();
};
before(async () => {
  await notifications.start();
  await startService();
});
after(async () => {
  await service.stop();
  notifications.stop();
});

const status = (r) => (r.headers["grpc-status"] !== undefined ? r.headers : parseWebTrailers(frames(r.body).at(-1).data));
const callFrom = (origin) => h1request(READ, { ...WEB, origin }, readMsg());
const qdctl = (...args) => spawnSync(QDCTL, ["origins", ...args], { encoding: "utf8", timeout: 20000 });

describe("a web site's first call", () => {
  test("clients that are no page and this machine's pages are served without a question", async () => {
    const native = await h2request(READ, { "content-type": "application/grpc", te: "trailers" }, readMsg());
    assert.equal(native.trailers["grpc-status"], "0");
    for (const origin of ["null", "http://localhost:5173", "http://127.0.0.1:8080", "http://[::1]:3000"]) {
      const r = await callFrom(origin);
      assert.equal(status(r)["grpc-status"], "0", origin);
      assert.equal(fromBinary(pb.ResReadSchema, frames(r.body)[0].data).err, "cant find path ", origin);
    }
    assert.deepEqual(notifications.notifications(), []);
  });

  test("waits for the user: Allow serves it and its later calls are not asked about", async () => {
    // The preflight of a site nobody decided on is answered, so the browser sends the call.
    const preflight = await h1request(READ, { origin: "https://app.example", "access-control-request-method": "POST" }, undefined, "OPTIONS");
    assert.equal(preflight.status, 204);
    const first = callFrom("https://app.example");
    const second = callFrom("https://app.example");
    for (let i = 0; i < 100 && notifications.notifications().length === 0; i++) await sleep(50);
    assert.deepEqual(notifications.notifications(), ["https://app.example"]);
    await sleep(200);
    notifications.answer(1, "allow");
    for (const r of await Promise.all([first, second])) assert.equal(status(r)["grpc-status"], "0");
    assert.equal(status(await callFrom("https://app.example"))["grpc-status"], "0");
    assert.equal(notifications.notifications().length, 1, "one question for the site");
  });

  test("Deny refuses it with the command that allows it, and its later calls at once", async () => {
    const call = callFrom("https://evil.example");
    for (let i = 0; i < 100 && notifications.notifications().length < 2; i++) await sleep(50);
    notifications.answer(2, "deny");
    const refused = status(await call);
    assert.equal(refused["grpc-status"], "7");
    assert.match(decodeURIComponent(refused["grpc-message"]), /^origin https:\/\/evil\.example may not call this service: the user refused it; to allow it, run: qdctl origins allow https:\/\/evil\.example$/);
    const again = status(await callFrom("https://evil.example"));
    assert.equal(again["grpc-status"], "7");
    const preflight = await h1request(READ, { origin: "https://evil.example", "access-control-request-method": "POST" }, undefined, "OPTIONS");
    assert.equal(preflight.status, 403);
    assert.equal(notifications.notifications().length, 2, "no new question");
  });

  test("a closed question refuses this call only", async () => {
    const call = callFrom("https://later.example");
    for (let i = 0; i < 100 && notifications.notifications().length < 3; i++) await sleep(50);
    notifications.close(3);
    assert.match(decodeURIComponent(status(await call)["grpc-message"]), /closed the question/);
    const next = callFrom("https://later.example");
    for (let i = 0; i < 100 && notifications.notifications().length < 4; i++) await sleep(50);
    assert.equal(notifications.notifications().length, 4, "asked again");
    notifications.close(4);
    await next;
  });
});

describe("decisions", () => {
  test("survive a restart, and qdctl origins lists and changes them at once", async () => {
    await service.stop();
    await startService();
    assert.equal(status(await callFrom("https://app.example"))["grpc-status"], "0");
    assert.equal(status(await callFrom("https://evil.example"))["grpc-status"], "7");

    const listed = qdctl("--json");
    assert.equal(listed.status, 0, listed.stderr);
    const rows = listed.stdout.trim().split("\n").map((l) => JSON.parse(l));
    assert.deepEqual(rows.map((r) => [r.origin, r.decision]), [["https://app.example", "allowed"], ["https://evil.example", "refused"]]);
    assert.match(readFileSync(path.join(state, "qd-driver", "origins.toml"), "utf8"), /origin = "https:\/\/evil\.example"\ndecision = "refused"/);

    assert.equal(qdctl("allow", "https://evil.example").status, 0);
    assert.equal(status(await callFrom("https://evil.example"))["grpc-status"], "0");
    assert.equal(qdctl("forget", "https://app.example").status, 0);
    const asked = callFrom("https://app.example");
    for (let i = 0; i < 100 && notifications.notifications().length < 5; i++) await sleep(50);
    assert.equal(notifications.notifications().length, 5, "a forgotten site is asked again");
    notifications.answer(5, "deny");
    assert.equal(status(await asked)["grpc-status"], "7");

    const bad = qdctl("allow", "https://app.example/path");
    assert.equal(bad.status, 2);
    assert.match(bad.stderr, /is no origin/);
  });

  test("the admin service refuses every web page, this machine's too", async () => {
    const request = frame(Buffer.alloc(0));
    for (const origin of ["http://localhost:5173", "null", "https://app.example"]) {
      const r = await h1request("/qd_admin.Origins/List", { ...WEB, origin }, request);
      assert.equal(status(r)["grpc-status"], "7", origin);
      const preflight = await h1request("/qd_admin.Origins/Decide", { origin, "access-control-request-method": "POST" }, undefined, "OPTIONS");
      assert.equal(preflight.status, 403, origin);
    }
  });

  test("a rebound Host gets nothing, whatever its origin", async () => {
    for (const host of ["evil.example:3814", "localhost.evil.example"]) {
      const r = await h1request(READ, { ...WEB, host, origin: "http://localhost:5173" }, readMsg());
      assert.equal(r.status, 421, host);
      const h2 = await h2request(READ, { "content-type": "application/grpc", te: "trailers", ":authority": host }, readMsg());
      assert.equal(h2.status, 421, host);
    }
  });
});
