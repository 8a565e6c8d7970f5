// What the build scripts of the embedded file trees (the browser extension, the window's pages)
// share: reading their arguments, listing and writing files, drawing the program's icon, and the
// C++ byte arrays that carry the files into the program.

import { mkdirSync, readFileSync, readdirSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { deflateSync } from "node:zlib";

// "--name value" pairs of the command line; fails with the usage when --out is missing.
export function parseArgs(usage) {
  const args = Object.fromEntries(
    process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith("--") ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
  );
  if (!args.out) throw new Error(`usage: ${usage}`);
  return args;
}

export function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesUnder(join(dir, e.name)) : [join(dir, e.name)]);
}

// Writes only when the bytes differ, so that a build that changed nothing touches nothing.
export function put(path, bytes) {
  mkdirSync(dirname(path), { recursive: true });
  const data = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes);
  if (existsSync(path) && readFileSync(path).equals(data)) return;
  writeFileSync(path, data);
}

// ---- the icon: a rounded blue square with a white arrow pointing down, as a PNG ----

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (const b of buf) {
    c = (crc ^ b) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

export function icon(size) {
  const rows = [];
  const r = size * 0.2;
  for (let y = 0; y < size; y++) {
    const row = [0];
    for (let x = 0; x < size; x++) {
      const fx = (x + 0.5) / size, fy = (y + 0.5) / size;
      const dx = Math.max(r - (x + 0.5), 0, x + 0.5 - (size - r)), dy = Math.max(r - (y + 0.5), 0, y + 0.5 - (size - r));
      const inside = dx * dx + dy * dy <= r * r;
      const shaft = Math.abs(fx - 0.5) < 0.09 && fy > 0.2 && fy < 0.6;
      const head = fy >= 0.5 && fy < 0.75 && Math.abs(fx - 0.5) < (0.75 - fy) * 1.1;
      const base = fy > 0.8 && fy < 0.87 && fx > 0.22 && fx < 0.78;
      if (!inside) row.push(0, 0, 0, 0);
      else if (shaft || head || base) row.push(255, 255, 255, 255);
      else row.push(0x1e, 0x6f, 0xd9, 255);
    }
    rows.push(Buffer.from(row));
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 9 })), chunk("IEND", Buffer.alloc(0))]);
}

// ---- C++ ----

// The array f<i> holding the bytes (and a closing 0).
export function byteArray(i, bytes) {
  const hex = [];
  for (let k = 0; k < bytes.length; k++) hex.push((k % 24 === 0 ? "\n" : "") + "0x" + bytes[k].toString(16) + ",");
  return `const unsigned char f${i}[] = {${hex.join("")}0};`;
}

// The bytes of array f<i> as a string_view.
export function arrayView(i, size) {
  return `std::string_view(reinterpret_cast<const char*>(f${i}), ${size})`;
}
