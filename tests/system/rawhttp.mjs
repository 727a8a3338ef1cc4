// Minimal HTTP/1.1 and HTTP/2 requests that expose every byte, header and trailer of an answer.
import http from "node:http";
import http2 from "node:http2";
import net from "node:net";

export const ORIGIN = "http://127.0.0.1:3814";

export function frame(message, flags = 0) {
  const out = Buffer.alloc(5 + message.length);
  out[0] = flags;
  out.writeUInt32BE(message.length, 1);
  Buffer.from(message).copy(out, 5);
  return out;
}

// Splits a gRPC(-Web) body into frames: [{flags, data}].
export function frames(body) {
  const out = [];
  let pos = 0;
  while (pos + 5 <= body.length) {
    const len = body.readUInt32BE(pos + 1);
    out.push({ flags: body[pos], data: body.subarray(pos + 5, pos + 5 + len) });
    pos += 5 + len;
  }
  return out;
}

export function h2request(path, headers, body = Buffer.alloc(0), { settings, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(ORIGIN, settings ? { settings } : {});
    session.on("error", reject);
    const req = session.request({ ":method": "POST", ":path": path, ...headers });
    const chunks = [];
    let head = null;
    let trailers = null;
    const timer = setTimeout(() => { session.destroy(); reject(new Error("h2 request timed out")); }, timeoutMs);
    req.on("response", (h) => { head = h; });
    req.on("trailers", (t) => { trailers = t; });
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      clearTimeout(timer);
      session.close();
      resolve({ status: head[":status"], headers: head, trailers, body: Buffer.concat(chunks) });
    });
    req.on("error", (e) => { clearTimeout(timer); session.destroy(); reject(e); });
    req.end(body);
  });
}

export function h1request(path, headers, body = Buffer.alloc(0), method = "POST") {
  return new Promise((resolve, reject) => {
    const req = http.request(`${ORIGIN}${path}`, { method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(body);
  });
}

// Sends raw bytes on a fresh TCP connection and returns everything the server answers.
export function rawExchange(bytes, timeoutMs = 5000) {
  return new Promise((resolve) => {
    const socket = net.connect(3814, "127.0.0.1");
    const chunks = [];
    const done = () => { socket.destroy(); resolve(Buffer.concat(chunks).toString("latin1")); };
    const timer = setTimeout(done, timeoutMs);
    socket.on("data", (c) => chunks.push(c));
    socket.on("end", () => { clearTimeout(timer); done(); });
    socket.on("error", () => { clearTimeout(timer); done(); });
    socket.write(bytes);
  });
}

// Parses "name: value" lines of a gRPC-Web trailer frame.
export function parseWebTrailers(data) {
  const out = {};
  for (const line of data.toString().split("\r\n")) {
    const i = line.indexOf(":");
    if (i > 0) out[line.slice(0, i).trim()] = line.slice(i + 1).trim();
  }
  return out;
}
