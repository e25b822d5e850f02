"use strict";
// A USB / serial GPS that is not plugged in yet: the page says so, offers
// Refresh, and Refresh finds the GPS once it is there. The port list is the
// bridge's "/api/ports" reply with this machine's own ports left out (so that
// none is present) and the GPS's pty added once it exists (a pty is not a
// serial port the bridge lists).

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");

const { Bridge, SerialDevice, waitFor, sleep, launch, openPage, shootAndAudit } = require("./lib.js");

const NO_PORT = "No serial port found. Plug in the GPS, then choose Refresh.";

let browser;
before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

const focused = (page) => page.evaluate(() => document.activeElement.id);

describe("a serial GPS plugged in while the page is open", () => {
  let bridge, device = null;
  before(async () => { bridge = await Bridge.start(); });
  after(async () => {
    await bridge.stop();
    if (device) await device.stop();
  });

  it("shows that no port is there, and Refresh lists the GPS once it is plugged in", async () => {
    const page = await openPage(browser, bridge);
    let listed = 0;
    await page.route("**/api/ports", async (route) => {
      listed++;
      const res = await route.fetch();
      const body = await res.json();
      body.ports = device && fs.existsSync(device.device) ? [{ device: device.device, description: "test GPS" }] : [];
      await route.fulfill({ response: res, body: JSON.stringify(body) });
    });
    await page.waitForFunction(() => document.getElementById("bannerTitle").textContent === "Not set up yet");
    await page.check("#srcSerial");
    await page.waitForFunction((t) => document.getElementById("deviceHint").textContent === t, NO_PORT);
    assert.equal(await page.isVisible("#deviceHint"), true);
    assert.equal(await page.isVisible("#refreshPorts"), true);
    assert.equal(await page.locator("#refreshPorts").innerText(), "Refresh");
    assert.deepEqual(await page.$$eval("#device option", (os) => os.map((o) => [o.value, o.textContent])),
      [["", "(no serial port found)"]]);
    // A test without a port marks the list instead of asking the bridge.
    await page.click("#testBtn");
    assert.equal(await page.getAttribute("#device", "aria-invalid"), "true");
    assert.equal(await page.locator("#deviceError").innerText(), "Choose the serial port of the GPS.");
    assert.equal(await focused(page), "device");
    assert.equal(await page.textContent("#msg"), "");
    assertClean(page, await shootAndAudit(page, "serial-no-port"));

    // Refresh by keyboard while nothing is plugged in: asked again, still none.
    await page.focus("#refreshPorts");
    let before = listed;
    await page.keyboard.press("Enter");
    await waitFor(async () => listed > before, "the port list read again", 5000);
    await sleep(200);
    assert.equal(await page.isVisible("#refreshPorts"), true);
    assert.equal(await focused(page), "refreshPorts");

    device = await SerialDevice.start("--baud", 4800, "--loop");
    before = listed;
    await page.keyboard.press("Enter");
    await waitFor(async () => listed > before, "the port list read again", 5000);
    await page.waitForFunction((d) => document.getElementById("device").value === d, device.device);
    assert.equal(await page.locator("#device option:checked").innerText(), device.device + " (test GPS)");
    assert.equal(await page.isVisible("#refreshPorts"), false);
    assert.notEqual(await page.locator("#deviceHint").innerText(), NO_PORT);
    // Refresh has gone; the focus is on the list that now holds the GPS, unmarked.
    assert.equal(await focused(page), "device");
    assert.equal(await page.getAttribute("#device", "aria-invalid"), null);
    assert.equal(await page.isVisible("#deviceError"), false);
    assertClean(page, []);
    await page.context().close();
  });
});

function assertClean(page, findings) {
  assert.deepEqual(findings, [], "axe-core: serious or critical findings");
  assert.deepEqual(page.foreign, [], "requests to another host");
  assert.deepEqual(page.errors, [], "script errors");
  assert.deepEqual(page.csp, [], "refused by the page's Content-Security-Policy");
}
