"use strict";
// The page's files in the browser's cache: a first load fetches the page,
// its fonts and its icon; a second load in the same browser asks the bridge
// for the page only (the fonts and the icon are fresh for a day), and a
// forced check of a file gets 304 without the body. The bytes and requests
// of both loads, as the browser counts them, go to the figures.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");

const { Bridge, sleep, waitFor, launch, figure } = require("./lib.js");

let browser;
before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

// Watches the network of a page through the browser's own protocol: every
// request with its status, whether the cache answered it, and the bytes
// that came over the connection (headers included).
async function watchNetwork(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const reqs = new Map();
  cdp.on("Network.requestWillBeSent", (e) => {
    reqs.set(e.requestId, { path: new URL(e.request.url).pathname, status: 0, wire: 0, cached: false, bytes: 0,
                            done: false });
  });
  cdp.on("Network.requestServedFromCache", (e) => { if (reqs.has(e.requestId)) reqs.get(e.requestId).cached = true; });
  cdp.on("Network.responseReceived", (e) => {
    const r = reqs.get(e.requestId);
    if (!r) return;
    r.status = e.response.status;
    if (e.response.fromDiskCache || e.response.fromPrefetchCache) r.cached = true;
  });
  // The status as it came over the connection: for a checked copy the
  // browser reports the kept 200 above and the bridge's 304 here.
  cdp.on("Network.responseReceivedExtraInfo", (e) => {
    if (reqs.has(e.requestId)) reqs.get(e.requestId).wire = e.statusCode;
  });
  cdp.on("Network.loadingFinished", (e) => {
    const r = reqs.get(e.requestId);
    if (r) Object.assign(r, { bytes: e.encodedDataLength, done: true });
  });
  return reqs;
}

// Opens the page, waits for its fonts and a moment for the icon, and
// returns what went over the network.
async function load(context, bridge) {
  const page = await context.newPage();
  const reqs = await watchNetwork(context, page);
  await page.goto(bridge.url);
  await page.evaluate(() => document.fonts.ready);
  await sleep(1500);
  return { page, reqs: [...reqs.values()] };
}

function summary(reqs) {
  const files = reqs.filter((r) => !r.path.startsWith("/api/"));
  const sent = files.filter((r) => !r.cached);
  return {
    files,
    sent,
    requests: sent.length,
    bytes: sent.reduce((n, r) => n + r.bytes, 0),
    all: reqs.filter((r) => !r.cached).length,
    allBytes: reqs.filter((r) => !r.cached).reduce((n, r) => n + r.bytes, 0),
  };
}

describe("the page's files in the browser cache", () => {
  let bridge;
  before(async () => { bridge = await Bridge.start(); });
  after(async () => { await bridge.stop(); });

  it("sends the fonts and the icon once, then only the page; a forced check gets 304", async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const first = await load(context, bridge);
    const a = summary(first.reqs);
    figure("first load: requests for the page and its files", a.requests);
    figure("first load: bytes over the network for the page and its files", a.bytes);
    figure("first load: requests including /api (1.5 s after the fonts)", a.all);
    figure("first load: bytes including /api (1.5 s after the fonts)", a.allBytes);
    const fonts = ["/fonts/inter-400.woff2", "/fonts/inter-500.woff2", "/fonts/inter-600.woff2",
                   "/fonts/roboto-mono-400.woff2"];
    for (const f of fonts) {
      const r = a.sent.find((x) => x.path === f);
      assert.ok(r, f + " not fetched on the first load");
      assert.equal(r.status, 200, f);
    }
    await first.page.close();

    const second = await load(context, bridge);
    const b = summary(second.reqs);
    figure("repeated load: requests for the page and its files", b.requests);
    figure("repeated load: bytes over the network for the page and its files", b.bytes);
    // The page itself is never kept; every other file comes from the cache
    // or, if the browser checks it, as a 304 without a body.
    for (const r of b.sent) {
      if (r.path === "/") continue;
      assert.equal(r.wire, 304, r.path + " sent again in full on the repeated load");
    }
    for (const f of fonts) assert.ok(b.files.some((r) => r.path === f), f + " not used on the repeated load");
    // Saved: at least the fonts' bytes (a checked file costs its headers at
    // most). Not half of the first load: the page alone is about as large
    // as its fonts.
    const fontBytes = a.sent.filter((r) => fonts.includes(r.path)).reduce((n, r) => n + r.bytes, 0);
    assert.ok(b.bytes <= a.bytes - fontBytes + 1500 * b.sent.length,
      "repeated load " + b.bytes + " bytes, first " + a.bytes + ", of which fonts " + fontBytes);

    // A forced check (what the browser does once the day is over): the
    // bridge answers 304 and the browser keeps its copy.
    const reqs = await watchNetwork(context, second.page);
    const got = await second.page.evaluate(async () => {
      const out = [];
      for (const p of ["/favicon.ico", "/fonts/inter-400.woff2"]) {
        const once = await fetch(p);  // in the cache after this, whatever the first load did
        const again = await fetch(p, { cache: "no-cache" });
        out.push({ p, size: (await again.arrayBuffer()).byteLength, same: (await once.arrayBuffer()).byteLength });
      }
      return out;
    });
    // The status from the connection comes in an event of its own, which may
    // follow the end of the load or, for a checked copy, not come at all:
    // then the bytes that came (fewer than either file has) show that the
    // bridge sent no body.
    const checked = (p) => [...reqs.values()].filter((r) => r.path === p && !r.cached && r.done);
    await waitFor(() => got.every((g) => checked(g.p).some((r) => r.wire !== 0)), "the status of the checks", 3000)
      .catch(() => {});
    for (const g of got) {
      assert.equal(g.size, g.same, g.p + ": the kept copy is the whole file");
      assert.ok(g.same > 1500, g.p + " is no longer larger than a reply without a body");
      const checks = checked(g.p);
      assert.ok(checks.some((r) => (r.wire === 304 || r.wire === 0) && r.bytes < 1500),
                g.p + ": " + JSON.stringify(checks));
    }
    await context.close();
  });
});
