"use strict";
// Testing and saving on the settings page, by keyboard, in a real browser
// against the real bridge and the NMEA test device: the question before a
// save that no passed test cleared, Enter in a field, empty required fields,
// the banner after a passed test, where the focus stays, and the announced
// copy.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");

const { Bridge, Device, waitFor, sleep, launch, openPage, shootAndAudit } = require("./lib.js");

const LIVE = "Receiving GPS position";
const NOT_SET_UP = "Not set up yet";
const PASSED = "Everything works. Click \"Save and connect\" to use these settings.";
const NOT_PASSED = "The test did not pass. See the message above.";
const SAVED = "Saved. Connecting...";
const ASK_FAILED = "The test did not pass. Save anyway?";
const ASK_UNTESTED = "These settings have not been tested. Save anyway?";

let browser;
before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

const text = (page, sel) => page.locator(sel).innerText();
const focused = (page) => page.evaluate(() => document.activeElement.id);
const askOpen = (page) => page.evaluate(() => document.getElementById("ask").open);
const bannerIs = (page, title, timeout = 20000) =>
  page.waitForFunction((t) => document.getElementById("bannerTitle").textContent === t, title, { timeout });
const msgIs = (page, m, timeout = 30000) =>
  page.waitForFunction((t) => document.getElementById("msg").textContent === t, m, { timeout });

// The POSTs the page sent to path, as parsed bodies.
function posts(page, path) {
  const seen = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === path) seen.push(JSON.parse(r.postData()));
  });
  return seen;
}

// Holds each request to path until the returned release() is called.
async function gate(page, path) {
  let open = null;
  await page.route("**" + path, async (route) => {
    if (open) await open.promise;
    await route.continue();
  });
  return {
    close() { let r; open = { promise: new Promise((res) => { r = res; }) }; open.release = r; },
    release() { if (open) { open.release(); open = null; } },
  };
}

function assertClean(page, findings) {
  assert.deepEqual(findings, [], "axe-core: serious or critical findings");
  assert.deepEqual(page.foreign, [], "requests to another host");
  assert.deepEqual(page.errors, [], "script errors");
  assert.deepEqual(page.csp, [], "refused by the page's Content-Security-Policy");
}

describe("a form whose test failed", () => {
  let bridge, refusing;
  before(async () => {
    [bridge, refusing] = await Promise.all([Bridge.start(), Device.start("--mode", "refuse")]);
  });
  after(async () => {
    await bridge.stop();
    await refusing.stop();
  });

  it("is saved only after the question, which the keyboard answers both ways", async () => {
    const page = await openPage(browser, bridge);
    const saves = posts(page, "/api/config");
    const held = await gate(page, "/api/test");
    await bannerIs(page, NOT_SET_UP);
    await page.fill("#host", "127.0.0.1");
    await page.fill("#port", String(refusing.port));

    // The focus stays on the pressed button while the test runs and after it.
    await page.focus("#testBtn");
    held.close();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("steps").hidden === false);
    assert.equal(await focused(page), "testBtn");
    assert.equal(await page.getAttribute("#testBtn", "aria-disabled"), "true");
    assert.equal(await page.isDisabled("#saveBtn"), true);
    await sleep(300);
    assert.equal(await focused(page), "testBtn");
    held.release();
    await msgIs(page, NOT_PASSED);
    assert.equal(await focused(page), "testBtn");
    assert.equal(await page.getAttribute("#testBtn", "aria-disabled"), null);

    // Escape, then Cancel: nothing is saved, the focus is back on Save.
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "saveBtn");
    for (const answer of ["Escape", "Cancel"]) {
      await page.keyboard.press("Enter");
      assert.equal(await askOpen(page), true, answer);
      assert.equal(await text(page, "#askTitle"), ASK_FAILED);
      assert.equal(await page.evaluate(() => document.getElementById("ask").contains(document.activeElement)), true,
        "the focus moved into the question");
      assert.equal(await focused(page), "askCancel");
      if (answer === "Escape") {
        assertClean(page, await shootAndAudit(page, "save-anyway"));
        await page.keyboard.press("Escape");
      } else {
        await page.keyboard.press("Enter");
      }
      assert.equal(await askOpen(page), false, answer);
      assert.equal(await focused(page), "saveBtn", answer);
    }
    await sleep(300);
    assert.deepEqual(saves, []);
    assert.equal((await bridge.get("/api/config")).json.saved, false);

    // "Save anyway": saved once, no second question, the focus on Save
    // while the save runs and after it.
    const saving = await gate(page, "/api/config");
    saving.close();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(page), "askSave");
    await page.keyboard.press("Enter");
    await waitFor(async () => saves.length === 1, "the save request", 5000);
    assert.equal(await askOpen(page), false);
    assert.equal(await focused(page), "saveBtn");
    assert.equal(await page.getAttribute("#saveBtn", "aria-disabled"), "true");
    saving.release();
    await msgIs(page, SAVED);
    assert.equal(await focused(page), "saveBtn");
    assert.equal(saves.length, 1);
    assert.equal(await askOpen(page), false);
    assert.deepEqual((await bridge.get("/api/config")).json.config,
      { protocol: "tcp", host: "127.0.0.1", port: refusing.port });
    assertClean(page, []);
    await page.context().close();
  });
});

describe("a bridge reading one device while another is typed in", () => {
  let bridge, device, other;
  before(async () => {
    [bridge, device, other] = await Promise.all([Bridge.start(), Device.start("--loop"), Device.start("--loop")]);
    await bridge.save("tcp", "127.0.0.1", device.port);
    await waitFor(async () => (await bridge.get("/api/status")).json.position.status === "live", "a live position", 20000);
  });
  after(async () => {
    await bridge.stop();
    await device.stop();
    await other.stop();
  });

  it("asks before saving an untested change, tests on Enter, and says after a passed test what Save does", async () => {
    const page = await openPage(browser, bridge);
    const saves = posts(page, "/api/config");
    const tests = posts(page, "/api/test");
    const held = await gate(page, "/api/test");
    await bannerIs(page, LIVE);
    // The saved settings, unchanged: saved without a question.
    await page.click("#saveBtn");
    await msgIs(page, SAVED);
    assert.equal(await askOpen(page), false);
    assert.equal(saves.length, 1);

    await page.fill("#port", String(other.port));
    await page.click("#saveBtn");
    assert.equal(await askOpen(page), true);
    assert.equal(await text(page, "#askTitle"), ASK_UNTESTED);
    assert.equal(await text(page, "#askText"), "\"Test connection\" checks them first; this can take up to 10 seconds.");
    await page.keyboard.press("Escape");
    assert.equal(await focused(page), "saveBtn");
    assert.equal(saves.length, 1);

    // Enter in the address field runs the test; the field keeps the focus
    // (read-only while the test runs).
    await page.focus("#host");
    held.close();
    await page.keyboard.press("Enter");
    await waitFor(async () => tests.length === 1, "the test request", 5000);
    assert.deepEqual(tests[0], { protocol: "tcp", host: "127.0.0.1", port: other.port, token: "", clear_token: false });
    assert.equal(await focused(page), "host");
    assert.equal(await page.evaluate(() => document.getElementById("host").readOnly), true);
    held.release();
    await msgIs(page, PASSED);
    assert.equal(await focused(page), "host");
    assert.equal(await page.evaluate(() => document.getElementById("host").readOnly), false);

    // The banner says so, and stays so while the status polls go on.
    const passedSub = "Click \"Save and connect\" to store these settings; this program then connects to the NMEA device at 127.0.0.1, port " +
      other.port + ".";
    await bannerIs(page, "Test passed", 3000);
    await sleep(1500);
    assert.equal(await text(page, "#bannerTitle"), "Test passed");
    assert.equal(await text(page, "#bannerSub"), passedSub);
    assert.equal(await page.getAttribute("#banner", "class"), "banner good");
    assertClean(page, await shootAndAudit(page, "test-passed-banner"));
    // A change hands the banner back to the status; the tested form again
    // brings the passed test back.
    await page.fill("#port", String(device.port));
    await bannerIs(page, LIVE, 3000);
    await page.fill("#port", String(other.port));
    await bannerIs(page, "Test passed", 3000);

    // A passed test: saved at once, and the banner follows the status again.
    await page.click("#saveBtn");
    await msgIs(page, SAVED);
    assert.equal(await askOpen(page), false);
    assert.equal(await focused(page), "saveBtn");
    assert.equal(saves.length, 2);
    assert.deepEqual((await bridge.get("/api/config")).json.config, { protocol: "tcp", host: "127.0.0.1", port: other.port });
    await bannerIs(page, LIVE, 20000);
    assertClean(page, []);
    await page.context().close();
  });

  it("announces the copy in a live region", async () => {
    const page = await openPage(browser, bridge, { clipboard: true });
    await bannerIs(page, LIVE);
    assert.equal(await page.getAttribute("#copyStatus", "aria-live"), "polite");
    assert.equal(await page.getAttribute("#copyStatus", "role"), "status");
    assert.equal(await text(page, "#copyStatus"), "");
    await page.focus("#copyBtn");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("copyStatus").textContent === "Copied");
    assert.equal(await focused(page), "copyBtn");
    await page.waitForFunction(() => document.getElementById("copyStatus").textContent === "", null, { timeout: 5000 });
    await page.context().close();
  });
});

describe("empty required fields", () => {
  let bridge;
  before(async () => { bridge = await Bridge.start(); });
  after(async () => { await bridge.stop(); });

  it("are marked with a message beside them and get the focus; nothing is sent", async () => {
    const page = await openPage(browser, bridge);
    const testPosts = posts(page, "/api/test");
    const savePosts = posts(page, "/api/config");
    await bannerIs(page, NOT_SET_UP);
    const marks = () => page.$$eval("[aria-invalid]", (fs) => fs.map((f) => {
      const msg = document.getElementById(f.id + "Error");
      return [f.id, f.getAttribute("aria-invalid"), msg.hidden ? null : msg.textContent,
        (f.getAttribute("aria-describedby") || "").split(" ").includes(msg.id)];
    }));
    const cases = [
      // source, host, port, button, the marks, the focused field
      ["network", "", "10110", "#testBtn", [["host", "true", "Enter the NMEA device's IP address.", true]], "host"],
      ["network", "127.0.0.1", "", "#saveBtn", [["port", "true", "Enter the port, a number between 1 and 65535.", true]], "port"],
      ["network", "", "", "#testBtn", [["host", "true", "Enter the NMEA device's IP address.", true],
                                       ["port", "true", "Enter the port, a number between 1 and 65535.", true]], "host"],
      ["signalk", "", "3000", "#saveBtn", [["host", "true", "Enter the Signal K server address.", true]], "host"],
    ];
    for (const [src, host, port, button, want, field] of cases) {
      const label = [src, host, port, button].join(" ");
      await page.check(src === "signalk" ? "#srcSignalK" : "#srcNetwork");
      await page.fill("#host", host);
      await page.fill("#port", port);
      await page.focus(button);
      await page.keyboard.press("Enter");
      assert.deepEqual(await marks(), want, label);
      assert.equal(await focused(page), field, label);
      assert.equal(await askOpen(page), false, label);
    }
    assertClean(page, await shootAndAudit(page, "field-marked"));
    // Typing into the marked field takes its mark away.
    await page.keyboard.type("127.0.0.1");
    assert.deepEqual(await marks(), []);
    // Another source takes every mark away.
    await page.fill("#host", "");
    await page.click("#testBtn");
    assert.equal((await marks()).length, 1);
    await page.check("#srcNetwork");
    assert.deepEqual(await marks(), []);
    await sleep(300);
    assert.deepEqual(testPosts, []);
    assert.deepEqual(savePosts, []);

    // A port typed into the address stands for the port field.
    await page.check("#srcSignalK");
    await page.fill("#host", "http://127.0.0.1:1/");
    await page.fill("#port", "");
    await page.click("#testBtn");
    assert.deepEqual(await marks(), []);
    await waitFor(async () => testPosts.length === 1, "the test request", 5000);
    await page.waitForFunction(() => document.getElementById("msg").textContent !== "", null, { timeout: 30000 });
    assertClean(page, []);
    await page.context().close();
  });
});
