"use strict";
// Screenshots of the settings page in every state a boater meets, at 1400,
// 1000 and 500 px, by day and by night (the system's dark scheme emulated),
// each audited with axe-core. Not a test: scripts/screenshots.sh runs it
// against the real bridge, the NMEA test device and chromium, and writes
// build/screenshots/<state>-<day|night>-<width>.png and report.txt. It
// ends with status 1 when axe-core finds a serious or critical violation.
//
// A state the page cannot show yet is reported as "state not available
// yet" instead of being shot.

const fs = require("node:fs");
const path = require("node:path");

const { spawn } = require("node:child_process");

const { ROOT, WIDTHS, Bridge, Device, SignalK, waitFor, sleep, launch, openPage, audit } = require("./lib.js");

const OUT = process.env.ZELVAR_SCREENSHOTS || path.join(ROOT, "build", "screenshots");
const SCHEMES = [["day", "light"], ["night", "dark"]];
const READER_ORIGIN = "https://zelvar.example";

const report = [];  // lines of report.txt
const serious = [];
const unavailable = [];
const note = (line) => { report.push(line); console.log(line); };

const bodyHas = (page, text) => page.evaluate((t) => document.body.innerText.includes(t), text);
const bannerIs = (page, title, timeout = 20000) =>
  page.waitForFunction((t) => document.getElementById("bannerTitle").textContent === t, title, { timeout });

async function shoot(page, state, scheme) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 900 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const name = state + "-" + scheme + "-" + width;
    await page.screenshot({ path: path.join(OUT, name + ".png"), fullPage: true });
    const found = await audit(page);
    for (const f of found) serious.push(name + ": " + f);
    note(name + ".png" + (found.length ? "  axe: " + found.join("; ") : "  axe: clean"));
  }
  if (page.errors.length) note(state + "-" + scheme + ": script errors: " + page.errors.join("; "));
  if (page.csp.length) note(state + "-" + scheme + ": refused by the policy: " + page.csp.join("; "));
}

function notAvailable(state, why) {
  unavailable.push(state);
  note(state + ": state not available yet (" + why + ")");
}

// Opens a day and a night page, brings each into the state with `ready`
// (which returns true, or false when the page cannot show the state), and
// shoots both.
async function both(browser, bridge, state, ready, opts = {}) {
  const pages = [];
  for (const [scheme, colorScheme] of SCHEMES) {
    const page = await openPage(browser, bridge, { ...opts, context: { colorScheme } });
    pages.push([scheme, page]);
  }
  let ok = true;
  for (const [, page] of pages) ok = (await ready(page)) && ok;
  if (ok) for (const [scheme, page] of pages) await shoot(page, state, scheme);
  for (const [, page] of pages) await page.context().close();
  return ok;
}

// The page's /api/status requests go to the bridge while `phase.reply` is
// null, and get that reply, captured earlier from the same bridge, while it
// is set: so that a passing state (holding lasts 10 s) stays still for the
// camera.
function frozenStatus(phase) {
  return (page) => page.route("**/api/status", async (route) => {
    if (!phase.reply) return route.continue();
    return route.fulfill({ status: 200, contentType: "application/json; charset=utf-8", body: phase.reply });
  });
}

async function statusText(bridge) { return (await bridge.get("/api/status")).text; }

// "Find devices" pressed and its answer drawn; false when the bridge has no
// search (404).
async function findDevices(page) {
  await bannerIs(page, "Not set up yet");
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/discover"), { timeout: 15000 });
  await page.click("#findBtn");
  if ((await answer).status() === 404) return false;
  await page.waitForFunction(() => !document.getElementById("findBtn").hasAttribute("aria-disabled"));
  await page.mouse.move(0, 0);  // no hover on the button
  return true;
}

// The states of "Find devices", on the boat network of scripts/run-boat-net.sh
// (screenshots.sh runs this script on one when the machine allows it): first
// with nothing on it, then with the real Signal K server announcing itself and
// an NMEA device sending UDP to this computer.
async function finding(browser) {
  const states = ["find-nothing", "find-list"];
  if (process.env.ZELVAR_BOAT_NET !== "1") {
    for (const st of states) notAvailable(st, "no boat network on this machine");
    return;
  }
  const bridge = await Bridge.start();
  let sk = null, udp = null;
  try {
    const nothing = await both(browser, bridge, "find-nothing", async (p) =>
      (await findDevices(p)) && bodyHas(p, "No devices found."));
    if (!nothing) {
      for (const st of states) notAvailable(st, "the bridge has no /api/discover");
      return;
    }
    sk = await SignalK.start({ mdns: true });
    udp = spawn(path.join(ROOT, "tools", "nmea-device"), ["udp", "--port", "10110"], { stdio: "ignore" });
    await sleep(1000);
    const list = await both(browser, bridge, "find-list", async (p) =>
      (await findDevices(p)) && (await p.locator("#found button").count()) >= 2);
    if (!list) notAvailable("find-list", "fewer than two devices found");
  } finally {
    if (udp) { udp.kill(); }
    if (sk) await sk.stop();
    await bridge.stop();
  }
}

async function main() {
  fs.rmSync(OUT, { recursive: true, force: true });
  fs.mkdirSync(OUT, { recursive: true });
  const browser = await launch();
  try {
    // ---- finding devices ----
    await finding(browser);

    // ---- nothing saved ----
    let bridge = await Bridge.start();
    await both(browser, bridge, "not-set-up", async (p) => { await bannerIs(p, "Not set up yet"); return true; });
    await both(browser, bridge, "serial-no-port", async (p) => {
      await bannerIs(p, "Not set up yet");
      await p.check("#srcSerial");
      await p.waitForFunction(() => !document.getElementById("deviceHint").hidden, null, { timeout: 10000 });
      if (!(await bodyHas(p, "No serial port found. Plug in the GPS, then choose Refresh."))) {
        note("serial-no-port: shot with today's text (the Refresh control is not there yet)");
      }
      return true;
    }, { routes: (p) => p.route("**/api/ports", (r) => r.fulfill({ status: 200, contentType: "application/json",
      body: "{\"ports\":[]}" })) });
    await bridge.stop();

    // ---- a live NMEA device ----
    const device = await Device.start("--loop");
    bridge = await Bridge.start();
    await bridge.save("tcp", "127.0.0.1", device.port);
    await waitFor(async () => (await bridge.get("/api/status")).json.position.status === "live", "a live position", 30000);
    const liveSince = Date.now();
    await both(browser, bridge, "live", async (p) => {
      await bannerIs(p, "Receiving GPS position");
      await p.waitForFunction(() => document.getElementById("rate").textContent !== "-");
      return true;
    });
    await both(browser, bridge, "test-passed", async (p) => {
      await bannerIs(p, "Receiving GPS position");
      await p.click("#testBtn");
      await p.waitForFunction(() => document.getElementById("msg").textContent.startsWith("Everything works."), null,
        { timeout: 40000 });
      return true;
    });
    await both(browser, bridge, "test-failed", async (p) => {
      await bannerIs(p, "Receiving GPS position");
      await p.fill("#port", "1");  // nothing listens on port 1 of this computer
      await p.click("#testBtn");
      await p.waitForFunction(() => document.getElementById("msg").textContent === "The test did not pass. See the message above.",
        null, { timeout: 40000 });
      return true;
    });

    // Nobody has read /position yet: after 30 s live the page should say so.
    const hasReaders = JSON.parse(await statusText(bridge)).readers !== undefined;
    const wait = 32000 - (Date.now() - liveSince);
    if (wait > 0) await sleep(wait);
    const notReading = await both(browser, bridge, "zelvar-not-reading", async (p) => {
      await bannerIs(p, "Receiving GPS position");
      try {
        // The page counts its own 30 s of a live position without a read.
        await p.waitForFunction(() => document.body.innerText.includes("choose Allow"), null, { timeout: 40000 });
        return true;
      } catch (e) { return false; }
    });
    if (!notReading) notAvailable("zelvar-not-reading", hasReaders ? "the page shows no card" : "no \"readers\" in /api/status");

    // A second origin reads /position every second, as Zelvar does.
    let reading = true;
    const reader = (async () => {
      while (reading) {
        await new Promise((resolve) => {
          const req = require("node:http").request({ host: "127.0.0.1", port: bridge.port, path: "/position",
            headers: { Host: "127.0.0.1:" + bridge.port, Origin: READER_ORIGIN } }, (res) => { res.resume(); res.on("end", resolve); });
          req.on("error", resolve);
          req.end();
        });
        await sleep(1000);
      }
    })();
    await sleep(2500);
    const isReading = await both(browser, bridge, "zelvar-reading", async (p) => {
      await bannerIs(p, "Receiving GPS position");
      try {
        await p.waitForFunction(() => document.body.innerText.includes("Zelvar is reading the position"), null, { timeout: 5000 });
        return true;
      } catch (e) { return false; }
    });
    if (!isReading) notAvailable("zelvar-reading", hasReaders ? "the page shows no reader" : "no \"readers\" in /api/status");
    reading = false;
    await reader;

    // ---- a boat network of several devices: the table, the open history ----
    {
      const boat = await Device.start("--file", "bundg_zeus_9.log", "--rate", 35, "--loop");
      const b = await Bridge.start();
      await b.save("tcp", "127.0.0.1", boat.port);
      const shown = await both(browser, b, "diagnostics", async (p) => {
        await bannerIs(p, "Receiving GPS position");
        try {
          await p.waitForFunction(() => document.querySelectorAll("#devicesBody tr").length >= 2, null, { timeout: 15000 });
        } catch (e) { return false; }
        await p.click("#historySummary");
        await p.mouse.move(0, 0);
        await p.evaluate(() => window.scrollTo(0, 0));
        return true;
      });
      if (!shown) notAvailable("diagnostics", "no \"devices\" in /api/status");
      await b.stop();
      await boat.stop();
    }

    // ---- holding, then the position gone ----
    // The pages watch the live position first; then the device stops, and
    // the bridge's own replies while holding and after it are frozen for them.
    const phase = { reply: null };
    const pages = [];
    for (const [scheme, colorScheme] of SCHEMES) {
      const page = await openPage(browser, bridge, { context: { colorScheme }, routes: frozenStatus(phase) });
      await bannerIs(page, "Receiving GPS position");
      pages.push([scheme, page]);
    }
    await sleep(1500);
    await device.stop();
    const holding = await waitFor(async () => {
      const t = await statusText(bridge);
      return JSON.parse(t).position.status === "holding" && t;
    }, "the bridge to hold the last position", 15000, 50);
    phase.reply = holding;
    for (const [, page] of pages) await bannerIs(page, "Showing the last known position");
    for (const [scheme, page] of pages) await shoot(page, "holding", scheme);
    const gone = await waitFor(async () => {
      const t = await statusText(bridge);
      const s = JSON.parse(t).position.status;
      return s !== "holding" && s !== "live" && t;
    }, "the held position to end", 30000, 200);
    phase.reply = gone;
    await sleep(2500);
    let lastKnown = true;
    for (const [, page] of pages) lastKnown = (await bodyHas(page, "Last known position at")) && lastKnown;
    if (lastKnown) for (const [scheme, page] of pages) await shoot(page, "last-known-position", scheme);
    else notAvailable("last-known-position", "the card shows no \"Last known position at\"");
    for (const [, page] of pages) await page.context().close();
    await bridge.stop();
  } finally {
    await browser.close();
  }

  note("");
  note("not available yet: " + (unavailable.length ? unavailable.join(", ") : "none"));
  note("serious or critical axe-core violations: " + serious.length);
  for (const s of serious) note("  " + s);
  fs.writeFileSync(path.join(OUT, "report.txt"), report.join("\n") + "\n");
  return serious.length ? 1 : 0;
}

main().then((code) => process.exit(code), (e) => {
  console.error(e);
  process.exit(2);
});
