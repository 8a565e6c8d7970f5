// Plays a phone that streams a file from a computer, in headless Chromium: its page opens a data
// channel, offers once candidate gathering is complete (as the phone's web application does), takes
// the computer's answer and reads the whole file in ranges, checking every chunk's offset; the
// bytes are hashed here as they come.
//
//   node watch_phone.mjs CHROMIUM NPM_FOLDER
//
// Writes {"offer": SDP} as one line, reads {"answer": SDP} as one line, and ends with one line:
// {"size": the stream record's size, "sha256": hex of the bytes read} or {"error": text}.

import { createHash } from "node:crypto";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";

const [chromiumPath, npm] = process.argv.slice(2);
const { chromium } = createRequire(`${npm}/package.json`)("playwright-core");

const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: [
    "--no-sandbox", "--disable-gpu",
    // Loopback candidates, as plain addresses: the computer's side gathers on loopback only.
    "--allow-loopback-in-peer-connection",
    "--disable-features=WebRtcHideLocalIpsWithMdns",
  ],
});
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
try {
  const page = await browser.newPage();
  // The page hands the bytes over range by range (base64); they are hashed here.
  const sum = createHash("sha256");
  await page.exposeFunction("feed", (b64) => { sum.update(Buffer.from(b64, "base64")); });
  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    const ch = pc.createDataChannel("file");
    ch.binaryType = "arraybuffer";
    window.zorv = { pc, ch, inbox: [], wake: null };
    ch.onmessage = (e) => {
      window.zorv.inbox.push(e.data);
      if (window.zorv.wake) window.zorv.wake();
    };
    await pc.setLocalDescription(await pc.createOffer());
    if (pc.iceGatheringState !== "complete") {
      await new Promise((done) => {
        pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && done();
      });
    }
    return pc.localDescription.sdp;
  });
  console.log(JSON.stringify({ offer }));
  const { value } = await lines.next();
  const { answer } = JSON.parse(value);
  const result = await page.evaluate(async (answer) => {
    const z = window.zorv;
    const next = async () => {
      const deadline = Date.now() + 30000;
      while (z.inbox.length === 0) {
        if (Date.now() > deadline) throw new Error("nothing came");
        await new Promise((r) => { z.wake = r; setTimeout(r, 200); });
      }
      return z.inbox.shift();
    };
    await z.pc.setRemoteDescription({ type: "answer", sdp: answer });
    const info = JSON.parse(await next());
    let from = 0;
    while (from < info.size) {
      const start = from;
      const chunks = [];
      z.ch.send(JSON.stringify({ from, n: 4 << 20 }));
      for (;;) {
        const m = await next();
        if (typeof m === "string") {
          const end = JSON.parse(m);
          if (end.error) throw new Error(end.error);
          if (end.end !== from || end.end <= start) throw new Error(`ended at ${end.end}, ${from} read`);
          const b64 = await new Promise((done) => {
            const r = new FileReader();
            r.onload = () => done(r.result.slice(r.result.indexOf(",") + 1));
            r.readAsDataURL(new Blob(chunks));
          });
          await window.feed(b64);
          break;
        }
        const head = new DataView(m, 0, 8).getBigUint64(0);
        if (Number(head) !== from) throw new Error(`a chunk at ${head} where ${from} was due`);
        chunks.push(new Uint8Array(m, 8));
        from += m.byteLength - 8;
      }
    }
    return { size: info.size };
  }, answer);
  console.log(JSON.stringify({ ...result, sha256: sum.digest("hex") }));
} catch (err) {
  console.log(JSON.stringify({ error: String(err) }));
} finally {
  await browser.close();
  process.exit(0);
}
