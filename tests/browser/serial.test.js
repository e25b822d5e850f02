"use strict";
// The settings page's third source, a USB / serial GPS, in a real browser
// against the real bridge and a GPS on a pty (tools/nmea-device serial). The
// port list of the page is the bridge's "/api/ports" reply with the pty added
// (a pty is not a serial port the bridge lists), so that it can be chosen.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");

const { Bridge, SerialDevice, waitFor, launch, openPage, shootAndAudit } = require("./lib.js");

let browser;
before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

const bannerIs = (page, title, timeout = 20000) =>
  page.waitForFunction((t) => document.getElementById("bannerTitle").textContent === t, title, { timeout });
const msgIs = (page, m, timeout = 40000) =>
  page.waitForFunction((t) => document.getElementById("msg").textContent === t, m, { timeout });

function assertClean(page, findings) {
  assert.deepEqual(findings, [], "axe-core: serious or critical findings");
  assert.deepEqual(page.foreign, [], "requests to another host");
  assert.deepEqual(page.errors, [], "script errors");
  assert.deepEqual(page.csp, [], "refused by the page's Content-Security-Policy");
}

describe("a USB / serial GPS", () => {
  let bridge, device;
  before(async () => {
    device = await SerialDevice.start("--baud", 38400, "--file", "iTrek.log", "--rate", 10, "--loop");
    bridge = await Bridge.start();
  });
  after(async () => {
    await bridge.stop();
    await device.stop();
  });

  it("is chosen, tested and saved with the keyboard; the port list is read when opened", async () => {
    const page = await openPage(browser, bridge);
    let listed = 0;
    await page.route("**/api/ports", async (route) => {
      listed++;
      const res = await route.fetch();
      const body = await res.json();
      body.ports.push({ device: device.device, description: "test GPS" });
      await route.fulfill({ response: res, body: JSON.stringify(body) });
    });
    await bannerIs(page, "Not set up yet");
    // Keyboard: the source radios move with the arrow keys.
    await page.focus("#srcNetwork");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.isChecked("#srcSerial"), true);
    assert.equal(await page.isVisible("#serialRow"), true);
    assert.equal(await page.isVisible("#hostRow"), false);
    assert.equal(await page.isVisible("#protocolRow"), false);
    assert.equal(await page.locator("#sourceHint").innerText(),
      "Reads a GPS plugged into this computer: a USB GPS receiver, or a USB-serial adapter on your instruments (NMEA 0183).");
    assert.deepEqual(await page.$$eval("#baud option", (os) => os.map((o) => o.textContent)),
      ["Automatic", "4800", "9600", "19200", "38400", "57600", "115200"]);
    await waitFor(async () => listed >= 1, "the port list", 5000);
    const before = listed;
    await page.keyboard.press("Tab");  // past "Find devices"
    assert.equal(await page.evaluate(() => document.activeElement.id), "findBtn");
    await page.keyboard.press("Tab");  // to the port list: read again
    assert.equal(await page.evaluate(() => document.activeElement.id), "device");
    await waitFor(async () => listed > before, "the port list read again when focused", 5000);
    await page.waitForFunction((d) => [...document.getElementById("device").options].some((o) => o.value === d), device.device);
    await page.selectOption("#device", device.device);
    assert.equal(await page.locator("#device option:checked").innerText(), device.device + " (test GPS)");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "baud");
    assert.equal(await page.inputValue("#baud"), "0");

    await page.focus("#testBtn");
    await page.keyboard.press("Enter");
    await msgIs(page, "Everything works. Click \"Save and connect\" to use these settings.");
    const steps = await page.$$eval("#steps li", (lis) => lis.map((li) => li.className + " | " + li.querySelector(".step-title").textContent +
      " | " + (li.querySelector(".step-msg") ? li.querySelector(".step-msg").textContent : "")));
    assert.equal(steps.length, 3);
    assert.match(steps[0], /^step ok \| Open the serial port \| Opened /);
    assert.match(steps[1], /at 38400 baud/);
    assert.match(steps[2], /^step ok \| Find a GPS position/);
    assertClean(page, await shootAndAudit(page, "serial-tested"));

    await page.focus("#saveBtn");
    await page.keyboard.press("Enter");
    await bannerIs(page, "Receiving GPS position", 30000);
    const saved = (await bridge.get("/api/config")).json;
    assert.deepEqual(saved.config, { protocol: "serial", host: "", port: 10110, device: device.device, baud: 0 });
    assertClean(page, await shootAndAudit(page, "serial-live"));
    await page.context().close();

    // A new page shows the saved serial source.
    const again = await openPage(browser, bridge);
    await bannerIs(again, "Receiving GPS position");
    assert.equal(await again.isChecked("#srcSerial"), true);
    assert.equal(await again.inputValue("#device"), device.device);
    assert.equal(await again.inputValue("#baud"), "0");
    await again.context().close();
  });
});
