// Faults users meet on an ordinary day, end to end through qd-driver-sim: a client that stops
// reading, a vendor operation without its end, a device removed while still attached, late and
// unrelated Bluetooth LE reports, a device that stops answering in a lighting mode, a receiver's
// burst of empty status replies and a firmware file without an image. In each, the one that
// misbehaves must not be noticed by the others.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import http2 from "node:http2";

import { fromBinary } from "@bufbuild/protobuf";
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";

import { PrivateDisplay, SimService, Watch as BaseWatch, loadDriverPb, sleep } from "./harness.mjs";

const pb = await loadDriverPb();

const display = new PrivateDisplay([84, 85, 86, 87, 88, 89]);
const service = new SimService([], { ...process.env, DISPLAY: display.name });
before(async () => {
  await display.start();
  await service.start();
});
after(async () => {
  if (process.env.QD_SIM_OUTPUT) (await import("node:fs")).writeFileSync(process.env.QD_SIM_OUTPUT, service.output);
  await service.stop();
  display.stop();
});

const client = createClient(pb.DriverGrpc, createGrpcWebTransport({ baseUrl: "http://127.0.0.1:3814", httpVersion: "1.1" }));
class Watch extends BaseWatch {
  constructor(method) { super(client, method); }
}

const typeName = (t) => pb.DevListType[t];
const pathsOf = (list) => list.devList.map((d) => d.oneofDev.value.path);
const devOf = (list, p, role = pb.DeviceType.MoxKeyboard) =>
  list.devList.find((d) => d.oneofDev.value.path === p && (d.oneofDev.case !== "dev" || d.oneofDev.value.devType === role));
const sent = (index, prefix) => service.transfers(index).filter((r) => r.dir === "to_device" && r.hex.startsWith(prefix));
const ok = async (op) => assert.deepEqual(await service.command(op), { ok: true }, JSON.stringify(op));

let nextIndex = 0;
const simPath = (index) => `/sim/hidraw${index}`;
const attached = new Set();
async function plug(device) {
  await ok({ op: "plug", device });
  attached.add(nextIndex);
  return nextIndex++;
}
// Waits for a list that holds every one of the devices.
const listed = (watch, indexes, timeoutMs = 8000) =>
  watch.next((l) => indexes.every((i) => devOf(l, simPath(i))), timeoutMs);
async function unplug(index) {
  attached.delete(index);
  await ok({ op: "unplug", index });
}
// A failed test leaves nothing plugged, and no frozen client, for the next one.
const stalledStreams = new Set();
afterEach(async () => {
  for (const stream of stalledStreams) stream.close();
  stalledStreams.clear();
  for (const index of [...attached]) await unplug(index);
});

// A watch stream over HTTP/2 whose client grants no flow-control window: nothing the service
// sends can reach it until it opens the window (a frozen browser tab).
class StalledStream {
  constructor(method) {
    this.session = http2.connect("http://127.0.0.1:3814", { settings: { initialWindowSize: 0 } });
    this.session.on("error", () => {});
    this.request = this.session.request({
      ":method": "POST", ":path": `/driver.DriverGrpc/${method}`, "content-type": "application/grpc", te: "trailers",
    });
    this.request.on("error", () => {});
    this.chunks = [];
    this.trailers = null;
    this.request.on("trailers", (t) => { this.trailers = t; });
    this.request.end(Buffer.from([0, 0, 0, 0, 0]));
    stalledStreams.add(this);
  }

  // Opens the window and reads, for `ms`, what the service kept for this client.
  async drain(ms = 1000) {
    this.request.on("data", (c) => this.chunks.push(c));
    this.session.settings({ initialWindowSize: 1 << 20 });
    await sleep(ms);
    const body = Buffer.concat(this.chunks);
    const messages = [];
    for (let at = 0; at + 5 <= body.length;) {
      const length = body.readUInt32BE(at + 1);
      messages.push(body.subarray(at + 5, at + 5 + length));
      at += 5 + length;
    }
    return messages;
  }

  close() { this.request.close(); this.session.destroy(); }
}

describe("one client that stops reading", () => {
  test("holds back no other client of the device list or the figures, and catches up with the newest", async () => {
    const stalled = new StalledStream("watchDevList");
    const stalledFigures = new StalledStream("watchSystemInfo");
    const figures = new Watch("watchSystemInfo");
    const live = new Watch("watchDevList");
    await live.next((l) => typeName(l.type) === "Init");
    await sleep(300);

    // Enough devices for a burst of removals well past the event channel's 32 places.
    const kinds = [
      ...Array.from({ length: 15 }, () => ({ kind: "wired_keyboard" })),
      { kind: "dual_receiver", keyboard: {}, mouse: {} }, { kind: "dual_receiver", keyboard: {} },
    ];
    const plugged = [];
    for (const device of kinds) plugged.push(await plug(device));
    const all = plugged.map(simPath);
    const full = await live.next((l) => all.every((p) => pathsOf(l).includes(p)), 15000);
    assert.notEqual(typeName(full.type), "Init", "changes arrive as they happen");

    // A client that subscribes now gets the whole list at once.
    const late = new Watch("watchDevList");
    const first = await late.next(() => true, 3000);
    assert.equal(typeName(first.type), "Init");
    for (const p of all) assert.ok(pathsOf(first).includes(p), p);

    for (const index of plugged) await unplug(index);
    for (const watch of [live, late]) {
      const empty = await watch.next((l) => all.every((p) => !pathsOf(l).includes(p)), 10000);
      assert.ok(["Remove", "Init"].includes(typeName(empty.type)));
    }
    // The watcher lives on: a device plugged afterwards is announced to both.
    const index = await plug({ kind: "wired_keyboard" });
    for (const watch of [live, late]) {
      await watch.next((l) => typeName(l.type) === "Add" && pathsOf(l).includes(simPath(index)), 5000);
    }

    // The frozen client kept only a few lists, the newest last. Lists that come while it drains
    // (the new keyboard's changes) reach it live, as they reach the live client.
    const liveBefore = live.items.length;
    const kept = (await stalled.drain()).map((m) => fromBinary(pb.DeviceListSchema, m));
    const arrivedMeanwhile = live.items.length - liveBefore;
    assert.ok(kept.length - arrivedMeanwhile <= 6, `kept ${kept.length - arrivedMeanwhile} lists`);
    assert.deepEqual(pathsOf(kept.at(-1)), pathsOf(live.items.at(-1)));
    stalled.close();
    // Figures every 2 s all along, while the frozen client holds only the latest few.
    const deadline = Date.now() + 20000;
    while (figures.items.length < 8 && Date.now() < deadline) await sleep(200);
    assert.ok(figures.items.length >= 8, `${figures.items.length} samples`);
    const keptFigures = await stalledFigures.drain(500);
    assert.ok(keptFigures.length <= 6, `kept ${keptFigures.length} samples`);
    stalledFigures.close();
    await unplug(index);
    await Promise.all([live.close(), late.close(), figures.close()]);
  });

  test("of vendor events is ended with RESOURCE_EXHAUSTED while the others get every event", async () => {
    const stalled = new StalledStream("watchVender");
    const live = new Watch("watchVender");
    const devices = new Watch("watchDevList");
    await devices.next();
    const index = await plug({ kind: "ble_keyboard" });
    await devices.next((l) => devOf(l, simPath(index)), 5000);
    await sleep(300);

    const count = 12;
    for (let n = 0; n < count; n++) await ok({ op: "vendor_event", index, bytes: [0x03, 0x05, n] });
    const got = [];
    for (let n = 0; n < count; n++) got.push([...(await live.next(() => true, 3000)).msg]);
    assert.deepEqual(got, Array.from({ length: count }, (_, n) => [0x05, 0x03, 0x05, n]));

    const kept = await stalled.drain();
    assert.ok(kept.length >= 4 && kept.length < count, `kept ${kept.length} events`);
    kept.forEach((m, n) => assert.deepEqual([...fromBinary(pb.VenderMsgSchema, m).msg], [0x05, 0x03, 0x05, n], "the oldest, in order"));
    assert.equal(stalled.trailers?.["grpc-status"], "8");
    assert.match(decodeURIComponent(stalled.trailers?.["grpc-message"] ?? ""), /fell behind/);
    stalled.close();
    await unplug(index);
    await Promise.all([live.close(), devices.close()]);
  });
});

describe("a vendor operation", () => {
  test("never leaves a keyboard locked: clean-up and the 5 s time-out release every product", async () => {
    const devices = new Watch("watchDevList");
    await devices.next();
    const a = await plug({ kind: "ble_keyboard", pid: 0x2001 });
    const b = await plug({ kind: "ble_keyboard", pid: 0x2002 });
    const wired = await plug({ kind: "wired_keyboard" });
    await listed(devices, [a, b, wired]);
    const start = [0x0f, 0x01, 0x00];
    const answers = async (index) => {
      const res = await client.sendMsg({ devicePath: simPath(index), msg: new Uint8Array([0x09]) },
        { signal: AbortSignal.timeout(9000) });
      return res.err;
    };

    // Start, then another device's transfer fails: its clean-up empties the queue.
    await ok({ op: "vendor_event", index: a, bytes: start });
    await sleep(300);
    await ok({ op: "set", index: wired, fail_transfers: 1 });
    await client.sendMsg({ devicePath: simPath(wired), msg: new Uint8Array([0x09]) });
    const began = Date.now();
    assert.equal(await answers(a), "");
    assert.ok(Date.now() - began < 2000, `answered after ${Date.now() - began} ms`);

    // Start from two products, never a Stop: both answer within the time-out.
    await ok({ op: "vendor_event", index: a, bytes: start });
    await ok({ op: "vendor_event", index: b, bytes: start });
    await sleep(300);
    const both = Date.now();
    assert.deepEqual(await Promise.all([answers(a), answers(b)]), ["", ""]);
    assert.ok(Date.now() - both < 6500, `answered after ${Date.now() - both} ms`);
    for (const index of [a, b, wired]) await unplug(index);
    await devices.close();
  });
});

describe("a device removed while still attached", () => {
  test("comes back with one poller and its own identifier", async () => {
    const devices = new Watch("watchDevList");
    await devices.next();
    const index = await plug({ kind: "ble_keyboard", id: 0x0a0b0c0d });
    const p = simPath(index);
    await devices.next((l) => devOf(l, p)?.oneofDev.value.id === 0x0a0b0c0d, 8000);

    // A rejected write removes it; the next scan registers it again.
    await ok({ op: "set", index, fail_transfers: 1 });
    await client.sendMsg({ devicePath: p, msg: new Uint8Array([0x09]) });
    await devices.next((l) => typeName(l.type) === "Remove" && !devOf(l, p), 5000);
    const back = await devices.next((l) => typeName(l.type) === "Change" && devOf(l, p), 10000);
    assert.equal(devOf(back, p).oneofDev.value.id, 0x0a0b0c0d);

    // One status poller: a query every ~5 s, and no flapping.
    const queries = () => sent(index, "0677").length;
    const from = queries();
    const removals = devices.items.length;
    await sleep(11000);
    const polls = queries() - from;
    assert.ok(polls >= 1 && polls <= 3, `${polls} status queries in 11 s`);
    assert.equal(devices.items.slice(removals).filter((l) => typeName(l.type) === "Remove").length, 0);
    assert.equal((await client.sendMsg({ devicePath: p, msg: new Uint8Array([0x09, 0x01]) })).err, "");
    assert.deepEqual([...(await client.readMsg({ devicePath: p })).msg.subarray(0, 2)], [0x09, 0x01]);
    await unplug(index);
    await devices.close();
  });
});

describe("Bluetooth LE replies", () => {
  test("a reply later than its time-out, and other input reports, answer no later request", async () => {
    const devices = new Watch("watchDevList");
    await devices.next();
    const index = await plug({ kind: "ble_keyboard", id: 0x01020304 });
    const p = simPath(index);
    await devices.next((l) => devOf(l, p)?.oneofDev.value.id === 0x01020304, 8000);

    // Input reports that are not replies, before and during a request.
    for (let n = 0; n < 40; n++) {
      await ok({ op: "input_report", index, report_id: n % 2 ? 6 : 1, bytes: [0x01, 0x00, 0x04 + (n % 20)] });
    }
    const exchange = async (byte) => {
      assert.equal((await client.sendMsg({ devicePath: p, msg: new Uint8Array([byte, 0x42]) })).err, "");
      const read = await client.readMsg({ devicePath: p });
      assert.equal(read.err, "", `reply to ${byte}`);
      return [...read.msg.subarray(0, 2)];
    };
    assert.deepEqual(await exchange(0x09), [0x09, 0x42]);

    // A reply that comes after the read gave up (which removes the keyboard) must not answer the
    // next request, nor shift every later reply by one. A status poll may have been delayed too.
    await ok({ op: "set", index, reply_delay_ms: 12000 });
    const asked = Date.now();
    await client.sendMsg({ devicePath: p, msg: new Uint8Array([0x0a, 0x01]) });
    assert.equal((await client.readMsg({ devicePath: p })).err, "time out read nothing!");
    await ok({ op: "set", index, reply_delay_ms: 0 });
    await devices.next((l) => typeName(l.type) === "Change" && devOf(l, p), 15000);
    await sleep(Math.max(0, asked + 21000 - Date.now()));  // every late reply has arrived
    assert.equal(devOf(devices.items.at(-1), p).oneofDev.value.id, 0x01020304);
    for (const byte of [0x0b, 0x0c, 0x0d]) assert.deepEqual(await exchange(byte), [byte, 0x42]);
    await unplug(index);
    await devices.close();
  });
});

describe("a device that stops answering in screen mode", () => {
  test("costs one send at a time and does not slow the other devices", async (t) => {
    if (!display.running()) return t.skip("Xvfb is not available");
    const devices = new Watch("watchDevList");
    await devices.next();
    const silent = await plug({ kind: "wired_keyboard" });
    const healthy = await plug({ kind: "wired_keyboard" });
    await listed(devices, [silent, healthy]);
    for (const index of [silent, healthy]) {
      await client.setLightType({ devicePath: simPath(index), lightType: 1, screenId: 0 });
    }
    const frames = (index) => sent(index, "0e").length;
    await sleep(1000);
    assert.ok(frames(healthy) > 5 && frames(silent) > 5, "both receive screen frames");

    await ok({ op: "set", index: silent, hang_ms: 1500 });
    await sleep(500);
    const [silentFrom, healthyFrom] = [frames(silent), frames(healthy)];
    const began = Date.now();
    await sleep(6000);
    const seconds = (Date.now() - began) / 1000;
    const silentFrames = frames(silent) - silentFrom;
    assert.ok(silentFrames <= Math.ceil(seconds / 1.5) + 1, `${silentFrames} frames reached the silent keyboard`);
    assert.ok((frames(healthy) - healthyFrom) / seconds > 5, `healthy: ${(frames(healthy) - healthyFrom) / seconds} frames/s`);
    const quick = Date.now();
    assert.equal((await client.readMsg({ devicePath: simPath(healthy) })).err, "");
    assert.ok(Date.now() - quick < 1000, `a message to the healthy keyboard took ${Date.now() - quick} ms`);

    await ok({ op: "set", index: silent, hang_ms: 0 });
    for (const index of [silent, healthy]) await unplug(index);
    await devices.close();
  });
});

describe("a keyboard whose every transfer takes 1.9 s", () => {
  test("holds back neither a healthy keyboard's calls nor a keyboard plugged meanwhile", async () => {
    const devices = new Watch("watchDevList");
    await devices.next();
    const slow = await plug({ kind: "wired_keyboard" });
    const healthy = await plug({ kind: "wired_keyboard" });
    await listed(devices, [slow, healthy]);

    // Below the USB time-out, so real hardware can be this slow. More callers than the blocking
    // pool has threads, had each of them held one while it waited for the device.
    await ok({ op: "set", index: slow, hang_ms: 1900 });
    const queued = Array.from({ length: 24 }, () => client.readRawFeature({ devicePath: simPath(slow) }).catch((e) => e));
    await sleep(500);
    const began = Date.now();
    assert.equal((await client.readMsg({ devicePath: simPath(healthy) })).err, "");
    const callMs = Date.now() - began;
    const plugged = Date.now();
    const fresh = await plug({ kind: "wired_keyboard" });
    await listed(devices, [fresh], 15000);
    const plugMs = Date.now() - plugged;
    assert.ok(callMs < 1000, `a message to the healthy keyboard took ${callMs} ms`);
    assert.ok(plugMs < 3000, `a keyboard plugged meanwhile was listed after ${plugMs} ms`);

    // Unplugging ends the transfer under way; the queued calls fail at once instead of one by one.
    await unplug(slow);
    const ended = Date.now();
    const answers = await Promise.all(queued);
    assert.ok(Date.now() - ended < 5000, `the queued calls ended ${Date.now() - ended} ms after the unplug`);
    assert.ok(answers.some((a) => a.err === "device removed"), JSON.stringify(answers.map((a) => a.err ?? String(a))));
    for (const index of [healthy, fresh]) await unplug(index);
    await devices.close();
  });
});

describe("a receiver answering empty status replies", () => {
  test("keeps its status task: the next change is announced after the burst", async () => {
    const devices = new Watch("watchDevList");
    await devices.next();
    const index = await plug({ kind: "dual_receiver", keyboard: { battery: 70 }, mouse: { battery: 40 } });
    const p = simPath(index);
    const side = (l, s) => devOf(l, p)?.oneofDev.value[s]?.dangleDev.value;
    await devices.next((l) => side(l, "mouse")?.battery === 40, 8000);

    await ok({ op: "set", index, zero_f7: 30 });
    await sleep(2500);  // one poll meets the burst and gives up
    await ok({ op: "set", index, mouse: { battery: 20 } });
    const changed = await devices.next((l) => typeName(l.type) === "Change" && side(l, "mouse")?.battery === 20, 10000);
    assert.equal(side(changed, "keyboard").battery, 70);
    await unplug(index);
    await devices.close();
  });
});

describe("a firmware file without an image", () => {
  test("is refused before the keyboard is switched into its update mode", async () => {
    const devices = new Watch("watchDevList");
    await devices.next();
    const index = await plug({ kind: "ble_keyboard" });
    const p = simPath(index);
    await devices.next((l) => devOf(l, p), 8000);
    const items = [];
    for await (const item of client.upgradeOTAGATT({ devPath: p, fileBuf: new Uint8Array(130560) })) {
      items.push({ progress: item.progress, err: item.err });
    }
    assert.equal(items.length, 1);
    assert.equal(items[0].progress, -1);
    assert.match(items[0].err, /firmware file too short: 130560 bytes/);
    assert.equal(sent(index, "06b15aa50ff0").length, 0, "no update-mode command");
    await unplug(index);
    await devices.close();
  });
});

describe("a refused upgrade", () => {
  test("never switches its keyboard into update mode: one running, or a quick retry after a cancel", async () => {
    const devices = new Watch("watchDevList");
    await devices.next();
    const index = await plug({ kind: "ble_keyboard" });
    const p = simPath(index);
    await devices.next((l) => devOf(l, p), 8000);
    const file = new Uint8Array(130560 + 100);
    const items = async (signal) => {
      const got = [];
      for await (const item of client.upgradeOTAGATT({ devPath: p, fileBuf: file }, { signal })) got.push(item.err);
      return got;
    };
    const updateCommands = () => sent(index, "06b15aa50ff0").length;

    // No keyboard in update mode is around: the first upgrade scans until its client leaves.
    const abort = new AbortController();
    const started = Date.now();
    const first = items(abort.signal).catch((e) => e);
    await sleep(500);
    assert.equal(updateCommands(), 1);
    const second = await items();
    assert.equal(second.length, 1);
    assert.match(second[0], /"already started"$/);
    assert.equal(updateCommands(), 1, "the refused upgrade sent the update-mode command");

    // The cancelled upgrade notices at its next look (every 2 s); a retry before that is refused.
    abort.abort();
    await first;
    const retryAt = Date.now() - started;
    const retry = await items(AbortSignal.timeout(1500)).catch((e) => e);
    if (Array.isArray(retry)) {
      assert.match(retry[0], /"already started"$/);
      assert.equal(updateCommands(), 1, "the refused retry sent the update-mode command");
    } else {
      // Only a loaded machine gets here: the first upgrade had ended before the retry came.
      assert.ok(retryAt > 1900, `a retry ${retryAt} ms after the start was accepted`);
    }
    await sleep(2500);
    await unplug(index);
    await devices.close();
  });
});
