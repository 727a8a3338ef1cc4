// The device surface end to end: connect-node over gRPC-Web against qd-driver-sim, with simulated
// devices plugged, scripted and unplugged while the app's calls run.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";

import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";

import { PrivateDisplay, SimService, Watch as BaseWatch, debugSettings, loadDriverPb, sleep } from "./harness.mjs";

const pb = await loadDriverPb();

const display = new PrivateDisplay([94, 95, 96, 97, 98, 99]);
// Debug lines too: a test below finds the dump of its request.
const service = new SimService([], { ...process.env, DISPLAY: display.name, XDG_CONFIG_HOME: debugSettings() });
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

// Reads a watch stream of this file's client in the background.
class Watch extends BaseWatch {
  constructor(method) { super(client, method); }
}

const devOf = (list, p) => list.devList.find((d) => (d.oneofDev.value.path === p));
const typeName = (t) => pb.DevListType[t];
const hexOf = (bytes) => Buffer.from(bytes).toString("hex");
const sent = (index, prefix) => service.transfers(index).filter((r) => r.dir === "to_device" && r.hex.startsWith(prefix));
const plug = async (device) => assert.deepEqual(await service.command({ op: "plug", device }), { ok: true });

// Devices get indexes in plugging order; each test plugs its own.
let nextIndex = 0;
const path_ = (index) => `/sim/hidraw${index}`;

describe("device list, messages and lighting", () => {
  test("a new watcher gets the empty list typed Init at once", async () => {
    const watch = new Watch("watchDevList");
    const first = await watch.next(() => true, 2000);
    assert.equal(typeName(first.type), "Init");
    assert.equal(first.devList.length, 0);
    await watch.close();
  });

  test("a wired keyboard is announced by one Add, takes messages, and leaves with Remove lists", async () => {
    const watch = new Watch("watchDevList");
    await watch.next();
    const index = nextIndex++;
    const p = path_(index);
    await plug({ kind: "wired_keyboard", id: 0x01020304 });
    const added = await watch.next((l) => typeName(l.type) === "Add", 5000);
    const dev = devOf(added, p).oneofDev;
    assert.equal(dev.case, "dev");
    assert.deepEqual({ ...dev.value, $typeName: undefined }, {
      $typeName: undefined, devType: pb.DeviceType.MoxKeyboard, is24: false, path: p, id: 0x01020304,
      battery: 0, isOnline: true, vid: 0x3e03, pid: 0x3001,
    });
    // One registration only, though the refresh pass runs every 2 s.
    await sleep(2500);
    assert.equal(watch.items.filter((l) => typeName(l.type) === "Add").length, 1);

    // The checksum selector of each check_sum_type, seen in the report that reached the keyboard.
    const checksums = [[0, 7], [1, 8], [7, 7], [2, null]];
    for (const [checkSumType, covered] of checksums) {
      const msg = [0x09, checkSumType, 0x11, 0x22];
      const before = sent(index, "09").length;
      const res = await client.sendMsg({ devicePath: p, msg: new Uint8Array(msg), checkSumType });
      assert.equal(res.err, "", `check_sum_type ${checkSumType}`);
      const reports = sent(index, "09");
      assert.equal(reports.length, before + 1);
      const report = Buffer.from(reports.at(-1).hex, "hex");
      assert.deepEqual([...report.subarray(0, 4)], msg);
      if (covered === null) {
        assert.ok(report.subarray(4).every((b) => b === 0), "no checksum");
      } else {
        const sum = [...report.subarray(0, covered)].reduce((a, b) => a + b, 0);
        assert.equal(report[covered], (0xff - sum) & 0xff, `checksum over ${covered} bytes`);
      }
      const read = await client.readMsg({ devicePath: p });
      assert.equal(read.err, "");
      assert.deepEqual([...read.msg.subarray(0, 4)], msg, "the keyboard's answer to the message");
    }
    assert.ok(service.lines().some((l) => l.startsWith("Got a request: ") && l.includes(p)));

    // The raw pair bypasses framing: the bytes go out as they are.
    assert.equal((await client.sendRawFeature({ devicePath: p, msg: new Uint8Array([0x0a, 0x01]) })).err, "");
    assert.equal(sent(index, "0a01").length, 1);
    assert.equal((await client.readRawFeature({ devicePath: p })).err, "");

    assert.deepEqual(await service.command({ op: "unplug", index }), { ok: true });
    const removed = await watch.next((l) => typeName(l.type) === "Remove", 5000);
    assert.equal(devOf(removed, p), undefined);
    await watch.next((l) => typeName(l.type) === "Remove", 3000);  // one from the cleanup, one from the pass
    assert.equal((await client.readMsg({ devicePath: p })).err, "cant find path ");
    await watch.close();
  });

  test("plug and unplug raise the hotplug event, so discovery runs at once (latency printed)", async (t) => {
    const watch = new Watch("watchDevList");
    await watch.next();
    const index = nextIndex++;
    const p = path_(index);
    let start = performance.now();
    await plug({ kind: "wired_keyboard" });
    await watch.next((l) => typeName(l.type) === "Add" && devOf(l, p), 5000);
    const added = performance.now() - start;
    assert.ok(service.lines().includes(`hotplug: add ${p}`), "the plug raised the hotplug event");
    start = performance.now();
    assert.deepEqual(await service.command({ op: "unplug", index }), { ok: true });
    await watch.next((l) => typeName(l.type) === "Remove" && !devOf(l, p), 5000);
    const removed = performance.now() - start;
    assert.ok(service.lines().includes(`hotplug: remove ${p}`), "the unplug raised the hotplug event");
    t.diagnostic(`launcher hotplug: Add ${added.toFixed(0)} ms after plug, Remove ${removed.toFixed(0)} ms after unplug`);
    await watch.close();
  });

  test("setLightType moves a keyboard into screen mode and out again", async (t) => {
    if (!display.running()) return t.skip("Xvfb is not available");
    const watch = new Watch("watchDevList");
    await watch.next();
    const index = nextIndex++;
    const p = path_(index);
    await plug({ kind: "wired_keyboard" });
    await watch.next((l) => typeName(l.type) === "Add", 5000);
    const frames = () => sent(index, "0e").length;
    assert.equal(frames(), 0);
    await client.setLightType({ devicePath: p, lightType: 1, screenId: 0 });
    const deadline = Date.now() + 5000;
    while (frames() < 3 && Date.now() < deadline) await sleep(50);
    assert.ok(frames() >= 3, `screen frames reached the keyboard: ${frames()}`);

    // A client message opens a 2 s window in which the loop leaves the keyboard alone.
    await client.sendMsg({ devicePath: p, msg: new Uint8Array([0x09]) });
    const quietFrom = frames();
    await sleep(1200);
    assert.ok(frames() - quietFrom <= 1, "at most the frame already in flight");
    await sleep(1500);
    assert.ok(frames() > quietFrom + 1, "frames resume after the window");

    await client.setLightType({ devicePath: p, lightType: 2 });
    await sleep(300);
    const stoppedAt = frames();
    await sleep(800);
    assert.equal(frames(), stoppedAt, "no frames once the mode is Other");

    // A side of a receiver on a keyboard changes nothing.
    await client.setLightType({ devicePath: p, lightType: 1, dangleDevType: 1 });
    await service.waitForLine((l) => l === "shoud nerver happen !!!!  grpc set light");
    await sleep(500);
    assert.equal(frames(), stoppedAt);
    await client.setLightType({ devicePath: "nowhere", lightType: 1 });
    await service.waitForLine((l) => l === 'EEEE "cant find path "');
    await service.command({ op: "unplug", index });
    await watch.close();
  });

  test("a Bluetooth LE keyboard gets two Adds, answers on its keyboard role and raises vendor events", async () => {
    const watch = new Watch("watchDevList");
    await watch.next();
    const vendorA = new Watch("watchVender");
    const vendorB = new Watch("watchVender");
    const index = nextIndex++;
    const p = path_(index);
    await plug({ kind: "ble_keyboard", id: 0x0a0b0c0d, battery: 77 });
    // One Add per instance. Each list is built when it is delivered, so the first may already
    // show the keyboard role.
    const roles = (l) => l.devList.filter((d) => d.oneofDev.value.path === p).map((d) => d.oneofDev.value.devType);
    const first = await watch.next((l) => typeName(l.type) === "Add" && devOf(l, p), 5000);
    assert.equal(roles(first)[0], pb.DeviceType.MoxVender);
    const second = await watch.next((l) => typeName(l.type) === "Add", 5000);
    assert.deepEqual(roles(second), [pb.DeviceType.MoxVender, pb.DeviceType.MoxKeyboard]);

    // The status poll fills in battery and online state and announces the change.
    const changed = await watch.next((l) => typeName(l.type) === "Change", 5000);
    const keyboard = changed.devList.find((d) => d.oneofDev.value.path === p && d.oneofDev.value.devType === pb.DeviceType.MoxKeyboard);
    assert.equal(keyboard.oneofDev.value.battery, 77);
    assert.equal(keyboard.oneofDev.value.isOnline, true);
    assert.equal(keyboard.oneofDev.value.id, 0x0a0b0c0d);

    const before = sent(index, "0655").length;
    assert.equal((await client.sendMsg({ devicePath: p, msg: new Uint8Array([0x09, 0x42]) })).err, "");
    assert.equal(sent(index, "065509").length, 1, "framed with 0x55 on output report 6");
    const read = await client.readMsg({ devicePath: p });
    assert.equal(read.err, "");
    assert.deepEqual([...read.msg.subarray(0, 2)], [0x09, 0x42]);
    assert.ok(sent(index, "0655").length > before);

    assert.deepEqual(await service.command({ op: "vendor_event", index, bytes: [1, 2, 3] }), { ok: true });
    for (const vendor of [vendorA, vendorB]) {
      const event = await vendor.next(() => true, 3000);
      assert.deepEqual([...event.msg], [0x05, 1, 2, 3]);
    }

    // Asleep: messages fail with the keyboard's own text.
    await service.command({ op: "set", index, asleep: true });
    assert.equal((await client.sendMsg({ devicePath: p, msg: new Uint8Array([0x09]) })).err, "");
    assert.equal((await client.readMsg({ devicePath: p })).err, "ble is sleeping !");
    await service.command({ op: "unplug", index });
    await Promise.all([watch.close(), vendorA.close(), vendorB.close()]);
  });

  test("a receiver is listed with both statuses after its first poll and follows changes", async () => {
    const watch = new Watch("watchDevList");
    await watch.next();
    const index = nextIndex++;
    const p = path_(index);
    await plug({ kind: "dual_receiver", keyboard: { battery: 70, id: 0x111 }, mouse: { battery: 40, id: 0x222 } });
    const added = await watch.next((l) => typeName(l.type) === "Add", 5000);
    assert.equal(devOf(added, p).oneofDev.case, "dangleCommonDev");
    const polled = await watch.next((l) => {
      const d = devOf(l, p);
      return typeName(l.type) === "Change" && d?.oneofDev.value.keyboard !== undefined;
    }, 5000);
    const receiver = devOf(polled, p).oneofDev.value;
    assert.equal(receiver.keyboard.dangleDev.case, "status");
    assert.equal(receiver.keyboard.dangleDev.value.battery, 70);
    assert.equal(receiver.keyboard.dangleDev.value.isOnline, true);
    assert.equal(receiver.mouse.dangleDev.value.battery, 40);

    // The receiver's own identifier and light reads pause its polling for 5 s.
    await service.command({ op: "set", index, mouse: { online: false } });
    const offline = await watch.next((l) => typeName(l.type) === "Change", 10000);
    assert.equal(devOf(offline, p).oneofDev.value.mouse.dangleDev.value.isOnline, false);

    // The mouse target of a send is selected with 0x05, the keyboard's with 0x0A.
    assert.equal((await client.sendMsg({ devicePath: p, msg: new Uint8Array([0x09]), dangleDevType: 0 })).err, "");
    assert.equal(sent(index, "f60a").length >= 1, true);
    await service.command({ op: "unplug", index });
    await watch.close();
  });

  test("a relay keyboard going offline and back produces Change lists and the offline and time-out texts", async () => {
    const watch = new Watch("watchDevList");
    await watch.next();
    const index = nextIndex++;
    const p = path_(index);
    await plug({ kind: "relay_receiver", battery: 55 });
    await watch.next((l) => typeName(l.type) === "Add", 5000);
    // Nothing is pending on the keyboard: the read waits for a ready flag that never rises.
    assert.equal((await client.readMsg({ devicePath: p })).err, "fb wait read 超时");

    const status = (l) => devOf(l, p)?.oneofDev.value;
    // Polls come every 5 s, and a message pauses them for 5 s.
    const online = await watch.next((l) => typeName(l.type) === "Change" && status(l)?.battery === 55, 12000);
    assert.equal(status(online).isOnline, true);
    assert.equal(status(online).is24, true);

    await service.command({ op: "set", index, online: false });
    const off = await watch.next((l) => typeName(l.type) === "Change", 12000);
    assert.equal(status(off).isOnline, false);
    assert.equal((await client.sendMsg({ devicePath: p, msg: new Uint8Array([0x09]) })).err, "dev is not online");

    await service.command({ op: "set", index, online: true });
    const back = await watch.next((l) => typeName(l.type) === "Change", 12000);
    assert.equal(status(back).isOnline, true);
    await service.command({ op: "unplug", index });
    await watch.close();
  });

  test("two keyboards of one model are listed with their own ids and each gets only its messages", async () => {
    const watch = new Watch("watchDevList");
    await watch.next();
    const keyboards = [{ index: nextIndex++, id: 0x0a0a0a0a, mark: 0x51 }, { index: nextIndex++, id: 0x0b0b0b0b, mark: 0x52 }];
    for (const { id } of keyboards) await plug({ kind: "wired_keyboard", vid: 0x3e03, pid: 0x3001, id });
    const both = await watch.next((l) => keyboards.every(({ index }) => devOf(l, path_(index))), 8000);
    for (const { index, id } of keyboards) {
      const dev = devOf(both, path_(index)).oneofDev.value;
      assert.deepEqual([dev.id, dev.vid, dev.pid], [id, 0x3e03, 0x3001], path_(index));
    }
    for (const { index, mark } of keyboards) {
      assert.equal((await client.sendMsg({ devicePath: path_(index), msg: new Uint8Array([0x09, mark]) })).err, "");
      const read = await client.readMsg({ devicePath: path_(index) });
      assert.deepEqual([...read.msg.subarray(0, 2)], [0x09, mark], "the answer of the same keyboard");
    }
    for (const { index, mark } of keyboards) {
      const marks = sent(index, "09").map((r) => parseInt(r.hex.slice(2, 4), 16));
      assert.deepEqual(marks, [mark], `the messages that reached ${path_(index)}`);
    }
    for (const { index } of keyboards) await service.command({ op: "unplug", index });
    await watch.close();
  });

  test("lookups of unknown paths answer with the lookup text on every method", async () => {
    for (const method of ["sendMsg", "sendRawFeature"]) {
      assert.equal((await client[method]({ devicePath: "nowhere", msg: new Uint8Array([1]) })).err, "cant find path ");
    }
    for (const method of ["readMsg", "readRawFeature"]) {
      const res = await client[method]({ devicePath: "nowhere" });
      assert.equal(res.err, "cant find path ");
      assert.equal(res.msg.length, 0);
    }
    const bad = await service.command({ op: "unplug", index: 999 });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /no device 999/);
  });
});

describe("the launcher's fault commands", () => {
  const fromDevice = (index, prefix) => service.transfers(index).filter((r) => r.dir === "from_device" && r.hex.startsWith(prefix));

  test("unknown fields and bad values are refused with the field's name", async () => {
    const wired = nextIndex++;
    await plug({ kind: "wired_keyboard", hang_ms: 0, fail_transfers: 0 });
    const ble = nextIndex++;
    await plug({ kind: "ble_keyboard", reply_delay_ms: 0 });
    const cases = [
      [{ op: "set", index: wired, zero_f7: 1 }, /no field `zero_f7`/],
      [{ op: "set", index: wired, reply_delay_ms: 10 }, /no field `reply_delay_ms`/],
      [{ op: "set", index: wired, hang_ms: -1 }, /`hang_ms` .* non-negative integer/],
      [{ op: "set", index: wired, hang_ms: 86400001 }, /`hang_ms` .* at most 86400000/],
      [{ op: "set", index: wired, fail_transfers: "2" }, /`fail_transfers` .* non-negative integer/],
      [{ op: "plug", device: { kind: "boot_device", reply_delay_ms: 5 } }, /no field `reply_delay_ms`/],
      [{ op: "input_report", index: wired, bytes: [1] }, /not a ble_keyboard/],
      [{ op: "input_report", index: ble, bytes: [] }, /`bytes` must be an array of 1 to 65 bytes/],
      [{ op: "input_report", index: ble, bytes: new Array(66).fill(1) }, /`bytes` must be/],
      [{ op: "input_report", index: ble, bytes: [256] }, /`bytes` must be/],
      [{ op: "input_report", index: ble, bytes: [1], delay: 1 }, /no field `delay`/],
      [{ op: "input_report", index: ble }, /needs `bytes`/],
    ];
    for (const [op, error] of cases) {
      const answer = await service.command(op);
      assert.equal(answer.ok, false, JSON.stringify(op));
      assert.match(answer.error, error, JSON.stringify(op));
    }
    await service.command({ op: "unplug", index: wired });
    await service.command({ op: "unplug", index: ble });
  });

  test("a hang stalls the device's transfers but not the commands, up to their time-out; failures end after K transfers", async () => {
    const watch = new Watch("watchDevList");
    await watch.next();
    const index = nextIndex++;
    const p = path_(index);
    await plug({ kind: "wired_keyboard" });
    await watch.next((l) => typeName(l.type) === "Add" && devOf(l, p), 5000);

    assert.deepEqual(await service.command({ op: "set", index, hang_ms: 60000 }), { ok: true });
    let settled = false;
    const pending = client.sendRawFeature({ devicePath: p, msg: new Uint8Array([0x0a, 0x07]) }).finally(() => { settled = true; });
    await sleep(500);
    // Commands are read while the transfer waits, and one that changes the model gets through.
    assert.deepEqual(await service.command({ op: "set", index, id: 7 }), { ok: true });
    assert.equal(settled, false);
    assert.equal(sent(index, "0a07").length, 0, "the report has not reached the keyboard yet");
    assert.deepEqual(await service.command({ op: "set", index, hang_ms: 0 }), { ok: true });
    assert.equal((await pending).err, "", "the waiting transfer then completes normally");
    assert.equal(sent(index, "0a07").length, 1);

    assert.deepEqual(await service.command({ op: "set", index, fail_transfers: 1 }), { ok: true });
    assert.equal((await client.sendRawFeature({ devicePath: p, msg: new Uint8Array([0x0a, 0x08]) })).err, "Input/Output Error");
    assert.equal(sent(index, "0a08").length, 0);
    // The service lets the failed device go; the next pass finds it again and it answers.
    const deadline = Date.now() + 8000;
    let answer;
    do {
      await sleep(200);
      answer = await client.sendRawFeature({ devicePath: p, msg: new Uint8Array([0x0a, 0x09]) });
    } while (answer.err !== "" && Date.now() < deadline);
    assert.equal(answer.err, "");
    assert.equal(sent(index, "0a09").length, 1);

    // A hang longer than the control transfer's own 2 s time-out ends the transfer there, with
    // the error the kernel gives, as on real hardware.
    assert.deepEqual(await service.command({ op: "set", index, hang_ms: 10000 }), { ok: true });
    const began = Date.now();
    assert.equal((await client.sendRawFeature({ devicePath: p, msg: new Uint8Array([0x0a, 0x0b]) })).err, "Operation timed out");
    const took = Date.now() - began;
    assert.ok(took >= 1900 && took < 5000, `the transfer ended after ${took} ms`);
    assert.equal(sent(index, "0a0b").length, 0);
    await service.command({ op: "set", index, hang_ms: 0 });
    await service.command({ op: "unplug", index });
    await watch.close();
  });

  test("a Bluetooth LE keyboard's late answers and its own input reports", async () => {
    const watch = new Watch("watchDevList");
    await watch.next();
    const vendor = new Watch("watchVender");
    const index = nextIndex++;
    const p = path_(index);
    await plug({ kind: "ble_keyboard" });
    await watch.next((l) => typeName(l.type) === "Add" && l.devList.filter((d) => d.oneofDev.value.path === p).length === 2, 5000);

    assert.deepEqual(await service.command({ op: "set", index, reply_delay_ms: 2500 }), { ok: true });
    assert.equal((await client.sendMsg({ devicePath: p, msg: new Uint8Array([0x09, 0x43]) })).err, "");
    // The reader polls every 10 ms, so only the delay keeps the answer out of the log this long.
    await sleep(1000);
    assert.equal(fromDevice(index, "06000943").length, 0, "not readable before its delay");
    const deadline = Date.now() + 6000;
    while (fromDevice(index, "06000943").length === 0 && Date.now() < deadline) await sleep(50);
    assert.equal(fromDevice(index, "06000943").length, 1, "the late answer arrives");
    await service.command({ op: "set", index, reply_delay_ms: 0 });

    assert.deepEqual(await service.command({ op: "input_report", index, bytes: [0x66, 4, 5, 6] }), { ok: true });
    assert.deepEqual([...(await vendor.next(() => true, 3000)).msg], [0x05, 4, 5, 6]);
    assert.deepEqual(await service.command({ op: "input_report", index, bytes: [0x01, 0x00, 0x04] }), { ok: true });
    const inputDeadline = Date.now() + 3000;
    while (fromDevice(index, "06010004").length === 0 && Date.now() < inputDeadline) await sleep(20);
    assert.deepEqual(fromDevice(index, "06010004").map((r) => [r.report, r.hex]), [["input", "06010004".padEnd(132, "0")]]);
    await service.command({ op: "unplug", index });
    await Promise.all([watch.close(), vendor.close()]);
  });
});

describe("firmware upgrade", () => {
  const PREFIX = "if you use windows , please connect 'RI ZE RUD' to computer first  ";
  const firmware = (imageLength) => {
    const file = new Uint8Array(130560 + imageLength);
    for (let i = 0; i < imageLength; i++) file[130560 + i] = (i * 7 + 3) & 0xff;
    return file;
  };
  const upgradeItems = async (request, signal) => {
    const items = [];
    for await (const item of client.upgradeOTAGATT(request, { signal })) items.push({ progress: item.progress, err: item.err });
    return items;
  };

  test("switches the keyboard into update mode and streams progress to 1.0, or the failure", async () => {
    const watch = new Watch("watchDevList");
    await watch.next();
    const keyboardIndex = nextIndex++;
    const p = path_(keyboardIndex);
    await plug({ kind: "ble_keyboard" });
    await watch.next((l) => typeName(l.type) === "Add" && l.devList.filter((d) => d.oneofDev.value.path === p).length === 2, 5000);
    const targetIndex = nextIndex++;
    await plug({ kind: "ble_update_target", block_size: 4096, chunk_size: 128 });

    const items = await upgradeItems({ devPath: p, fileBuf: firmware(10000) });
    assert.deepEqual(items.map((i) => i.progress), [0, Math.fround(0.45), 1]);
    assert.ok(items.every((i) => i.err === ""));
    const commands = sent(keyboardIndex, "06b15aa50ff0");
    assert.equal(commands.length, 1, "the update-mode command on output report 6");
    assert.ok(commands[0].hex.slice(12).split("").every((c) => c === "0"), "padded with zeros");
    await service.waitForLine((l) => l.startsWith("UPGRADE SSSSSUUUUUCCCCEEESSSS!!!!!!!!!!!!!    "));

    assert.deepEqual(await service.command({ op: "set", index: targetIndex, verify_ok: false }), { ok: true });
    const mismatch = await upgradeItems({ devPath: p, fileBuf: firmware(5000) });
    assert.deepEqual(mismatch.at(-1), { progress: -1, err: "checksum err!,please upgrade again" });

    const short = await upgradeItems({ devPath: "nowhere", fileBuf: new Uint8Array(10) });
    assert.deepEqual(short, [{ progress: -1, err: `${PREFIX}"firmware file too short: 10 bytes, the image starts at byte 130560"` }]);
    await service.command({ op: "unplug", index: targetIndex });
    await service.command({ op: "unplug", index: keyboardIndex });
    await watch.close();
  });

  test("an update target unplugged mid-upgrade ends it with the vanished keyboard's error", async () => {
    const targetIndex = nextIndex++;
    await plug({ kind: "ble_update_target", block_size: 4096, chunk_size: 128 });
    const items = [];
    for await (const item of client.upgradeOTAGATT({ devPath: "nowhere", fileBuf: firmware(1 << 20) })) {
      items.push({ progress: item.progress, err: item.err });
      if (items.length === 2) assert.deepEqual(await service.command({ op: "unplug", index: targetIndex }), { ok: true });
    }
    assert.ok(items.length < 256, `${items.length} progress items: the upgrade went on`);
    assert.deepEqual(items.at(-1), { progress: -1, err: `${PREFIX}"org.freedesktop.DBus.Error.UnknownObject: no such peripheral"` });
  });

  test("a second upgrade while one scans gets 'already started'; leaving stops the first", async () => {
    const abort = new AbortController();
    const first = upgradeItems({ devPath: "nowhere", fileBuf: firmware(100) }, abort.signal).catch((e) => e);
    await sleep(500);
    const second = await upgradeItems({ devPath: "nowhere", fileBuf: firmware(100) });
    assert.deepEqual(second, [{ progress: -1, err: `${PREFIX}"already started"` }]);
    abort.abort();
    await first;
    // The scan notices the closed stream at its next look (every 2 s) and the upgrade ends; a new
    // one is then accepted and scans (no keyboard is around) until its client leaves too. On a
    // loaded machine the look may come late: ask again while the answer is still a refusal.
    await sleep(2500);
    let third;
    for (const deadline = Date.now() + 6000; ;) {
      third = await upgradeItems({ devPath: "nowhere", fileBuf: firmware(100) }, AbortSignal.timeout(1500)).catch((e) => e);
      if (!Array.isArray(third) || Date.now() > deadline) break;
      await sleep(500);
    }
    assert.ok(!Array.isArray(third), `still refused: ${JSON.stringify(third)}`);
    assert.match(String(third), /abort|cancel/i);
  });
});
