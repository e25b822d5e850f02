"use strict";
// The settings page's backup GPS in a real browser against the real bridge:
// a TCP test device as the main input and a GPS on a pty (tools/nmea-device
// serial) as the backup. The port list of the page is the bridge's
// "/api/ports" reply with the pty added, so that it can be chosen.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");

const { Bridge, Device, SerialDevice, waitFor, launch, openPage, shootAndAudit, figure } = require("./lib.js");

const PASSED = "Everything works. Click \"Save and connect\" to use these settings.";
const SAVED = "Saved. Connecting...";
const SAME_INPUT = "The backup GPS is the same input as the main one. Choose another device for the backup.";

let browser;
before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

const text = (page, sel) => page.locator(sel).innerText();
const textIs = (page, id, t, timeout = 40000) =>
  page.waitForFunction(([i, v]) => document.getElementById(i).textContent === v, [id, t], { timeout });
const focused = (page) => page.evaluate(() => document.activeElement.id);

function assertClean(page, findings) {
  assert.deepEqual(findings, [], "axe-core: serious or critical findings");
  assert.deepEqual(page.foreign, [], "requests to another host");
  assert.deepEqual(page.errors, [], "script errors");
  assert.deepEqual(page.csp, [], "refused by the page's Content-Security-Policy");
}

// The bridge's port list with the pty GPS added.
async function withPty(page, device) {
  await page.route("**/api/ports", async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.ports.push({ device, description: "test GPS" });
    await route.fulfill({ response: res, body: JSON.stringify(body) });
  });
}

describe("a backup GPS on a serial port beside a main TCP device", () => {
  let bridge, main, backup;
  before(async () => {
    main = await Device.start("--loop");
    backup = await SerialDevice.start("--baud", 4800, "--loop");
    bridge = await Bridge.start();
    await bridge.save("tcp", "127.0.0.1", main.port);
    await waitFor(async () => (await bridge.get("/api/status")).json.position.status === "live", "a live main position", 30000);
  });
  after(async () => {
    await bridge.stop();
    await backup.stop();
    await main.stop();
  });

  it("is refused as a copy of the main input, tested, saved, takes over when the main device is lost, and is removed", async () => {
    const page = await openPage(browser, bridge);
    await withPty(page, backup.device);
    await textIs(page, "bannerTitle", "Receiving GPS position");
    // Nothing saved: "No backup", no live line of it, no indicator.
    assert.equal(await page.isChecked("#bNone"), true);
    assert.equal(await page.isVisible("#bTestBtn"), false);
    assert.equal(await page.isVisible("#backupLive"), false);
    assert.equal(await page.isVisible("#inUse"), false);

    // The main device again as the backup: the question first (untested),
    // then the bridge's refusal under the backup's form.
    await page.focus("#bNone");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.isChecked("#bNetwork"), true);
    assert.equal(await page.isVisible("#bProtocolRow"), true);
    await page.fill("#bHost", "127.0.0.1");
    await page.fill("#bPort", String(main.port));
    await page.focus("#bSaveBtn");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#ask[open]");
    assert.equal(await text(page, "#askTitle"), "The backup GPS has not been tested. Save anyway?");
    assert.equal(await focused(page), "askCancel");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(page), "askSave");
    await page.keyboard.press("Enter");
    await textIs(page, "bMsg", SAME_INPUT);
    assert.equal(await page.$eval("#bMsg", (e) => e.className), "msg bad");
    assert.equal(await focused(page), "bSaveBtn");
    assert.equal((await bridge.get("/api/config")).json.config.backup, undefined);

    // The pty GPS, chosen by keyboard, and its own connection test.
    await page.focus("#bNetwork");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.isChecked("#bSerial"), true);
    assert.equal(await page.isVisible("#bSerialRow"), true);
    assert.equal(await page.isVisible("#bHostRow"), false);
    assert.equal(await text(page, "#bMsg"), "");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "bDevice");
    await page.waitForFunction((d) => [...document.getElementById("bDevice").options].some((o) => o.value === d), backup.device);
    await page.selectOption("#bDevice", backup.device);
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "bBaud");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "bTestBtn");
    await page.keyboard.press("Enter");
    await textIs(page, "bMsg", PASSED);
    const steps = await page.$$eval("#bSteps li", (lis) => lis.map((li) => li.className + " | " + li.querySelector(".step-title").textContent));
    assert.deepEqual(steps, ["step ok | Open the serial port", "step ok | Receive NMEA data", "step ok | Find a GPS position"]);
    // The main form's own test result and message are left alone.
    assert.equal(await text(page, "#msg"), "");
    assert.equal(await page.isVisible("#steps"), false);
    assertClean(page, await shootAndAudit(page, "backup-tested"));

    // Saved: no question after a passed test; the settings hold the backup
    // after the main input's members, and its live line shows.
    await page.focus("#bSaveBtn");
    await page.keyboard.press("Enter");
    await textIs(page, "bMsg", SAVED);
    const saved = (await bridge.get("/api/config")).json.config;
    assert.deepEqual(Object.keys(saved).slice(-1), ["backup"]);
    assert.equal(saved.protocol, "tcp");
    assert.equal(saved.port, main.port);
    assert.equal(saved.backup.protocol, "serial");
    assert.equal(saved.backup.device, backup.device);
    assert.equal(saved.backup.baud, 0);
    await textIs(page, "backupLiveTitle", "Backup GPS (" + backup.device + "): Receiving GPS position");
    await page.waitForFunction(() => /^\d+\.\d sentences\/s · \d+ received/.test(document.getElementById("backupLiveCounts").textContent));
    assert.match(await text(page, "#backupLivePos"), /^-?\d+\.\d{5}, -?\d+\.\d{5}/);
    await textIs(page, "inUseTitle", "Position from: main input");
    assert.equal(await page.isVisible("#inUseSub"), false);

    // The main device goes away: the backup's position is used, and the page
    // says so in the indicator and in the banner.
    const lost = Date.now();
    await main.stop();
    await textIs(page, "inUseTitle", "Position from: backup GPS (" + backup.device + ")", 60000);
    figure("backup GPS: main device stopped to the page's indicator, s", Number(((Date.now() - lost) / 1000).toFixed(1)));
    const why = await text(page, "#inUseSub");
    assert.ok(why.startsWith("Using the backup GPS (" + backup.device + "). The main input: "), why);
    assert.equal(await text(page, "#bannerTitle"), "Using the backup GPS");
    const pos = (await bridge.get("/position")).json;
    assert.equal(pos.in_use, "backup");
    assert.equal(pos.valid, true);
    // The live data are the backup's fresh position, not the main input's
    // last known one.
    await page.waitForFunction(() => {
      const card = document.getElementById("liveCard");
      return !card.classList.contains("known") && !card.classList.contains("stale") &&
        /^-?\d+\.\d{5}, -?\d+\.\d{5}$/.test(document.getElementById("position").textContent) &&
        /^\d+\.\d$/.test(document.getElementById("rate").textContent.trim());
    }, null, { timeout: 10000 });
    await page.check("#themeNight");
    assertClean(page, await shootAndAudit(page, "backup-in-use-night"));
    await page.check("#themeDay");
    assertClean(page, await shootAndAudit(page, "backup-in-use-day"));
    await page.context().close();

    // A new page shows the saved backup; "No backup" and Save remove it.
    const again = await openPage(browser, bridge);
    await withPty(again, backup.device);
    await textIs(again, "inUseTitle", "Position from: backup GPS (" + backup.device + ")");
    assert.equal(await again.isChecked("#bSerial"), true);
    assert.equal(await again.inputValue("#bDevice"), backup.device);
    await again.check("#bNone");
    assert.equal(await again.isVisible("#bSerialRow"), false);
    await again.click("#bSaveBtn");
    await textIs(again, "bMsg", SAVED);
    assert.equal("backup" in (await bridge.get("/api/config")).json.config, false);
    await again.waitForSelector("#backupLive", { state: "hidden" });
    await again.waitForSelector("#inUse", { state: "hidden" });
    await textIs(again, "bannerTitle", "Not connected");
    assert.equal((await bridge.get("/api/status")).json.backup, null);
    assert.equal(again.errors.length, 0, again.errors.join("\n"));
    await again.reload();
    await textIs(again, "bannerTitle", "Not connected");
    assert.equal(await again.isChecked("#bNone"), true);
    await again.context().close();
  });
});

describe("a Signal K backup with a stored token", () => {
  let bridge;
  before(async () => { bridge = await Bridge.start(); });
  after(async () => { await bridge.stop(); });

  it("keeps the token on an empty field for the same server, and sends the Remove box inside the backup", async () => {
    const bodies = [];
    const page = await openPage(browser, bridge, {
      routes: async (p) => {
        await p.route("**/api/status", async (route) => {
          const res = await route.fetch();
          const s = await res.json();
          s.backup = { config: { protocol: "signalk", host: "10.0.0.9", port: 3000 }, has_token: true, configured: true,
            detail: "", position: { status: "disconnected", reason: "refused", valid: false, message: "The server refused the connection." },
            sentences_per_sec: 0, sentences_total: 0, bad_lines: 0, types: [], recent: [], recent_at: [], devices: [] };
          await route.fulfill({ response: res, body: JSON.stringify(s) });
        });
        // The save is answered here: the page's body is what is checked.
        await p.route("**/api/config", async (route) => {
          if (route.request().method() !== "POST") return route.continue();
          bodies.push(route.request().postDataJSON());
          await route.fulfill({ status: 400, contentType: "application/json",
            body: JSON.stringify({ error: "Backup GPS: Enter the Signal K server address." }) });
        });
      },
    });
    await textIs(page, "backupLiveTitle", "Backup GPS (10.0.0.9:3000): Not connected");
    assert.equal(await text(page, "#backupLiveSub"), "The server refused the connection.");
    assert.equal(await page.isChecked("#bSignalK"), true);
    assert.equal(await page.inputValue("#bHost"), "10.0.0.9");
    assert.equal(await page.inputValue("#bPort"), "3000");
    assert.equal(await page.getAttribute("#bToken", "placeholder"), "saved; leave empty to keep it");
    assert.equal(await page.isVisible("#bClearRow"), true);
    await page.focus("#bToken");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "bClearToken");
    await page.keyboard.press("Space");
    assert.equal(await page.isChecked("#bClearToken"), true);
    // The main form is not set up: its save sends both; the refusal shows
    // under the form whose Save was pressed.
    await page.fill("#host", "127.0.0.1");
    await page.fill("#port", "10110");
    await page.click("#bSaveBtn");
    await page.waitForSelector("#ask[open]");
    assert.equal(await text(page, "#askTitle"), "These settings have not been tested. Save anyway?");
    await page.click("#askSave");
    await textIs(page, "bMsg", "Backup GPS: Enter the Signal K server address.");
    assert.equal(await text(page, "#msg"), "");
    assert.deepEqual(bodies.at(-1).backup, { protocol: "signalk", host: "10.0.0.9", port: 3000, token: "", clear_token: true });
    // Another server keeps no token: the Remove box goes.
    await page.fill("#bHost", "10.0.0.10");
    await page.waitForSelector("#bClearRow", { state: "hidden" });
    assert.equal(await page.getAttribute("#bToken", "placeholder"), "only if the server requires it");
    assert.equal(await page.isChecked("#bClearToken"), false);
    assertClean(page, await shootAndAudit(page, "backup-signalk-token"));
    await page.context().close();
  });
});
