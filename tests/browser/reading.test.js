"use strict";
// The settings page on what the boater cannot see at a glance otherwise: the
// newest received lines with their times, how old a held or lost position
// is, and whether Zelvar reads the position. Real bridge, real NMEA device,
// and for the reading a page of a second loopback origin that reads
// "/position" as Zelvar would.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");

const { Bridge, Device, waitFor, launch, openPage, shootAndAudit } = require("./lib.js");

let browser;
before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

const text = (page, sel) => page.locator(sel).innerText();
const bannerIs = (page, title, timeout = 20000) =>
  page.waitForFunction((t) => document.getElementById("bannerTitle").textContent === t, title, { timeout });

function assertClean(page, findings) {
  assert.deepEqual(findings, [], "axe-core: serious or critical findings");
  assert.deepEqual(page.foreign, [], "requests to another host");
  assert.deepEqual(page.errors, [], "script errors");
  assert.deepEqual(page.csp, [], "refused by the page's Content-Security-Policy");
}

// Where the box's lines sit against its visible area.
function rawLayout(page) {
  return page.evaluate(() => {
    const box = document.getElementById("raw");
    const r = box.getBoundingClientRect();
    const top = r.top + box.clientTop, bottom = top + box.clientHeight;
    const lineHeight = parseFloat(getComputedStyle(box).lineHeight);
    const lines = [...box.querySelectorAll(".line")].map((l) => {
      const q = l.getBoundingClientRect();
      return { text: l.textContent, top: q.top, bottom: q.bottom, rows: Math.round(q.height / lineHeight) };
    });
    return { top, bottom, lines, scrollWidth: box.scrollWidth, clientWidth: box.clientWidth };
  });
}

describe("recent lines", () => {
  let bridge, device;
  before(async () => {
    device = await Device.start("--loop", "--rate", 25);
    bridge = await Bridge.start();
    await bridge.save("tcp", "127.0.0.1", device.port);
  });
  after(async () => {
    await bridge.stop();
    await device.stop();
  });

  it("shows the newest line whole, with its arrival time, and never wraps a line", async () => {
    await waitFor(async () => (await bridge.get("/api/status")).json.sentences_total >= 50, "50 lines");
    for (const width of [1400, 500]) {
      const page = await openPage(browser, bridge, { width });
      await bannerIs(page, "Receiving GPS position");
      await page.waitForFunction(() => document.querySelectorAll("#raw .line").length === 15);
      const s = (await bridge.get("/api/status")).json;
      assert.equal(s.recent_at.length, s.recent.length);
      for (const t of s.recent_at) assert.match(t, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      const L = await rawLayout(page);
      const last = L.lines[L.lines.length - 1];
      assert.ok(last.top >= L.top - 0.5 && last.bottom <= L.bottom + 0.5,
        width + " px: the newest line is in view and whole: " + JSON.stringify({ last, top: L.top, bottom: L.bottom }));
      for (const l of L.lines) {
        assert.equal(l.rows, 1, width + " px: a line wrapped: " + l.text);
        assert.ok(l.bottom <= L.bottom + 0.5 && l.top >= L.top - 0.5, "every line is whole: " + l.text);
        assert.match(l.text, /^\d\d:\d\d:\d\d  \S/);
      }
      if (width === 500) assert.ok(L.scrollWidth > L.clientWidth, "a long line scrolls the box sideways");
      await page.context().close();
    }
  });
});

describe("the age of a held and of a lost position", () => {
  let bridge, device;
  before(async () => {
    // 4 s of the built-in boat on one connection, then the device is gone.
    device = await Device.start("--rate", 3, "--loop", "--close-after", 12, "--connections", 1);
    bridge = await Bridge.start();
  });
  after(async () => {
    await bridge.stop();
    await device.stop();
  });

  it("dims the held values under \"Last fix\", then keeps the last known position", async () => {
    const page = await openPage(browser, bridge);
    await bannerIs(page, "Not set up yet");
    await bridge.save("tcp", "127.0.0.1", device.port);
    await bannerIs(page, "Receiving GPS position");
    const livePos = await text(page, "#position");
    assert.match(livePos, /^-?\d+\.\d{5}, -?\d+\.\d{5}$/);
    assert.equal(await page.isVisible("#fixAge"), false);
    const black = await page.$eval("#position", (e) => getComputedStyle(e).color);

    await bannerIs(page, "Showing the last known position");
    await page.waitForFunction(() => /^Last fix \d\d:\d\d:\d\d \(\d+ s ago\)$/.test(document.getElementById("fixAge").textContent));
    const dim = await page.evaluate(() => ["position", "speed", "satellites"].map((id) => getComputedStyle(document.getElementById(id)).color));
    assert.deepEqual(dim, ["rgb(103, 106, 124)", "rgb(103, 106, 124)", "rgb(103, 106, 124)"], "dimmed values");
    assert.notEqual(black, dim[0]);
    assert.notEqual(await text(page, "#position"), "-");
    const fixAt = (await text(page, "#fixAge")).slice("Last fix ".length, "Last fix ".length + 8);
    assertClean(page, await shootAndAudit(page, "holding"));

    await bannerIs(page, "Not connected", 30000);
    await page.waitForFunction(() => document.getElementById("fixAge").textContent.startsWith("Last known position at "));
    assert.equal(await text(page, "#fixAge"), "Last known position at " + fixAt);
    assert.match(await text(page, "#position"), /^-?\d+\.\d{5}, -?\d+\.\d{5}$/);
    assert.equal(await page.$eval("#position", (e) => getComputedStyle(e).color), "rgb(103, 106, 124)");
    assertClean(page, await shootAndAudit(page, "last-known-position"));

    // New settings: the old position is not theirs.
    await bridge.save("tcp", "127.0.0.1", device.port + 1 === 65536 ? 1 : device.port + 1);
    await page.waitForFunction(() => document.getElementById("position").textContent === "-");
    assert.equal(await page.isVisible("#fixAge"), false);
    await page.context().close();
  });
});

// A page of another loopback origin that reads "/position" every second.
function readerSite(bridgePort) {
  const html = "<!doctype html><title>reader</title><script>setInterval(() => fetch('http://127.0.0.1:" + bridgePort +
    "/position').catch(() => {}), 1000);</script>";
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(html);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

describe("is Zelvar reading", () => {
  let bridge, device;
  before(async () => {
    device = await Device.start("--loop");
    bridge = await Bridge.start();
    await bridge.save("tcp", "127.0.0.1", device.port);
  });
  after(async () => {
    await bridge.stop();
    await device.stop();
  });

  it("names the origin that reads, and the console says so", async () => {
    const site = await readerSite(bridge.port);
    const origin = "http://127.0.0.1:" + site.address().port;
    const ctx = await browser.newContext();
    const reader = await ctx.newPage();
    await reader.goto(origin + "/");
    const page = await openPage(browser, bridge);
    await bannerIs(page, "Receiving GPS position");
    await page.waitForFunction((o) => {
      const t = document.getElementById("readingLine");
      return !t.hidden && new RegExp("^Zelvar is reading the position \\(from " + o.replace(/[.]/g, "\\.") + ", last read [0-2] s ago\\)$").test(t.textContent);
    }, origin, { timeout: 15000 });
    assert.equal(await page.isVisible("#readingCard"), false);
    assertClean(page, await shootAndAudit(page, "zelvar-reading"));
    await waitFor(() => bridge.output.includes("] Zelvar is reading the position (from " + origin + ").\n"), "the console line", 10000);

    // The reader goes: after 30 s without a read the console says so.
    await ctx.close();
    site.close();
    await waitFor(() => bridge.output.includes("] Zelvar has stopped reading the position (no read for 30 seconds).\n"),
      "the console's stop line", 45000, 500);
    await page.waitForFunction(() => document.getElementById("readingLine").hidden, null, { timeout: 5000 });
    await page.context().close();
  });

  it("tells what to do when nothing reads while the position is live", async () => {
    const page = await openPage(browser, bridge);
    await bannerIs(page, "Receiving GPS position");
    // Not before 30 s of a live position without a read.
    assert.equal(await page.isVisible("#readingCard"), false);
    await page.waitForFunction(() => !document.getElementById("readingCard").hidden, null, { timeout: 45000 });
    assert.equal(await text(page, "#readingTitle"), "Zelvar is not reading the position");
    const body = await text(page, "#readingCard");
    assert.ok(body.includes("Paste http://127.0.0.1:" + bridge.port + "/position into Zelvar as the URL for live boat location."), body);
    assert.ok(body.includes("If your browser asks whether the page may access other apps and devices on this computer or network, choose Allow."), body);
    assert.equal(await page.isVisible("#readingLine"), false);
    assertClean(page, await shootAndAudit(page, "zelvar-not-reading"));
    await page.context().close();
  });
});
