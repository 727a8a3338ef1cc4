// examples/web in headless Chromium against qd-driver-sim: its scenario's devices appear in the
// page, a message from the page reaches the keyboard, and a device's failure is shown as its text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import http from "node:http";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { chromium } from "playwright-core";

import { SimService } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const example = path.join(here, "../../examples/web");
const CHROMIUM = "/usr/bin/chromium";
const PAGE_PORT = 38141;
const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

const scenario = JSON.parse(readFileSync(path.join(example, "scenario.json"), "utf8"));
const service = new SimService(scenario.devices);
let pageServer;
let site;

before(async () => {
  // What `npm run build` does, in a copy, with the packages this directory installed.
  site = mkdtempSync(path.join(tmpdir(), "qd-example-web-"));
  cpSync(example, site, { recursive: true, filter: (p) => !/node_modules|\/gen$|bundle\.js$/.test(p) });
  mkdirSync(path.join(site, "gen"));
  execFileSync("protoc", [`--plugin=protoc-gen-es=${path.join(here, "node_modules/.bin/protoc-gen-es")}`,
    `--es_out=${path.join(site, "gen")}`, "--es_opt=target=js", `-I${path.join(here, "../../src/grpc_server")}`,
    "driver.proto"]);
  await esbuild.build({
    entryPoints: [path.join(site, "main.js")], bundle: true, format: "iife", outfile: path.join(site, "bundle.js"),
    nodePaths: [path.join(here, "node_modules")], logLevel: "warning",
  });
  pageServer = http.createServer((req, res) => {
    const file = req.url === "/" ? "index.html" : req.url.slice(1);
    if (!["index.html", "bundle.js"].includes(file)) { res.writeHead(404).end(); return; }
    res.writeHead(200, { "content-type": file.endsWith(".js") ? "text/javascript" : "text/html" });
    res.end(readFileSync(path.join(site, file)));
  });
  await new Promise((r) => pageServer.listen(PAGE_PORT, "127.0.0.1", r));
  await service.start();
});

after(async () => {
  await service.stop();
  pageServer?.close();
});

test("the example lists the devices live and sends a message", { timeout: 60000 }, async (t) => {
  if (!existsSync(CHROMIUM)) {
    t.skip("chromium is not installed");
    return;
  }
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  try {
    const page = await (await browser.newContext()).newPage();
    await page.goto(`http://127.0.0.1:${PAGE_PORT}/`);
    await page.waitForFunction(() => document.getElementById("status").textContent === "2 devices", null,
      { timeout: 15000 });
    // In the order the service registered them.
    const items = (await page.$$eval("#devices li", (lis) => lis.map((li) => li.textContent))).sort();
    assert.match(items[0], /^\/sim\/hidraw0 keyboard 3e03:3001 online=true/);
    assert.match(items[1], /^\/sim\/hidraw1 receiver 3e01:1001$/);

    // Live: a keyboard plugged now appears without reloading.
    assert.deepEqual(await service.command({ op: "plug", device: { kind: "wired_keyboard", vid: 0x3e03, pid: 0x3001 } }), { ok: true });
    await page.waitForFunction(() => document.getElementById("status").textContent === "3 devices", null,
      { timeout: 15000 });

    await page.selectOption("#path", "/sim/hidraw0");
    await page.fill("#hex", "09 a1 b2");
    await page.click("button");
    await page.waitForFunction(() => document.getElementById("result").textContent !== "", null, { timeout: 10000 });
    assert.equal(await page.textContent("#result"), "sent 3 bytes");
    assert.ok(service.transfers(0).some((r) => r.dir === "to_device" && r.hex.startsWith("09a1b2")),
      "the keyboard received the message");

    // A device's failure: an err text with status OK, shown as the page shows it.
    await service.command({ op: "unplug", index: 2 });
    await page.waitForFunction(() => document.getElementById("status").textContent === "2 devices", null,
      { timeout: 15000 });
    await page.evaluate(() => {
      document.getElementById("path").add(new Option("/sim/gone", "/sim/gone", true, true));
      document.getElementById("result").textContent = "";
    });
    await page.click("button");
    await page.waitForFunction(() => document.getElementById("result").textContent !== "", null, { timeout: 10000 });
    assert.equal(await page.textContent("#result"), "failed: cant find path ");
  } finally {
    await browser.close();
  }
});
