// Mixed traffic against qd-driver-sim for a sanitizer build: watchers, messages to every device
// kind from several clients at once, plugs and unplugs, a slow device, a lighting mode and a
// firmware upgrade, all overlapping. It asserts only that every call is answered and that the
// service ends in order with status 0: a sanitizer report ends it otherwise.
//
//   QD_TRAFFIC_SECONDS (default 20) sets how long the traffic runs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { Code, createClient } from "@connectrpc/connect";
import { createGrpcTransport, createGrpcWebTransport } from "@connectrpc/connect-node";

import { SimService, Watch, loadDriverPb, sleep } from "./harness.mjs";

const pb = await loadDriverPb();
const SECONDS = Number(process.env.QD_TRAFFIC_SECONDS ?? 20);

const devices = [
  { kind: "wired_keyboard" },
  { kind: "relay_receiver" },
  { kind: "dual_receiver", keyboard: {}, mouse: {} },
  { kind: "ble_keyboard" },
  { kind: "boot_device" },
  { kind: "wired_keyboard", hang_ms: 300 },
  { kind: "ble_update_target", block_size: 1024, chunk_size: 128 },
];
const service = new SimService(devices);
before(async () => { await service.start(); });
after(async () => { await service.stop(); });

const clients = [
  createClient(pb.DriverGrpc, createGrpcWebTransport({ baseUrl: "http://127.0.0.1:3814", httpVersion: "1.1" })),
  createClient(pb.DriverGrpc, createGrpcTransport({ baseUrl: "http://127.0.0.1:3814", httpVersion: "2" })),
];
const path = (index) => `/sim/hidraw${index}`;

test("every call is answered while devices come and go and the service ends in order", async () => {
  const watches = clients.flatMap((c) => [new Watch(c, "watchDevList"), new Watch(c, "watchVender"), new Watch(c, "watchSystemInfo")]);
  await watches[0].next((l) => l.devList.length >= 5, 30000);
  const until = Date.now() + SECONDS * 1000;
  let calls = 0;

  const caller = async (client, index) => {
    while (Date.now() < until) {
      const p = path(index);
      await client.sendMsg({ devicePath: p, msg: new Uint8Array([0x09, index, 0x01]), dangleDevType: index % 3 });
      await client.readMsg({ devicePath: p });
      await client.sendRawFeature({ devicePath: p, msg: new Uint8Array([0x0a, index]) });
      await client.readRawFeature({ devicePath: p });
      calls += 4;
    }
  };
  const plugger = async () => {
    let index = devices.length;
    while (Date.now() < until) {
      assert.equal((await service.command({ op: "plug", device: { kind: "wired_keyboard" } })).ok, true);
      await sleep(700);
      assert.equal((await service.command({ op: "unplug", index: index++ })).ok, true);
      await sleep(300);
    }
  };
  const vendor = async () => {
    while (Date.now() < until) {
      await service.command({ op: "vendor_event", index: 3, bytes: [0x01, 0x02, 0x03] });
      await sleep(250);
    }
  };
  const lighting = async () => {
    await clients[0].setLightType({ devicePath: path(0), lightType: 2 });
    await clients[1].setLightType({ devicePath: path(1), lightType: 5 });
  };
  // An upgrade is answered with its progress, or refused with UNAVAILABLE when the keyboard cannot
  // be switched into update mode (it may be gone in the churn by the time its turn comes).
  const upgrade = async () => {
    const file = new Uint8Array(130560 + 20000).fill(7);
    const items = [];
    try {
      for await (const item of clients[1].upgradeOTAGATT({ devPath: path(3), fileBuf: file })) items.push(item);
    } catch (error) {
      assert.equal(error.code, Code.Unavailable, String(error));
      assert.match(error.rawMessage, /^cannot switch the keyboard into update mode: /);
      return;
    }
    assert.ok(items.length > 0);
  };

  await Promise.all([
    ...clients.flatMap((c) => [0, 1, 2, 3, 4, 5].map((i) => caller(c, i))),
    plugger(), vendor(), lighting(), upgrade(),
  ]);
  assert.ok(calls > 0);
  await Promise.all(watches.map((w) => w.close()));
});
