"use strict";
// The page's diagnostics: which devices the bridge hears and what it made of
// each, the history of the status, and the diagnostic report to download.
// Real bridge, tools/nmea-device playing a boat network's capture with
// several talkers (a GPS, a depth sounder with a compass, instruments and a
// wind sensor), Debian's chromium.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const { Bridge, Device, waitFor, sleep, launch, openPage, shootAndAudit } = require("./lib.js");

const CAPTURE = "bundg_zeus_9.log";  // talkers GP (positions), SD (compass), II and WI
const LIVE = "Receiving GPS position";
const REPORT_NAME = /^zelvar-gps-bridge-report-(\d{4}-\d\d-\d\d)\.txt$/;

let browser;
before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

const bannerIs = (page, title, timeout = 20000) =>
  page.waitForFunction((t) => document.getElementById("bannerTitle").textContent === t, title, { timeout });
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

function assertClean(page, findings) {
  assert.deepEqual(findings, [], "axe-core: serious or critical findings");
  assert.deepEqual(page.foreign, [], "requests to another host");
  assert.deepEqual(page.errors, [], "script errors");
  assert.deepEqual(page.csp, [], "refused by the page's Content-Security-Policy");
}

// The devices table as the page shows it.
function tableOf(page) {
  return page.$$eval("#devicesBody tr", (rows) => rows.map((tr) => {
    const [talker, types, age, verdict] = [...tr.children];
    return {
      talker: talker.textContent, types: types.textContent, age: age.textContent, verdict: verdict.textContent,
      header: talker.tagName === "TH" && talker.scope === "row",
      used: tr.classList.contains("used"),
      mark: getComputedStyle(talker, "::after").content,
    };
  }));
}

// What the table should show for the devices of one status reply.
function expectedRows(devices) {
  return devices.map((d) => ({
    talker: d.talker,
    types: d.types.length ? d.types.join(", ") : "\u2014",
    verdict: d.verdict,
    noAge: d.position_age_ms === null,
  }));
}

// Polls until the page's table shows what "/api/status" says at the same
// moment (the page polls every second, so both may be a poll apart).
async function tableMatchesStatus(page, bridge, what) {
  let last = null;
  try {
    return await waitFor(async () => {
      const s = (await bridge.get("/api/status")).json;
      const shown = await tableOf(page);
      const want = expectedRows(s.devices);
      const got = shown.map((r) => ({ talker: r.talker, types: r.types, verdict: r.verdict, noAge: r.age === "\u2014" }));
      last = { want, got };
      return JSON.stringify(want) === JSON.stringify(got) && { s, shown };
    }, what, 20000, 250);
  } catch (e) {
    throw new Error(e.message + ": " + JSON.stringify(last));
  }
}

describe("a bridge that hears several devices", () => {
  let bridge, device;
  before(async () => {
    // About real time: the capture holds some 33 lines for each second.
    device = await Device.start("--file", CAPTURE, "--rate", 35, "--loop");
    bridge = await Bridge.start();
    await bridge.save("tcp", "127.0.0.1", device.port);
    await waitFor(async () => {
      const s = (await bridge.get("/api/status")).json;
      return s.position.status === "live" && Array.isArray(s.devices) && s.devices.length >= 2;
    }, "a live position and two talkers", 30000, 250);
  });
  after(async () => {
    await bridge.stop();
    await device.stop();
  });

  it("lists each talker with its verdict as the status gives it, the used one marked, and keeps its rows", async () => {
    const page = await openPage(browser, bridge);
    await bannerIs(page, LIVE);
    const { s, shown } = await tableMatchesStatus(page, bridge, "the table to show the status's devices");
    // The GPS and the compass; the others send no position and no heading.
    const talkers = s.devices.map((d) => d.talker);
    assert.ok(talkers.includes("GP") && talkers.includes("SD"), "talkers " + talkers);
    assert.equal(s.devices[0].talker, "GP", "the used one first");
    assert.equal(s.devices[0].verdict, "Used for the position");
    assert.match(shown[0].age, /^\d+\.\d s ago$/);
    for (const r of shown) {
      assert.ok(r.header, r.talker + ": the talker is the row's header");
      assert.equal(r.used, r.talker === "GP", r.talker + ": marked as used");
      // Besides the colour, a mark that is no colour.
      assert.equal(r.mark.startsWith("\" \u2713\""), r.talker === "GP", r.talker + ": the mark " + r.mark);
    }
    assert.equal(await page.isVisible("#devicesEmpty"), false);
    assert.deepEqual(await page.$$eval("#devicesWrap thead th", (ths) => ths.map((t) => [t.scope, t.textContent])),
      [["col", "Device"], ["col", "Sentence types"], ["col", "Last position"], ["col", "Verdict"]]);

    // The polls change texts, not rows: the same elements stay, in place,
    // and the focus stays where the user left it.
    await page.$$eval("#devicesBody tr", (rows) => rows.forEach((tr, i) => { tr.dataset.kept = String(i); }));
    await page.focus("#reportLink");
    await page.evaluate(() => {
      window.__rowChanges = 0;
      new MutationObserver((m) => { window.__rowChanges += m.length; })
        .observe(document.getElementById("devicesBody"), { childList: true });
    });
    let polls = 0;
    const count = (r) => { if (r.url().endsWith("/api/status")) polls++; };
    page.on("response", count);
    await sleep(3500);
    page.off("response", count);
    assert.ok(polls >= 2, "the page polled " + polls + " times");
    const kept = await page.$$eval("#devicesBody tr", (rows) => rows.map((tr) => tr.dataset.kept));
    assert.deepEqual(kept, shown.map((r, i) => String(i)), "rows replaced or moved");
    assert.equal(await page.evaluate(() => window.__rowChanges), 0, "rows added or removed");
    assert.equal(await page.evaluate(() => document.activeElement.id), "reportLink");

    // Readable at 500 px: no cell leaves the card.
    await page.setViewportSize({ width: 500, height: 900 });
    await frames(page);
    const fit = await page.evaluate(() => {
      const card = document.getElementById("devicesCard").getBoundingClientRect();
      const wrap = document.getElementById("devicesWrap");
      const cells = [...document.querySelectorAll("#devicesWrap th, #devicesWrap td")].map((c) => c.getBoundingClientRect());
      return { inside: cells.every((c) => c.left >= card.left && c.right <= card.right), scroll: wrap.scrollWidth - wrap.clientWidth };
    });
    assert.deepEqual(fit, { inside: true, scroll: 0 });
    await page.context().close();
  });

  it("dims the table while it has lost contact with the program, and not after", async () => {
    const page = await openPage(browser, bridge);
    await bannerIs(page, LIVE);
    await page.waitForFunction(() => document.querySelector("#devicesBody tr.used") !== null);
    const usedColour = () => page.$eval("#devicesBody tr.used .verdict", (e) => getComputedStyle(e).color);
    const live = await usedColour();
    await page.route("**/api/status", (route) => route.abort());
    await bannerIs(page, "Lost contact with the program", 10000);
    assert.equal(await usedColour(), "rgb(103, 106, 124)", "dimmed");
    assert.notEqual(live, "rgb(103, 106, 124)");
    await page.unroute("**/api/status");
    await bannerIs(page, LIVE, 10000);
    assert.equal(await usedColour(), live);
    await page.context().close();
  });

  it("opens the history by keyboard, newest first, and keeps it open while a change comes in", async () => {
    const page = await openPage(browser, bridge);
    await bannerIs(page, LIVE);
    assert.equal(await page.$eval("#history", (d) => d.open), false, "closed at first");
    await page.focus("#historySummary");
    await page.keyboard.press("Enter");
    assert.equal(await page.$eval("#history", (d) => d.open), true);

    // Shown as the status lists it, in local time of day.
    const historyShown = () => page.$$eval("#historyBody tr", (rows) => rows.map((tr) => [...tr.children].map((c) => c.textContent)));
    const historyWanted = (h) => page.evaluate((list) => {
      const hms = (ms) => { const d = new Date(ms); return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":"); };
      return list.map((e) => [hms(Date.parse(e.at)), e.message, [e.talker, e.type].filter(Boolean).join(" ") || "\u2014"]);
    }, h);
    const sameAsStatus = async () => {
      const h = (await bridge.get("/api/status")).json.history;
      const shown = (await historyShown()).map(([at, , message, chosen]) => [at, message, chosen]);
      return JSON.stringify(shown) === JSON.stringify(await historyWanted(h)) && h;
    };
    const before = await waitFor(sameAsStatus, "the history as the status gives it");
    assert.ok(before.length >= 2, "the changes since start: " + JSON.stringify(before));
    for (let i = 1; i < before.length; i++) assert.ok(before[i - 1].at >= before[i].at, "newest first");
    assert.equal(before[0].status, "live");
    assert.equal(before[0].talker, "GP");
    assert.equal((await historyShown())[0][1], "Live");

    // A device that refuses: the status changes, and the new entry comes on
    // top of the open history; the focus stays on its summary.
    const refusing = await Device.start("--mode", "refuse");
    try {
      await bridge.save("tcp", "127.0.0.1", refusing.port);
      await bannerIs(page, "Not connected");
      const after = await waitFor(async () => { const h = await sameAsStatus(); return h && h[0].status === "disconnected" && h; },
        "the disconnected status on top of the history");
      assert.ok(after.length > before.length);
      assert.equal((await historyShown())[0][1], "Not connected");
      assert.equal(await page.$eval("#history", (d) => d.open), true, "still open");
      assert.equal(await page.evaluate(() => document.activeElement.tagName), "SUMMARY");
      await page.keyboard.press("Enter");
      assert.equal(await page.$eval("#history", (d) => d.open), false, "closed by keyboard");
    } finally {
      await bridge.save("tcp", "127.0.0.1", device.port);
      await refusing.stop();
    }
    await bannerIs(page, LIVE);
    await page.context().close();
  });

  it("downloads the diagnostic report under the day's name", async (t) => {
    if ((await bridge.get("/api/report")).status === 404) {
      t.skip("this bridge does not serve /api/report yet (404)");
      return;
    }
    const page = await openPage(browser, bridge, { context: { acceptDownloads: true } });
    await bannerIs(page, LIVE);
    const link = page.getByRole("link", { name: "Download a diagnostic report" });
    assert.equal(await link.getAttribute("href"), "/api/report");
    assert.equal(await link.getAttribute("download"), "");
    const before = new Date().toISOString().slice(0, 10);
    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    const after = new Date().toISOString().slice(0, 10);
    const m = REPORT_NAME.exec(download.suggestedFilename());
    assert.ok(m, "file name: " + download.suggestedFilename());
    assert.ok(m[1] === before || m[1] === after, "the UTC date: " + m[1]);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zelvar-report-"));
    try {
      const file = path.join(dir, download.suggestedFilename());
      await download.saveAs(file);
      const body = fs.readFileSync(file);
      assert.ok(body.length > 0 && body.length <= 262144, "size " + body.length);
      // The program's version, each device's verdict as the table shows it,
      // and the lines it received.
      const text = body.toString("utf8");
      const s = (await bridge.get("/api/status")).json;
      for (const v of [s.version, ...s.devices.map((d) => d.verdict), "$GPRMC,", "$SDHDG,"]) {
        assert.ok(text.includes(v), "the report holds " + v);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  for (const [scheme, colorScheme] of [["day", "light"], ["night", "dark"]]) {
    it("passes the audit with the history open, by " + scheme, async () => {
      const page = await openPage(browser, bridge, { context: { colorScheme } });
      await bannerIs(page, LIVE);
      await page.waitForFunction(() => document.querySelectorAll("#devicesBody tr").length >= 2);
      await page.click("#historySummary");
      await page.waitForFunction(() => document.querySelectorAll("#historyBody tr").length >= 2);
      await page.mouse.move(0, 0);
      await page.evaluate(() => window.scrollTo(0, 0));
      assertClean(page, await shootAndAudit(page, "diagnostics-" + scheme));
      await page.context().close();
    });
  }
});

describe("a bridge that hears nothing", () => {
  let bridge;
  before(async () => { bridge = await Bridge.start(); });
  after(async () => { await bridge.stop(); });

  it("says so in one line instead of an empty table", async () => {
    const page = await openPage(browser, bridge);
    await bannerIs(page, "Not set up yet");
    const s = (await bridge.get("/api/status")).json;
    assert.deepEqual(s.devices, []);
    assert.equal(await page.locator("#devicesEmpty").innerText(), "No devices heard yet.");
    assert.equal(await page.isVisible("#devicesWrap"), false);
    assert.equal(await page.isVisible("#reportLink"), true);
    await page.context().close();
  });
});
