"use strict";
// The browser reaches the bridge by its loopback names and finds no other
// name: chromium's resolver rules (lib.js) answer "not found" for every name
// but localhost, without asking a name server.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");

const { Bridge, launch, openPage } = require("./lib.js");

describe("the browser's names", () => {
  let browser, bridge;
  before(async () => {
    browser = await launch();
    bridge = await Bridge.start();
  });
  after(async () => {
    if (browser) await browser.close();
    if (bridge) await bridge.stop();
  });

  it("reaches the bridge at 127.0.0.1 and at localhost", { timeout: 60000 }, async () => {
    const page = await openPage(browser, bridge, { goto: false });
    for (const host of ["127.0.0.1", "localhost"]) {
      const res = await page.goto("http://" + host + ":" + bridge.port + "/api/ping");
      assert.equal(res.status(), 200, host);
      assert.equal(JSON.parse(await res.text()).app, "zelvar-gps-bridge", host);
    }
    await page.context().close();
  });

  it("finds no other name", { timeout: 60000 }, async () => {
    // From a reply of the bridge that carries no page policy: the settings
    // page's own policy (connect-src 'self') would refuse the fetch before
    // any name is looked up.
    const page = await openPage(browser, bridge, { goto: false });
    await page.goto("http://127.0.0.1:" + bridge.port + "/api/ping");
    const failed = new Promise((resolve) => page.on("requestfailed", (r) => resolve(r.failure().errorText)));
    // fetch, not a navigation: a failed navigation makes chromium's error
    // page ask the name server about google.com, past the resolver rules.
    const result = await page.evaluate(() => fetch("http://zelvar-offline-check.example/").then(() => "answered", (e) => e.name));
    assert.equal(result, "TypeError");
    assert.equal(await failed, "net::ERR_NAME_NOT_RESOLVED");
    await page.context().close();
  });
});
