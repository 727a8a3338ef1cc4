// Headless Chromium loads a page from another port and talks gRPC-Web to the service.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { chromium } from "playwright-core";

import { Service, loadDriverPb } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const CHROMIUM = "/usr/bin/chromium";
const PAGE_PORT = 38140;

let service = new Service();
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

// Two web sites whose names the browser resolves to this machine, as a site's page is served from
// elsewhere: their origins are not this machine's pages, which are always served.
const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--host-resolver-rules=MAP listed.test 127.0.0.1, MAP refused.test 127.0.0.1"];

// Opens the page from `host` in a fresh profile; resolves with what the app reported and the
// console errors.
async function loadPage(browser, host = "127.0.0.1") {
  const page = await (await browser.newContext()).newPage();
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
  await page.goto(`http://${host}:${PAGE_PORT}/`);
  await page.waitForFunction(() => window.report.samples.length >= 2 || window.report.error, null, { timeout: 15000 });
  return { page, report: await page.evaluate(() => window.report), consoleErrors };
}

// Replaces the running service with one whose settings file lists `origins`.
async function restartWithAllowedOrigins(origins) {
  await service.stop();
  const home = mkdtempSync(path.join(tmpdir(), "qd-config-"));
  mkdirSync(path.join(home, "qd-driver"));
  writeFileSync(path.join(home, "qd-driver", "settings.toml"),
    `allowed_origins = ${JSON.stringify(origins)}\nweb_pages = "listed"\n`);
  service = new Service({ env: { ...process.env, XDG_CONFIG_HOME: home } });
  await service.start();
}

test("a cross-origin page receives system samples over gRPC-Web", { timeout: 60000 }, async (t) => {
  if (!existsSync(CHROMIUM)) {
    t.skip("chromium is not installed");
    return;
  }
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  try {
    const { page, report, consoleErrors } = await loadPage(browser);
    assert.equal(report.error, null);
    assert.equal(report.readErr, "cant find path ");
    assert.ok(report.samples[0].memoryTotal > 0);
    assert.match(await page.textContent("#out"), /^memory \d+ kB, cpu/);
    assert.deepEqual(consoleErrors.filter((e) => /CORS|blocked/i.test(e)), []);
  } finally {
    await browser.close();
  }
});

test("allowed_origins with web_pages = listed: the browser lets a listed site call and keeps every answer from any other", { timeout: 90000 }, async (t) => {
  if (!existsSync(CHROMIUM)) {
    t.skip("chromium is not installed");
    return;
  }
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  try {
    await restartWithAllowedOrigins([`http://listed.test:${PAGE_PORT}`]);
    const listed = await loadPage(browser, "listed.test");
    assert.equal(listed.report.error, null);
    assert.equal(listed.report.readErr, "cant find path ");

    const refused = await loadPage(browser, "refused.test");
    assert.notEqual(refused.report.error, null, "the call fails in the page");
    assert.equal(refused.report.readErr, null);
    assert.deepEqual(refused.report.samples, []);
    assert.ok(refused.consoleErrors.some((e) => /CORS/.test(e)), refused.consoleErrors.join("\n"));
  } finally {
    await browser.close();
  }
});
