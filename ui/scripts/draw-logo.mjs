// Draws the product mark: a light-blue diamond woven from strands (two
// nested squares turned 45 degrees, crossed by an inner lattice, each
// crossing going alternately over and under), on a transparent background.
// Usage: node scripts/draw-logo.mjs OUT.png [SIZE]   (SIZE defaults to 64)
// Plain Node: the PNG is written by hand with zlib, so the build needs
// nothing beyond the packages it already has.
import { deflateSync } from 'node:zlib';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';

const [out, sizeArg] = process.argv.slice(2);
if (!out) {
  console.error('usage: draw-logo.mjs OUT.png [SIZE]');
  process.exit(2);
}
const size = Number(sizeArg ?? 64);
if (!Number.isInteger(size) || size < 16 || size > 1024) {
  console.error(`drawing the logo failed: size "${sizeArg}" is not a whole number from 16 to 1024`);
  process.exit(2);
}

// Geometry on a 64-unit canvas, scaled to the requested size. Coordinates
// (u, v) are the canvas turned by 45 degrees, so the diamond's strands are
// straight lines u = const or v = const.
const scale = size / 64;
const half = 2.6;       // half the width of a strand
const gap = 1.5;        // clearance cut into a strand where another passes over it
const outer = 18.5;     // the frame square
const inner = 6.5;      // the lattice inside it
const positions = [-outer, -inner, inner, outer];
const colour = [0x4c, 0xc2, 0xff];
const rim = [0x9b, 0xdd, 0xff];

// Whether the vertical strand i passes over the horizontal strand j where
// they cross: a checkerboard, so every strand alternates over and under.
const verticalOver = (i, j) => (i + j) % 2 === 0;
const isFrame = (k) => k === 0 || k === positions.length - 1;

// Colour at one point, or null when it is transparent there.
function paint(u, v) {
  const reach = outer + half;
  const vertical = [];
  const horizontal = [];
  positions.forEach((p, k) => {
    if (Math.abs(v) <= reach && Math.abs(u - p) <= half + gap) vertical.push([k, Math.abs(u - p)]);
    if (Math.abs(u) <= reach && Math.abs(v - p) <= half + gap) horizontal.push([k, Math.abs(v - p)]);
  });
  const visible = (own, others, ownIsVertical) => {
    if (own[1] > half) return false;
    return others.every(([k]) => {
      const frameCorner = isFrame(own[0]) && isFrame(k);
      if (frameCorner) return true;
      const over = ownIsVertical ? verticalOver(own[0], k) : !verticalOver(k, own[0]);
      return over;
    });
  };
  for (const s of vertical) {
    if (visible(s, horizontal, true)) return s[1] > half - 0.8 ? rim : colour;
  }
  for (const s of horizontal) {
    if (visible(s, vertical, false)) return s[1] > half - 0.8 ? rim : colour;
  }
  return null;
}

// 4 x 4 samples per pixel for smooth edges.
const samples = 4;
const pixels = Buffer.alloc(size * size * 4);
for (let y = 0; y < size; y++) {
  for (let x = 0; x < size; x++) {
    let r = 0, g = 0, b = 0, hits = 0;
    for (let sy = 0; sy < samples; sy++) {
      for (let sx = 0; sx < samples; sx++) {
        const px = (x + (sx + 0.5) / samples) / scale - 32;
        const py = (y + (sy + 0.5) / samples) / scale - 32;
        const c = paint((px + py) / Math.SQRT2, (py - px) / Math.SQRT2);
        if (c) { r += c[0]; g += c[1]; b += c[2]; hits++; }
      }
    }
    const o = (y * size + x) * 4;
    if (hits) {
      pixels[o] = Math.round(r / hits);
      pixels[o + 1] = Math.round(g / hits);
      pixels[o + 2] = Math.round(b / hits);
      pixels[o + 3] = Math.round((255 * hits) / (samples * samples));
    }
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const sum = Buffer.alloc(4);
  sum.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, sum]);
}

const header = Buffer.alloc(13);
header.writeUInt32BE(size, 0);
header.writeUInt32BE(size, 4);
header[8] = 8;  // bits per channel
header[9] = 6;  // RGBA
// Every scan line starts with filter type 0 (none).
const raw = Buffer.alloc(size * (size * 4 + 1));
for (let y = 0; y < size; y++) pixels.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, png);
