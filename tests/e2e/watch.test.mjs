// Devices seen as they come and go, with no click: the lab plugs and pulls remotes on its USB bus
// and ports in its folder, the backend's device watch sees them, and the page shows what it
// reached. Each test judges the page's state after the lab's change, with a deadline generous
// enough for any machine (bench/page/ measures how quickly). The tests run in order on one lab.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, openPage, screenshot, startLab } from "./backend.mjs";

const SLOW = { timeout: 30000 };
const BOTH = "Mettre à jour et préparer le profil cloud";

let browser, lab, page, errors;
const posted = [];
const refused = [];

before(async () => {
  browser = await launchBrowser();
  lab = await startLab();
  await lab.backend.idle();
  ({ page, errors } = await openPage(browser, lab.backend.url));
  page.on("dialog", (d) => d.accept());
  page.on("request", (r) => { if (r.method() === "POST") posted.push(JSON.parse(r.postData())); });
  page.on("response", (r) => { if (r.status() === 409) refused.push(r.url()); });
  await remote("R58N1A2B3C").getByText("Mise à jour disponible").waitFor();
});

after(async () => {
  await browser?.close();
  lab?.close();
});

const remote = (serial) => page.locator(`li[data-serial="${serial}"]`);
const bridge = (port) => page.locator(`li[data-port="${port}"]`);
const updatable = (serial, usb) => ({ serial, state: "device", usb, model: "DJI RC Plus", sdk: "30", version_code: 194, version_name: "1.9.4" });
function plug(...devices) {
  const s = lab.scenario();
  s.devices.push(...devices);
  lab.setScenario(s);
  lab.syncDevices();
}
function pull(serial) {
  const s = lab.scenario();
  s.devices = s.devices.filter((d) => d.serial !== serial);
  lab.setScenario(s);
  lab.syncDevices();
}

test("a remote plugged in is read by itself and ready to act on; one in another state shows it; pulled out, gone", async () => {
  // Alone: adb tells its trackers of its arrival ("offline") but not of the refusal that follows.
  plug({ serial: "R58N0000U2", state: "unauthorized", usb: "1-8" });
  await remote("R58N0000U2").getByText("Non autorisée").waitFor(SLOW);
  plug(updatable("R58N0000P1", "1-7"));
  await remote("R58N0000P1").getByRole("button", { name: BOTH, disabled: false }).waitFor(SLOW);
  // Read quietly, one at a time, and nothing scanned.
  assert.deepEqual(posted, [{ action: "remote_info", serial: "R58N0000U2" },
    { action: "remote_info", serial: "R58N0000P1" }]);
  assert.equal(await page.locator("#status").isHidden(), true);
  await screenshot(page, "watch-plugged");

  pull("R58N0000P1");
  await remote("R58N0000P1").getByText("Débranché").waitFor(SLOW);
  assert.equal(await remote("R58N0000P1").getByRole("button").count(), 0);
  // Kept below the remotes still there.
  assert.equal(await page.locator("#remotes > li").last().getAttribute("data-serial"), "R58N0000P1");
  await screenshot(page, "watch-pulled");
});

test("an operation asked during a quiet read waits for it, then goes", async () => {
  // The read's model query is held: the read stays under way while the operator acts.
  lab.hold("model");
  let before;
  try {
    plug(updatable("R58N0000Q3", "1-9"));
    await remote("R58N0000Q3").getByText("Lecture…").waitFor(SLOW);
    await eventually(async () => (await lab.backend.state()).busy, 30000);
    before = posted.length;
    await remote("R58N1A2B3C").getByRole("button", { name: "Mettre à jour ZAVevuri" }).click();
    await page.locator("#phase", { hasText: "Démarrage…" }).waitFor();
    assert.deepEqual(posted.slice(before), []);
  } finally {
    lab.release("model");
  }
  await page.locator("#journal > li").first().locator(".tag", { hasText: "Terminée" }).waitFor({ timeout: 120000 });
  assert.deepEqual(posted.slice(before).map((p) => p.action), ["install"]);
  assert.equal(await page.locator("#notice").textContent(), "");
  assert.deepEqual(refused, []);
  await remote("R58N0000Q3").getByRole("button", { name: BOTH, disabled: false }).waitFor(SLOW);
});

test("a port plugged in is a bridge to identify; pulled out, gone", async () => {
  const port = path.join(path.dirname(lab.board_port), "ttyACM7");
  fs.writeFileSync(port, "");
  try {
    await bridge(port).getByRole("button", { name: "Identifier", exact: true }).waitFor(SLOW);
    await bridge(port).getByText("À identifier").waitFor();
  } finally {
    fs.rmSync(port, { force: true });
  }
  await bridge(port).getByText("Débranché").waitFor(SLOW);
  assert.equal(await bridge(port).getByRole("button").count(), 0);
});

test("a bridge identified, pulled out and plugged in again, is to identify again; identified, qualified", async () => {
  const port = lab.board_port;
  const identified = async () => {
    await bridge(port).getByRole("button", { name: "Identifier", exact: true }).click();
    await bridge(port).getByText("Qualifié").waitFor({ timeout: 120000 });
    await lab.backend.idle();
  };
  await identified();
  // Out of the ports' patterns, then back, as a cable pulled and plugged again.
  const away = path.join(path.dirname(port), "away");
  fs.renameSync(port, away);
  try {
    await bridge(port).getByText("Débranché").waitFor(SLOW);
  } finally {
    fs.renameSync(away, port);
  }
  await bridge(port).getByText("À identifier").waitFor(SLOW);
  assert.equal(await bridge(port).getByRole("button", { name: "Remplacer le programme" }).count(), 0);
  // The backend's list still holds the first identification, unchanged by the second.
  await identified();
  assert.equal(await bridge(port).getByRole("button", { name: "Remplacer le programme" }).isEnabled(), true);
  assert.deepEqual(errors, []);
});
