// Headless Chromium loads a page from another port and talks gRPC-Web to the service.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { chromium } from "playwright-core";

import { Service, loadDriverPb } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const CHROMIUM = "/usr/bin/chromium";
const PAGE_PORT = 38140;

const service = new Service();
let pageServer;

before(async () => {
  await loadDriverPb();
  await esbuild.build({
    entryPoints: [path.join(here, "web/app.js")], bundle: true, format: "iife",
    outfile: path.join(here, "web/bundle.js"), logLevel: "warning",
  });
  pageServer = http.createServer((req, res) => {
    const file = req.url === "/" ? "index.html" : req.url.slice(1);
    if (!["index.html", "bundle.js"].includes(file)) { res.writeHead(404).end(); return; }
    res.writeHead(200, { "content-type": file.endsWith(".js") ? "text/javascript" : "text/html" });
    res.end(readFileSync(path.join(here, "web", file)));
  });
  await new Promise((r) => pageServer.listen(PAGE_PORT, "127.0.0.1", r));
  await service.start();
});

after(async () => {
  await service.stop();
  pageServer?.close();
});

test("a cross-origin page receives system samples over gRPC-Web", { timeout: 60000 }, async (t) => {
  if (!existsSync(CHROMIUM)) {
    t.skip("chromium is not installed");
    return;
  }
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    // Every new context is a fresh, empty profile.
    const page = await (await browser.newContext()).newPage();
    const consoleErrors = [];
    page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
    await page.goto(`http://127.0.0.1:${PAGE_PORT}/`);
    await page.waitForFunction(() => window.report.samples.length >= 2 || window.report.error, null, { timeout: 15000 });
    const report = await page.evaluate(() => window.report);
    assert.equal(report.error, null);
    assert.equal(report.readErr, "cant find path ");
    assert.ok(report.samples[0].memoryTotal > 0);
    assert.match(await page.textContent("#out"), /^memory \d+ kB, cpu/);
    assert.deepEqual(consoleErrors.filter((e) => /CORS|blocked/i.test(e)), []);
  } finally {
    await browser.close();
  }
});
