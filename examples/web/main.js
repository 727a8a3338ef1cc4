// The smallest complete browser client of qd-driver: the device list, live, and one message.
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-web";
import { DriverGrpc } from "./gen/driver_pb.js";

// gRPC-Web straight from the page: the service answers CORS for the page's origin.
const client = createClient(DriverGrpc, createGrpcWebTransport({ baseUrl: "http://127.0.0.1:3814" }));
const $ = (id) => document.getElementById(id);

// One line per entry; a receiver (dangleCommonDev) serves a keyboard and a mouse.
function describe(entry) {
  const hex = (n) => n.toString(16).padStart(4, "0");
  if (entry.oneofDev.case === "dev") {
    const dev = entry.oneofDev.value;
    const kind = ["keyboard", "boot", "vendor"][dev.devType] ?? "device";
    return { path: dev.path, text: `${dev.path} ${kind} ${hex(dev.vid)}:${hex(dev.pid)}` +
      (dev.devType === 0 ? ` online=${dev.isOnline} battery=${dev.battery}` : "") };
  }
  const receiver = entry.oneofDev.value;
  return { path: receiver.path, text: `${receiver.path} receiver ${hex(receiver.vid)}:${hex(receiver.pid)}` };
}

async function watchDevices() {
  try {
    // The first list is the whole one (Init); every change sends the whole list again.
    for await (const list of client.watchDevList({})) {
      const entries = list.devList.map(describe);
      $("status").textContent = `${entries.length} devices`;
      $("devices").replaceChildren(...entries.map((e) => Object.assign(document.createElement("li"), { textContent: e.text })));
      const chosen = $("path").value;
      const paths = [...new Set(entries.map((e) => e.path))];
      $("path").replaceChildren(...paths.map((p) => new Option(p, p, false, p === chosen)));
    }
    $("status").textContent = "the service stopped";
  } catch (e) {
    $("status").textContent = `no connection: ${e.message}`;
  }
}

$("send").addEventListener("submit", async (event) => {
  event.preventDefault();
  const bytes = ($("hex").value.match(/[0-9a-f]{2}/gi) ?? []).map((b) => parseInt(b, 16));
  try {
    // A device's failure comes back as an err text with status OK.
    const { err } = await client.sendMsg({ devicePath: $("path").value, msg: new Uint8Array(bytes) });
    $("result").textContent = err === "" ? `sent ${bytes.length} bytes` : `failed: ${err}`;
  } catch (e) {
    $("result").textContent = `call failed: ${e.message}`;
  }
});

watchDevices();
