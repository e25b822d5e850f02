"use strict";
// "Find devices" on the settings page, in a real browser against the real
// bridge on a boat network of its own (scripts/run-boat-net.sh): with nothing
// on the network it says what to check and leaves the form alone; a second
// search while one runs shows the bridge's refusal; the real Signal K server,
// announcing itself by multicast DNS, is found, and choosing it fills the
// form, tests it, and saves into a live position. By keyboard throughout, and
// audited with axe-core.
//
// scripts/test-browser.sh runs this file apart from the others: the boat
// network must be its own, and the search listens on UDP ports that other
// tests use.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");

const { Bridge, SignalK, waitFor, sleep, launch, openPage, shootAndAudit, figure } = require("./lib.js");

const NOT_SET_UP = "Not set up yet";
const LIVE = "Receiving GPS position";
const PASSED = "Everything works. Click \"Save and connect\" to use these settings.";
const LOOKING = "Looking for Signal K servers and NMEA devices on the boat network\u2026";
const NONE = "No devices found.";
const ADVICE = "Check that this computer is on the boat's network (the same Wi-Fi or cable as the gateway), " +
  "that the gateway's UDP output is on, and that the Signal K server is running.";
const BUSY = "A search for devices is already running. Try again in a moment.";
// The boat end of the test network (scripts/run-boat-net.sh).
const BOAT_ADDRESS = "10.77.0.1";

if (process.env.ZELVAR_BOAT_NET !== "1") {
  throw new Error("discover.test.js runs on a boat network: scripts/run-boat-net.sh node --test " + __filename);
}

let browser;
before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

const value = (page, sel) => page.locator(sel).inputValue();
const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.className);
const findText = (page) => page.locator("#findStatus").innerText();
const bannerIs = (page, title, timeout = 20000) =>
  page.waitForFunction((t) => document.getElementById("bannerTitle").textContent === t, title, { timeout });
const searchDone = (page) =>
  page.waitForFunction(() => !document.getElementById("findBtn").hasAttribute("aria-disabled"), null, { timeout: 15000 });

// The form as the user sees it.
const formState = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    source: document.querySelector('input[name="source"]:checked').value,
    protocol: document.querySelector('input[name="protocol"]:checked').value,
    host: $("host").value, port: $("port").value,
  };
});

// The buttons of the list of devices found: their texts.
const foundTexts = (page) => page.$$eval("#found button", (bs) => bs.map((b) => b.innerText.replace(/\s*\n\s*/g, " / ")));

function assertClean(page, findings) {
  assert.deepEqual(findings, [], "axe-core: serious or critical findings");
  assert.deepEqual(page.foreign, [], "requests to another host");
  assert.deepEqual(page.errors, [], "script errors");
  assert.deepEqual(page.csp, [], "refused by the page's Content-Security-Policy");
}

describe("finding devices on the boat network", () => {
  let bridge, sk;
  before(async () => { bridge = await Bridge.start(); });
  after(async () => {
    await bridge.stop();
    if (sk) await sk.stop();
  });

  it("with nothing on the network says what to check and leaves the form as it was", async () => {
    const page = await openPage(browser, bridge);
    const bodies = [];
    page.on("request", (r) => { if (r.url().endsWith("/api/discover")) bodies.push(r.postData()); });
    await bannerIs(page, NOT_SET_UP);
    await page.check("#protoUdp");
    await page.fill("#host", "192.168.1.77");
    await page.fill("#port", "4000");
    const typed = await formState(page);

    // By keyboard: the button keeps the focus and only looks disabled while
    // the search runs, with the progress line.
    await page.focus("#findBtn");
    await page.keyboard.press("Enter");
    await page.waitForFunction((t) => document.getElementById("findStatus").textContent === t, LOOKING);
    assert.equal(await page.getAttribute("#findBtn", "aria-disabled"), "true");
    assert.equal(await page.getAttribute("#findStatus", "aria-live"), "polite");
    await searchDone(page);
    assert.equal(await focused(page), "findBtn");
    assert.deepEqual(bodies, ["{}"]);
    assert.equal(await findText(page), NONE + "\n\n" + ADVICE);
    assert.equal(await page.isVisible("#found"), false);
    assert.deepEqual(await formState(page), typed);
    assert.equal(await page.isVisible("#steps"), false);
    assertClean(page, await shootAndAudit(page, "discover-nothing-found"));
    await page.context().close();
  });

  it("shows the bridge's refusal of a second search while one runs", async () => {
    const page = await openPage(browser, bridge);
    await bannerIs(page, NOT_SET_UP);
    const first = bridge.post("/api/discover", {});
    await sleep(300);
    const second = await bridge.post("/api/discover", {});
    assert.equal(second.status, 409, second.text);
    await page.click("#findBtn");
    await page.waitForFunction((t) => document.getElementById("findStatus").textContent === t, BUSY);
    assert.equal(await page.getAttribute("#findStatus .msg", "class"), "msg bad");
    assert.equal((await first).status, 200);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("finds the Signal K server, and choosing it tests it and saves it into a live position", async () => {
    sk = await SignalK.start({ mdns: true });
    const page = await openPage(browser, bridge);
    await bannerIs(page, NOT_SET_UP);
    await page.focus("#findBtn");
    const reply = page.waitForResponse((r) => r.url().endsWith("/api/discover"));
    const clicked = Date.now();
    await page.keyboard.press("Enter");
    await searchDone(page);
    const shown = Date.now() - clicked;
    const found = (await (await reply).json()).candidates;
    figure("Find devices: from the click to the list shown (ms)", shown);
    figure("Find devices: from the click to the first candidate found by the bridge (ms, lowest found_ms)",
           Math.min(...found.map((c) => c.found_ms)));
    figure("Find devices: candidates found", found.map((c) => c.kind + " " + c.host + ":" + c.port));
    const texts = await foundTexts(page);
    const where = "Signal K server \u00b7 " + BOAT_ADDRESS + ":" + sk.port;
    const at = texts.findIndex((t) => t.includes(" / " + where + " / "));
    assert.ok(at >= 0, "the Signal K server in the list: " + JSON.stringify(texts));
    assert.match(texts[at], /^[^/]+ \/ Signal K server · [^/]+ \/ Signal K server \S+ \d+\.\d+\.\d+$/);
    assert.match(await findText(page), /^Found \d+ devices?\. Choose/);
    assertClean(page, await shootAndAudit(page, "discover-found"));

    // Tab reaches the list; Enter on the server fills the form and tests it.
    await page.focus("#findBtn");
    for (let i = 0; i <= at; i++) await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.closest("#found") !== null), true);
    await page.keyboard.press("Enter");
    assert.deepEqual(await formState(page), { source: "signalk", protocol: "tcp", host: BOAT_ADDRESS, port: String(sk.port) });
    assert.equal(await page.isVisible("#tokenRow"), true);
    await page.waitForFunction((t) => document.getElementById("msg").textContent === t, PASSED, { timeout: 30000 });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-current")), "true",
      "the focus stays on the chosen device");

    // Saved as tested (no question), and the position becomes live.
    await page.click("#saveBtn");
    assert.equal(await page.evaluate(() => document.getElementById("ask").open), false);
    const saved = await waitFor(async () => {
      const c = (await bridge.get("/api/config")).json;
      return c.saved && c;
    }, "the settings to be saved");
    assert.deepEqual(saved.config, { protocol: "signalk", host: BOAT_ADDRESS, port: sk.port });
    await bannerIs(page, LIVE, 30000);
    assertClean(page, []);
    await page.context().close();
  });
});
