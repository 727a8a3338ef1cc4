// Starts the service binary for a test file and gives access to its output.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import net from "node:net";
import path from "node:path";

export const PORT = 3814;

const here = path.dirname(new URL(import.meta.url).pathname);
export const PROTO_FILE = path.join(here, "../../src/grpc_server/driver.proto");

// The schema's classes for connect and protobuf-es, generated into gen/ on first use.
export async function loadDriverPb() {
  if (!existsSync(path.join(here, "gen/driver_pb.js"))) {
    mkdirSync(path.join(here, "gen"), { recursive: true });
    execFileSync("protoc", [`--plugin=protoc-gen-es=${path.join(here, "node_modules/.bin/protoc-gen-es")}`,
      `--es_out=${path.join(here, "gen")}`, "--es_opt=target=js", `-I${path.dirname(PROTO_FILE)}`, PROTO_FILE]);
  }
  return import("./gen/driver_pb.js");
}
export const BINARY = process.env.QD_DRIVER ?? new URL("../../build/qd-driver", import.meta.url).pathname;
export const SIM_BINARY = process.env.QD_DRIVER_SIM ?? new URL("../../build/qd-driver-sim", import.meta.url).pathname;

export function waitForPort(port, host = "127.0.0.1", timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const socket = net.connect(port, host);
      socket.once("connect", () => { socket.destroy(); resolve(); });
      socket.once("error", () => {
        socket.destroy();
        if (Date.now() > deadline) reject(new Error(`port ${port} did not open`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

export class Service {
  constructor({ binary = BINARY, args = [], env = process.env, stdin = "ignore" } = {}) {
    this.output = "";
    this.exit = null;
    this.binary = binary;
    this.args = args;
    this.env = env;
    this.stdin = stdin;
  }

  async start() {
    this.child = spawn(this.binary, this.args, { stdio: [this.stdin, "pipe", "pipe"], env: this.env });
    this.child.stdout.on("data", (d) => { this.output += d.toString(); });
    this.child.stderr.on("data", (d) => { this.output += d.toString(); });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => {
      this.exit = { code, signal };
      resolve(this.exit);
    }));
    await waitForPort(PORT);
    return this;
  }

  lines() { return this.output.split("\n").filter((l) => l.length > 0); }

  // Resolves once a line satisfying `predicate` was printed.
  async waitForLine(predicate, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.lines().some(predicate)) return;
      await sleep(50);
    }
    throw new Error(`no matching line within ${timeoutMs} ms; output:\n${this.output}`);
  }

  // Stops the service as systemd does; fails when it had already died (a crash or a sanitizer
  // report) or when SIGTERM does not end it in order with status 0.
  async stop() {
    if (this.exit !== null) {
      throw new Error(`the service ended on its own (${JSON.stringify(this.exit)}):\n${this.output}`);
    }
    this.child.kill("SIGTERM");
    const exit = await this.exited;
    if (exit.code !== 0) {
      throw new Error(`SIGTERM ended the service with ${JSON.stringify(exit)}, not status 0:\n${this.output}`);
    }
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs the binary once more while another instance serves; resolves with its output and status.
// An XDG_CONFIG_HOME whose settings let the service's debug lines through, for tests that wait for
// a per-call or per-stream line.
export function debugSettings() {
  const home = mkdtempSync(path.join(tmpdir(), "qd-debug-"));
  mkdirSync(path.join(home, "qd-driver"));
  writeFileSync(path.join(home, "qd-driver", "settings.toml"), 'log_level = "debug"\n');
  return home;
}

export function runSecondInstance(timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const child = spawn(BINARY, [], { stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (d) => { output += d.toString(); });
    const timer = setTimeout(() => { child.kill("SIGKILL"); reject(new Error("second instance kept running")); }, timeoutMs);
    child.on("exit", (code) => { clearTimeout(timer); resolve({ code, output }); });
  });
}

// The service over simulated devices: a scenario file, commands on standard input, and the
// transfer log of every report the devices saw.
export class SimService extends Service {
  constructor(devices = [], env = process.env) {
    const dir = mkdtempSync(path.join(tmpdir(), "qd-sim-"));
    const scenario = path.join(dir, "scenario.json");
    writeFileSync(scenario, JSON.stringify({ devices }));
    const transferLog = path.join(dir, "transfer.jsonl");
    super({ binary: SIM_BINARY, args: ["--scenario", scenario, "--transfer-log", transferLog], env, stdin: "pipe" });
    this.transferLog = transferLog;
    this.answered = 0;
  }

  answers() { return this.lines().filter((l) => l.startsWith('{"ok"')).map((l) => JSON.parse(l)); }

  // Sends one command line and resolves with its answer.
  async command(op) {
    const index = this.answered++;
    this.child.stdin.write(JSON.stringify(op) + "\n");
    const deadline = Date.now() + 5000;
    while (this.answers().length <= index) {
      if (Date.now() > deadline) throw new Error(`no answer to ${JSON.stringify(op)}:\n${this.output}`);
      await sleep(10);
    }
    return this.answers()[index];
  }

  // The reports logged so far, optionally only those of device `index`.
  transfers(index) {
    if (!existsSync(this.transferLog)) return [];
    const all = readFileSync(this.transferLog, "utf8").split("\n").filter((l) => l).map((l) => JSON.parse(l));
    return index === undefined ? all : all.filter((r) => r.index === index);
  }
}

// Reads a watch stream of `client` in the background; tests wait for items matching a predicate.
export class Watch {
  constructor(client, method) {
    this.items = [];
    this.abort = new AbortController();
    this.done = (async () => {
      try {
        for await (const item of client[method]({}, { signal: this.abort.signal })) this.items.push(item);
      } catch (e) {
        if (!this.abort.signal.aborted) this.error = e;
      }
    })();
    this.seen = 0;
  }

  // The first item after those already taken that satisfies `predicate`.
  async next(predicate = () => true, timeoutMs = 8000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      while (this.seen < this.items.length) {
        const item = this.items[this.seen++];
        if (predicate(item)) return item;
      }
      if (this.error) throw this.error;
      if (Date.now() > deadline) throw new Error(`no matching item within ${timeoutMs} ms; got ${this.items.length}`);
      await sleep(20);
    }
  }

  close() { this.abort.abort(); return this.done; }
}

// A private X display for screen mode, which the launcher samples like a desktop session: the first
// of `numbers` that no other X server holds.
export class PrivateDisplay {
  constructor(numbers) {
    this.name = `:${numbers.find((n) => !existsSync(`/tmp/.X${n}-lock`)) ?? numbers[0]}`;
    this.process = null;
  }

  async start() {
    const xvfb = spawn("Xvfb", [this.name, "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"], { stdio: "ignore" });
    xvfb.on("error", () => { if (this.process === xvfb) this.process = null; });
    this.process = xvfb;
    await sleep(500);
  }

  // False where Xvfb is missing or has ended: screen-mode tests skip then.
  running() { return this.process !== null && this.process.exitCode === null; }

  stop() { this.process?.kill(); }
}
