// The page a browser app would be: gRPC-Web to the service from another origin.
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-web";
import { DriverGrpc } from "../gen/driver_pb.js";

const transport = createGrpcWebTransport({ baseUrl: "http://127.0.0.1:3814" });
const client = createClient(DriverGrpc, transport);
window.report = { samples: [], readErr: null, error: null };

(async () => {
  try {
    window.report.readErr = (await client.readMsg({ devicePath: "x" })).err;
  } catch (e) {
    window.report.error = String(e);
  }
  try {
    for await (const sample of client.watchSystemInfo({})) {
      window.report.samples.push({ memoryTotal: Number(sample.memoryTotal), cpuUsage: sample.cpuUsage });
      document.getElementById("out").textContent = `memory ${sample.memoryTotal} kB, cpu ${sample.cpuUsage.toFixed(1)} %`;
      if (window.report.samples.length === 2) break;
    }
  } catch (e) {
    window.report.error = String(e);
  }
})();
