"use strict";
// The settings page in a real browser (Debian's chromium through
// playwright-core) against the real bridge, the NMEA test device and the real
// Signal K server. Screenshots of each state at 1400, 1000 and 500 px go to
// the artefacts folder, each with an axe-core audit.
//
// The connection test endpoint is used for real when the bridge serves it;
// a bridge without it (404) gets replies of the documented form instead, so
// that the page's drawing of them is still checked.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");

const http = require("node:http");

const { VERSION, Bridge, Device, SignalK, request, waitFor, sleep, launch, openPage, watchPolicy, shootAndAudit, figure } =
  require("./lib.js");

const NOT_SET_UP = "Not set up yet";
const LIVE = "Receiving GPS position";
const LOST = "Lost contact with the program";
const PASSED = "Everything works. Click \"Save and connect\" to use these settings.";
const NOT_PASSED = "The test did not pass. See the message above.";
const HTTPS_HINT = "https is not supported. Use the plain http address and port of your Signal K server (usually 3000).";
const SK_HINT = "The address you use to open the Signal K server in a browser. Only http is supported, not https.";

let browser;
before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

const text = (page, sel) => page.locator(sel).innerText();
const value = (page, sel) => page.locator(sel).inputValue();
const bannerIs = (page, title, timeout = 15000) =>
  page.waitForFunction((t) => document.getElementById("bannerTitle").textContent === t, title, { timeout });
const msgIs = (page, m, timeout = 30000) =>
  page.waitForFunction((t) => document.getElementById("msg").textContent === t, m, { timeout });

// A status reply of the bridge, changed by edit, for the page's formatting.
function editStatus(edit) {
  return async (page) => {
    await page.route("**/api/status", async (route) => {
      const res = await route.fetch();
      const s = await res.json();
      edit(s);
      await route.fulfill({ response: res, body: JSON.stringify(s) });
    });
  };
}

// Whether the bridge serves the connection test and check (they answer a
// form they cannot read with 400, a missing route answers 404).
async function servesProbe(bridge) {
  const t = await bridge.post("/api/test", { protocol: 1 });
  const c = await bridge.post("/api/check", { protocol: 1 });
  return t.status !== 404 && c.status !== 404;
}

function stepsOf(page) {
  return page.$$eval("#steps li", (lis) => lis.map((li) => ({
    cls: li.className,
    title: li.querySelector(".step-title").textContent,
    msg: li.querySelector(".step-msg") ? li.querySelector(".step-msg").textContent : "",
    icon: li.querySelector(".icon").textContent,
  })));
}

function assertClean(page, findings) {
  assert.deepEqual(findings, [], "axe-core: serious or critical findings");
  assert.deepEqual(page.foreign, [], "requests to another host");
  assert.deepEqual(page.errors, [], "script errors");
  assert.deepEqual(page.csp, [], "refused by the page's Content-Security-Policy");
}

describe("a bridge with nothing saved", () => {
  let bridge;
  before(async () => { bridge = await Bridge.start(); });
  after(async () => { await bridge.stop(); });

  it("shows the not-set-up state, leaves the form alone, loads its fonts and asks no other host", async () => {
    const page = await openPage(browser, bridge);
    await bannerIs(page, NOT_SET_UP);
    const firstDrawn = await page.evaluate(() => performance.getEntriesByName("zelvar-first-status")[0].startTime);
    figure("load to first drawn status, ms (nothing saved)", Math.round(firstDrawn));
    assert.equal(await text(page, "#bannerSub"), "Choose your GPS source below, test it, then save.");
    assert.equal(await text(page, "#version"), "v" + VERSION);
    assert.equal(await text(page, "#posUrl"), "http://127.0.0.1:" + bridge.port + "/position");
    assert.equal(await text(page, "#keepTitle"), "Keep Terminal open");
    assert.equal(await text(page, "#keepText"),
      "You can close this tab: the real work happens in the Terminal window. Keep the Terminal window open while you use Zelvar.");
    assert.equal(await text(page, "#raw"), "(nothing yet)");
    assert.equal(await text(page, "#position"), "-");
    // "configured" false: the first reply leaves the defaults.
    assert.equal(await page.isChecked("#srcNetwork"), true);
    assert.equal(await page.isChecked("#protoTcp"), true);
    assert.equal(await value(page, "#host"), "");
    assert.equal(await value(page, "#port"), "10110");
    assert.equal(await page.getAttribute("#host", "placeholder"), "192.168.1.50");
    assert.equal(await page.getAttribute("#host", "autocomplete"), "off");
    assert.equal(await page.getAttribute("#host", "spellcheck"), "false");
    // What the user types is never overwritten by later replies.
    await page.fill("#host", "10.1.2.3");
    await sleep(2500);
    assert.equal(await value(page, "#host"), "10.1.2.3");
    await page.fill("#host", "");

    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "") + " " + f.weight).sort();
    });
    assert.deepEqual(fonts, ["Inter 400", "Inter 500", "Inter 600", "Roboto Mono 400"]);
    // Every input has a label of its own.
    const unlabelled = await page.$$eval("input", (ins) => ins.filter((i) => i.labels.length === 0).map((i) => i.id));
    assert.deepEqual(unlabelled, []);
    assertClean(page, await shootAndAudit(page, "not-set-up"));
    await page.context().close();
  });

  it("remembers the fields of each source when switching between Network and Signal K", async () => {
    const page = await openPage(browser, bridge);
    await bannerIs(page, NOT_SET_UP);
    await page.fill("#host", "192.168.1.50");
    await page.fill("#port", "2000");
    await page.check("#srcSignalK");
    assert.equal(await value(page, "#host"), "");
    assert.equal(await value(page, "#port"), "3000");
    assert.equal(await text(page, "#hostLabel"), "Signal K server address");
    assert.equal(await page.isVisible("#protocolRow"), false);
    assert.equal(await page.isVisible("#tokenRow"), true);
    assert.equal(await page.getAttribute("#token", "type"), "password");
    assert.equal(await page.isVisible("#clearRow"), false);
    await page.fill("#host", "boat.local");
    await page.check("#srcNetwork");
    assert.equal(await value(page, "#host"), "192.168.1.50");
    assert.equal(await value(page, "#port"), "2000");
    assert.equal(await text(page, "#hostLabel"), "NMEA device IP address");
    await page.check("#srcSignalK");
    assert.equal(await value(page, "#host"), "boat.local");
    assert.equal(await value(page, "#port"), "3000");
    await page.context().close();
  });

  it("uses only the answer to the latest address check", async () => {
    // The first check answers late with "https" true; the later one at once
    // with false: the late answer must not win.
    let gate = null;  // while set, answers about keep.example wait for it
    const page = await openPage(browser, bridge, {
      routes: (p) => p.route("**/api/check", async (route) => {
        const body = JSON.parse(route.request().postData());
        if (body.host === "https://slow.example") await sleep(1500);
        if (body.host === "keep.example" && gate) await gate;
        await route.fulfill({ status: 200, contentType: "application/json",
          body: JSON.stringify({ https: body.host.startsWith("https:"), keeps_token: body.host === "keep.example" }) });
      }),
    });
    await bannerIs(page, NOT_SET_UP);
    await page.check("#srcSignalK");
    const slow = page.waitForResponse((r) => r.url().endsWith("/api/check") &&
      JSON.parse(r.request().postData()).host === "https://slow.example");
    await page.fill("#host", "https://slow.example");
    await page.fill("#host", "boat.local");
    await slow;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await text(page, "#hostHint"), SK_HINT);
    // An answer that the stored token would be kept shows the box and the
    // placeholder; changing the source resets both.
    await page.fill("#host", "keep.example");
    await page.waitForSelector("#clearRow", { state: "visible" });
    assert.equal(await page.getAttribute("#token", "placeholder"), "saved; leave empty to keep it");
    await page.check("#clearToken");
    let release;
    gate = new Promise((r) => { release = r; });
    await page.check("#srcNetwork");
    await page.check("#srcSignalK");
    // Until the new check answers, nothing is known about the token.
    assert.equal(await page.isVisible("#clearRow"), false);
    assert.equal(await page.isChecked("#clearToken"), false);
    assert.equal(await page.getAttribute("#token", "placeholder"), "only if the server requires it");
    gate = null;
    release();
    await page.waitForSelector("#clearRow", { state: "visible" });
    assert.equal(await page.isChecked("#clearToken"), false);
    await page.context().close();
  });

  it("warns about an https address once the check answers", async (t) => {
    if (!(await servesProbe(bridge))) {
      t.skip("this bridge does not serve /api/check yet (404)");
      return;
    }
    const page = await openPage(browser, bridge);
    await bannerIs(page, NOT_SET_UP);
    await page.check("#srcSignalK");
    assert.equal(await text(page, "#hostHint"), SK_HINT);
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/check") &&
      JSON.parse(r.request().postData()).host === "https://boat.local");
    await page.fill("#host", "https://boat.local");
    await answered;
    await page.waitForFunction((h) => document.getElementById("hostHint").textContent === h, HTTPS_HINT);
    const warn = await page.$eval("#hostHint", (e) => getComputedStyle(e).color);
    assert.equal(warn, "rgb(194, 18, 76)");  // the destructive text colour
    await page.fill("#host", "boat.local");
    await page.waitForFunction((h) => document.getElementById("hostHint").textContent === h, SK_HINT);
    await page.context().close();
  });

  it("draws the steps of a connection test that passes and of one that fails", async () => {
    const device = await Device.start("--loop");
    const refusing = await Device.start("--mode", "refuse");
    const real = await servesProbe(bridge);
    figure("connection test flow against", real ? "the real /api/test" : "replies of the documented form (no /api/test)");
    const canned = (ok) => ({
      ok,
      steps: ok
        ? [{ id: "reach", title: "Reach the NMEA device", status: "ok", msg: "Connected to 127.0.0.1:" + device.port + "." },
           { id: "data", title: "Receive NMEA data", status: "ok", msg: "12 NMEA sentences in 4 seconds (GGA, HDG, RMC)." },
           { id: "gps", title: "Find a GPS position", status: "ok", msg: "Position 44.05830, -121.31530, 8 satellites (from GPRMC)." }]
        : [{ id: "reach", title: "Reach the NMEA device", status: "fail", msg: "The device refused the connection. Check the address and the port." },
           { id: "data", title: "Receive NMEA data", status: "skipped", msg: "" },
           { id: "gps", title: "Find a GPS position", status: "skipped", msg: "" }],
    });
    // Each test request waits at the gate, so that the page's placeholder
    // steps can be seen before the answer arrives.
    let gate = null;
    const page = await openPage(browser, bridge, {
      routes: (p) => p.route("**/api/test", async (route) => {
        await gate;
        if (real) return route.continue();
        const body = JSON.parse(route.request().postData());
        await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(canned(body.port === device.port)) });
      }),
    });
    await bannerIs(page, NOT_SET_UP);
    for (const [port, ok, state] of [[device.port, true, "test-passed"], [refusing.port, false, "test-failed"]]) {
      await page.fill("#host", "127.0.0.1");
      await page.fill("#port", String(port));
      const reply = page.waitForResponse((r) => r.url().endsWith("/api/test"), { timeout: 30000 });
      let release;
      gate = new Promise((r) => { release = r; });
      await page.click("#testBtn");
      // While it runs: placeholder steps and every control disabled (the
      // pressed button only aria-disabled, so that it keeps the focus).
      const running = await stepsOf(page);
      assert.deepEqual(running.map((s) => [s.title, s.icon]),
        [["Reach the NMEA device", "\u2026"], ["Receive NMEA data", "\u2013"], ["Find a GPS position", "\u2013"]]);
      assert.equal(running[0].msg, "Testing, this can take up to 10 seconds...");
      const enabled = await page.$$eval("#form input, #form button", (els) =>
        els.filter((e) => !e.disabled && e.getAttribute("aria-disabled") !== "true").map((e) => e.id));
      assert.deepEqual(enabled, []);
      release();
      const got = await (await reply).json();
      await msgIs(page, ok ? PASSED : NOT_PASSED);
      assert.equal(got.ok, ok);
      const drawn = await stepsOf(page);
      assert.deepEqual(drawn.map((s) => [s.title, s.msg]), got.steps.map((s) => [s.title, s.msg]));
      assert.deepEqual(drawn.map((s) => s.icon),
        got.steps.map((s) => ({ ok: "\u2713", fail: "\u2717", skipped: "\u2013" })[s.status]));
      if (!ok) {
        assert.equal(got.steps[0].status, "fail");
        assert.equal(await page.$eval("#steps li.fail", (e) => getComputedStyle(e).borderTopColor), "rgb(230, 24, 91)");
      }
      assert.equal(await page.isDisabled("#saveBtn"), false);
      assertClean(page, await shootAndAudit(page, state));
    }
    // Any change to the form hides the steps and the message.
    await page.fill("#port", "10110");
    assert.equal(await page.isVisible("#steps"), false);
    assert.equal(await text(page, "#msg"), "");
    await page.context().close();
    await device.stop();
    await refusing.stop();
  });

  it("shows every failure of a test or save request as a message of its own", async () => {
    let mode = "";
    const page = await openPage(browser, bridge, {
      routes: (p) => p.route("**/api/test", async (route) => {
        if (mode === "busy") {
          await route.fulfill({ status: 409, contentType: "application/json",
            body: JSON.stringify({ error: "Another test or save is already running. Try again in a moment." }) });
        } else if (mode === "garbled") {
          await route.fulfill({ status: 500, contentType: "text/plain", body: "oops" });
        } else {
          await route.abort("connectionrefused");
        }
      }),
    });
    await bannerIs(page, NOT_SET_UP);
    await page.fill("#host", "127.0.0.1");
    const cases = [
      ["busy", "Another test or save is already running. Try again in a moment."],
      ["garbled", "The test could not run."],
      ["gone", "Lost contact with the program. Is the Terminal window still open?"],
    ];
    for (const [m, want] of cases) {
      mode = m;
      await page.click("#testBtn");
      await msgIs(page, want);
      assert.equal(await page.isVisible("#steps"), false, m);
      assert.equal(await page.$eval("#msg", (e) => e.className), "msg bad", m);
    }
    // A save the bridge refuses shows its reason (here: an address that is
    // not one), once the user chose to save the untested form.
    await page.fill("#host", "no such/host");
    const answer = page.waitForResponse((r) => r.url().endsWith("/api/config"));
    await page.click("#saveBtn");
    await page.click("#askSave");
    const refused = await answer;
    assert.equal(refused.status(), 400);
    const reason = (await refused.json()).error;
    assert.ok(reason);
    await msgIs(page, reason);
    await page.context().close();
  });
});

describe("a bridge reading the NMEA test device", () => {
  let bridge, device;
  before(async () => {
    device = await Device.start("--loop");
    bridge = await Bridge.start();
    await bridge.save("tcp", "127.0.0.1", device.port);
    await waitFor(async () => (await bridge.get("/api/status")).json.position.status === "live", "a live position", 20000);
  });
  after(async () => {
    await bridge.stop();
    await device.stop();
  });

  it("fills the form from the saved settings and shows the live data", async () => {
    const page = await openPage(browser, bridge);
    await bannerIs(page, LIVE);
    figure("load to first drawn status, ms (live)",
      Math.round(await page.evaluate(() => performance.getEntriesByName("zelvar-first-status")[0].startTime)));
    assert.equal(await text(page, "#bannerSub"), "Zelvar can now read it. Copy the address for Zelvar if you have not done so yet.");
    assert.equal(await page.isChecked("#srcNetwork"), true);
    assert.equal(await page.isChecked("#protoTcp"), true);
    assert.equal(await value(page, "#host"), "127.0.0.1");
    assert.equal(await value(page, "#port"), String(device.port));
    await page.waitForFunction(() => ["age", "rate", "speed"].every((id) => document.getElementById(id).textContent !== "-"));
    const pos = await text(page, "#position");
    assert.match(pos, /^-?\d+\.\d{5}, -?\d+\.\d{5}$/);
    assert.match(await text(page, "#positionDM"), /^\d\d° \d\d\.\d{3}' [NS] {3}\d{3}° \d\d\.\d{3}' [EW]$/);
    assert.match(await text(page, "#speed"), /^\d+\.\d kn$/);
    assert.match(await text(page, "#course"), /^\d{1,3} deg T$/);
    assert.match(await text(page, "#age"), /^\d+\.\d s$/);
    assert.match(await text(page, "#gpsSource"), /^[A-Z]{2}[A-Z]{3}$/);
    assert.match(await text(page, "#rate"), /^\d+\.\d$/);
    assert.match(await text(page, "#types"), /^Types seen: [A-Z]{3}(, [A-Z]{3})*$/);
    assert.match(await text(page, "#raw"), /^\d\d:\d\d:\d\d  \$[A-Z]{5},/m);
    // The position the page shows is the bridge's own.
    const s = (await bridge.get("/api/status")).json;
    const [lat, lon] = pos.split(", ").map(Number);
    assert.ok(Math.abs(lat - s.position.lat) < 0.01 && Math.abs(lon - s.position.lon) < 0.01);
    assertClean(page, await shootAndAudit(page, "live"));
    await page.context().close();
  });

  it("copies the position address and says so", async () => {
    const page = await openPage(browser, bridge, { clipboard: true });
    await bannerIs(page, LIVE);
    await page.click("#copyBtn");
    await page.waitForFunction(() => document.getElementById("copyBtn").textContent === "Copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "http://127.0.0.1:" + bridge.port + "/position");
    await page.waitForFunction(() => document.getElementById("copyBtn").textContent === "Copy", null, { timeout: 5000 });
    await page.context().close();
  });

  it("can be used with the keyboard alone, with a visible focus ring", async () => {
    const page = await openPage(browser, bridge, {
      clipboard: true,
      routes: (p) => p.route("**/api/test", (route) => route.fulfill({ status: 200, contentType: "application/json",
        body: JSON.stringify({ ok: false, steps: [
          { id: "reach", title: "Reach the NMEA device", status: "fail", msg: "Refused." },
          { id: "data", title: "Receive NMEA data", status: "skipped", msg: "" },
          { id: "gps", title: "Find a GPS position", status: "skipped", msg: "" }] }) })),
    });
    await bannerIs(page, LIVE);
    // Tab from the top: each control once, in reading order.
    const order = [];
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => {
        const e = document.activeElement;
        // A radio's ring goes round its whole choice.
        const s = getComputedStyle(e.type === "radio" ? e.closest("label") : e);
        return { id: e.id, ring: s.boxShadow !== "none" || (s.outlineStyle !== "none" && s.outlineWidth !== "0px") };
      }));
    }
    assert.deepEqual(order.map((o) => o.id), ["themeAuto", "srcNetwork", "findBtn", "protoTcp", "host", "port", "testBtn", "saveBtn", "bNone", "bSaveBtn",
      "raw", "historySummary", "reportLink", "copyBtn"]);
    for (const o of order) assert.ok(o.ring, "no visible focus ring on #" + o.id);
    // Radios: the arrow keys move within a group, Space selects.
    await page.focus("#srcNetwork");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.isChecked("#srcSignalK"), true);
    assert.equal(await value(page, "#port"), "3000");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.isChecked("#srcNetwork"), true);
    await page.focus("#protoUdp");
    await page.keyboard.press("Space");
    assert.equal(await page.isChecked("#protoUdp"), true);
    assert.equal(await text(page, "#portLabel"), "UDP port to listen on");
    await page.focus("#protoTcp");
    await page.keyboard.press("Space");
    // Enter on a button runs it; Space too.
    await page.focus("#testBtn");
    await page.keyboard.press("Enter");
    await msgIs(page, NOT_PASSED);
    await page.focus("#copyBtn");
    await page.keyboard.press("Space");
    await page.waitForFunction(() => document.getElementById("copyBtn").textContent === "Copied");
    // The token box of Signal K is reached and ticked the same way.
    await page.focus("#srcNetwork");
    await page.keyboard.press("ArrowRight");
    await page.focus("#token");
    await page.keyboard.press("Tab");
    assert.notEqual(await page.evaluate(() => document.activeElement.id), "clearToken");  // hidden while no token is kept
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("the page's reading of status replies", () => {
  let bridge;
  before(async () => { bridge = await Bridge.start(); });
  after(async () => { await bridge.stop(); });

  it("writes degrees and minutes without ever showing 60.000', and whole degrees modulo 360", async () => {
    const cases = [
      { lat: 59.99999999, lon: -151.25, dm: "60° 00.000' N   151° 15.000' W", pos: "60.00000, -151.25000" },
      { lat: -33.5, lon: 151.25, dm: "33° 30.000' S   151° 15.000' E", pos: "-33.50000, 151.25000" },
      { lat: 0, lon: -0.0000001, dm: "00° 00.000' N   000° 00.000' W", pos: "0.00000, -0.00000" },
      { lat: 5.5, lon: 9.99999, dm: "05° 30.000' N   009° 59.999' E", pos: "5.50000, 9.99999" },
    ];
    let current = cases[0];
    const page = await openPage(browser, bridge, {
      routes: editStatus((s) => {
        Object.assign(s.position, { status: "live", reason: "ok", valid: true, lat: current.lat, lon: current.lon,
          sog_kn: null, cog: 359.6, heading: 0.4, satellites: 9, hdop: 0.94, age_ms: 1250, source: "GPRMC" });
        s.sentences_per_sec = 0;
      }),
    });
    for (const c of cases) {
      current = c;
      await page.waitForFunction((want) => document.getElementById("positionDM").textContent === want, c.dm);
      assert.equal(await text(page, "#position"), c.pos);
    }
    assert.equal(await text(page, "#course"), "0 deg T");
    assert.equal(await text(page, "#heading"), "0 deg T");
    assert.equal(await text(page, "#speed"), "-");
    assert.equal(await text(page, "#rate"), "-");
    assert.equal(await text(page, "#satellites"), "9");
    assert.equal(await text(page, "#hdop"), "0.9");
    assert.equal(await text(page, "#age"), "1.3 s");
    await page.context().close();
  });

  it("words the keep-open card for the console window on Windows", async () => {
    const page = await openPage(browser, bridge, {
      routes: editStatus((s) => {
        s.os = "windows";
        s.heading_no_variation = true;
        s.position.input = "signalk";
      }),
    });
    await page.waitForFunction(() => document.getElementById("keepTitle").textContent === "Keep the console window open");
    assert.equal(await text(page, "#keepText"),
      "You can close this tab: the real work happens in the console window. Keep the console window open while you use Zelvar.");
    assert.equal(await text(page, "#headingNote"),
      "A compass was found, but no usable magnetic variation, so there is no true heading. Check that your Signal K server has magneticVariation.");
    await page.context().close();
  });

  it("follows the computer's addresses in the UDP hint of a saved UDP input", async () => {
    let ips = ["192.168.1.20", "10.0.0.5"];
    const page = await openPage(browser, bridge, {
      routes: editStatus((s) => {
        s.configured = true;
        s.config = { protocol: "udp", host: "", port: 10111 };
        s.local_ips = ips;
      }),
    });
    const hint = (to, port) => "In the NMEA device settings, add a UDP output that sends to " + to + ", port " + port + ".";
    await page.waitForFunction((h) => document.getElementById("hostHint").textContent === h, hint("192.168.1.20 or 10.0.0.5", 10111));
    assert.equal(await page.isChecked("#protoUdp"), true);
    assert.equal(await text(page, "#hostLabel"), "Only accept data from this address (optional)");
    assert.equal(await page.getAttribute("#host", "placeholder"), "leave empty to accept any sender");
    ips = [];
    await page.waitForFunction((h) => document.getElementById("hostHint").textContent === h, hint("this computer", 10111));
    await page.fill("#port", "");
    assert.equal(await text(page, "#hostHint"), hint("this computer", 10110));
    await page.context().close();
  });
});

describe("saving a Signal K server", () => {
  let bridge, sk;
  before(async () => {
    [bridge, sk] = await Promise.all([Bridge.start(), SignalK.start()]);
  });
  after(async () => {
    await bridge.stop();
    await sk.stop();
  });

  it("puts the normalised address back into the form, says so, and then shows the live position", async () => {
    const page = await openPage(browser, bridge);
    await bannerIs(page, NOT_SET_UP);
    await page.check("#srcSignalK");
    await page.fill("#host", "http://127.0.0.1:" + sk.port + "/");
    await page.fill("#port", "");
    await page.fill("#token", "  ");
    await page.click("#saveBtn");
    await page.click("#askSave");  // saved without a test
    await msgIs(page, "Saved. Connecting...");
    assert.equal(await value(page, "#host"), "127.0.0.1");
    assert.equal(await value(page, "#port"), String(sk.port));
    assert.equal(await value(page, "#token"), "");
    const saved = (await bridge.get("/api/config")).json;
    assert.deepEqual(saved, { config: { protocol: "signalk", host: "127.0.0.1", port: sk.port }, saved: true });
    await bannerIs(page, LIVE, 30000);
    // The message goes by itself after 4 s.
    await page.waitForFunction(() => document.getElementById("msg").textContent === "", null, { timeout: 8000 });
    assert.equal(await text(page, "#gpsSource"), (await bridge.get("/api/status")).json.position.source);
    await page.context().close();
  });
});

describe("a bridge that goes away", () => {
  it("keeps its view for one failed poll and shows the lost contact from the second", async () => {
    const bridge = await Bridge.start();
    const device = await Device.start("--loop");
    await bridge.save("tcp", "127.0.0.1", device.port);
    // Count the failed status requests as the page sees them, and note the
    // count at the moment the banner turns to the lost contact.
    const page = await openPage(browser, bridge, {
      init: () => {
        window.__statusFailures = 0;
        window.__failuresAtLost = null;
        const fetch0 = window.fetch;
        window.fetch = function (input, init) {
          const p = fetch0.call(this, input, init);
          if (String(input).includes("/api/status")) p.catch(() => { window.__statusFailures++; });
          return p;
        };
        document.addEventListener("DOMContentLoaded", () => {
          const title = document.getElementById("bannerTitle");
          new MutationObserver(() => {
            if (title.textContent === "Lost contact with the program" && window.__failuresAtLost === null)
              window.__failuresAtLost = window.__statusFailures;
          }).observe(title, { childList: true, characterData: true, subtree: true });
        });
      },
    });
    await bannerIs(page, LIVE, 20000);
    await bridge.stop();
    await bannerIs(page, LOST, 10000);
    assert.equal(await page.evaluate(() => window.__failuresAtLost), 2);
    assert.equal(await text(page, "#bannerSub"), "The Terminal window was probably closed. Start Zelvar GPS bridge again.");
    // The last position is not left on show as if it were current.
    assert.equal(await text(page, "#position"), "-");
    assertClean(page, await shootAndAudit(page, "lost-contact"));
    // A save now ends in the lost-contact message.
    await page.click("#saveBtn");
    await msgIs(page, "Lost contact with the program. Is the Terminal window still open?");
    await page.context().close();
    await device.stop();
  });
});

describe("the page's security policy", () => {
  let bridge;
  before(async () => { bridge = await Bridge.start(); });
  after(async () => { await bridge.stop(); });

  it("works under its policy: its inline script and style run, nothing is refused", async () => {
    const page = await openPage(browser, bridge, { goto: false });
    const res = await page.goto(bridge.url);
    const csp = res.headers()["content-security-policy"] || "";
    assert.match(csp, /frame-ancestors 'none'/);
    assert.match(csp, /script-src 'sha256-/);
    assert.equal(res.headers()["x-frame-options"], "DENY");
    // The script draws the first status reply, the style sheet lays it out.
    await bannerIs(page, NOT_SET_UP);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".layout")).display), "grid");
    // The token row's box keeps its spacing (once an inline style).
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("clearRow")).marginTop), "10px");
    // A save and a test post to the program under connect-src 'self'.
    await page.fill("#host", "127.0.0.1");
    await page.fill("#port", "1");
    await page.click("#testBtn");
    await page.waitForFunction(() => document.getElementById("msg").textContent !== "", null, { timeout: 30000 });
    assertClean(page, []);
    await page.context().close();
  });

  it("refuses to be framed by a page of another loopback origin", async () => {
    // The other origin: a page on another loopback port that frames the
    // settings page under both of its names.
    const framer = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end("<!doctype html><title>framer</title>" +
        "<iframe src=\"http://127.0.0.1:" + bridge.port + "/\"></iframe>" +
        "<iframe src=\"http://localhost:" + bridge.port + "/\"></iframe>");
    });
    await new Promise((r) => framer.listen(0, "127.0.0.1", r));
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await watchPolicy(page);
      let polls = 0;
      page.on("request", (r) => { if (r.url().includes("/api/status")) polls++; });
      await page.goto("http://127.0.0.1:" + framer.address().port + "/");
      // A framed page would poll the status every second.
      await sleep(2500);
      assert.equal(polls, 0, "status requests from a framed page");
      for (const f of page.frames().slice(1)) {
        assert.equal(await f.evaluate(() => document.getElementById("bannerTitle") !== null).catch(() => false), false);
      }
      await waitFor(() => page.csp.filter((m) => /frame-ancestors/.test(m)).length >= 2,
        "the browser to say that both frames were refused");
    } finally {
      await context.close();
      await new Promise((r) => framer.close(r));
    }
  });
});
