// gRPC framing and the few protobuf fields the load scripts read and write. Node built-ins only.

export const ORIGIN = "http://127.0.0.1:3814";
export const GRPC = { "content-type": "application/grpc", te: "trailers" };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Opens a gRPC call on an HTTP/2 session whose answer is not read; `onClose` gets its
// grpc-status (from headers or trailers, null when none came) once the stream has closed.
export function grpcCall(session, path, onClose) {
  let status = null;
  const req = session.request({ ":method": "POST", ":path": path, ...GRPC });
  req.on("response", (h) => { status = h["grpc-status"] ?? status; });
  req.on("trailers", (t) => { status = t["grpc-status"] ?? status; });
  req.on("data", () => {});
  req.on("error", () => {});
  req.on("close", () => onClose(status, req.rstCode));
  return req;
}

export function frame(message) {
  const out = Buffer.alloc(5 + message.length);
  out.writeUInt32BE(message.length, 1);
  message.copy(out, 5);
  return out;
}

// A length-delimited field short enough for a one-byte length.
export function stringField(field, text) {
  const bytes = Buffer.from(text);
  return Buffer.concat([Buffer.from([(field << 3) | 2, bytes.length]), bytes]);
}

export function* fields(buf) {
  let pos = 0;
  const varint = () => {
    let value = 0;
    let shift = 0;
    for (;;) {
      const b = buf[pos++];
      value += (b & 0x7f) * 2 ** shift;
      if (!(b & 0x80)) return value;
      shift += 7;
    }
  };
  while (pos < buf.length) {
    const key = varint();
    const wire = key & 7;
    if (wire === 0) yield [key >> 3, varint()];
    else if (wire === 2) { const n = varint(); yield [key >> 3, buf.subarray(pos, pos + n)]; pos += n; }
    else if (wire === 5) { yield [key >> 3, buf.subarray(pos, pos + 4)]; pos += 4; }
    else if (wire === 1) { yield [key >> 3, buf.subarray(pos, pos + 8)]; pos += 8; }
    else throw new Error(`wire type ${wire}`);
  }
}

// Splits a growing gRPC body into messages; calls `onMessage` for each whole one.
export function messageReader(onMessage) {
  let pending = Buffer.alloc(0);
  return (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    while (pending.length >= 5) {
      const size = pending.readUInt32BE(1);
      if (pending.length < 5 + size) break;
      if (!(pending[0] & 0x80)) onMessage(pending.subarray(5, 5 + size));
      pending = pending.subarray(5 + size);
    }
  };
}

export const percentile = (sorted, p) =>
  (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : NaN);
