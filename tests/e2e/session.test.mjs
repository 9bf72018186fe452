// A morning's work on the lab: several remotes prepared one after another from one reading, in a
// window of the shell's smallest size (760×580): each card keeps its buttons between operations,
// one question covers the update and the cloud profile, the tally counts what was done, the pinned
// top keeps to a quarter of the window, and both appearances stay readable. The tests run in order
// on one lab; every running state looked at is held by the lab.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, openPage, screenshot, startLab } from "./backend.mjs";

const SMALL = { width: 760, height: 580 };
const READY = "Radiocommande prête\u202f: vous pouvez la débrancher.";
const BOTH = "Mettre à jour et préparer le profil cloud";
const SERIALS = ["R58N0000A1", "R58N0000B2", "R58N0000C3"];
const remoteOf = (serial, usb) => ({
  serial, state: "device", usb, model: "DJI RC Plus", sdk: "30", version_code: 194, version_name: "1.9.4",
  cloud: { profile_valid: false, identity_matches: true, account_provisioned: false, active: false },
  cloud_after_prepare: { after: 1, flags: { profile_valid: true, identity_matches: true, account_provisioned: true, active: true } },
});

let browser, lab, page, errors;
const dialogs = [];
const actions = [];

before(async () => {
  browser = await launchBrowser();
  lab = await startLab();
  await lab.backend.idle();
  lab.setScenario({ devices: SERIALS.map((serial, i) => remoteOf(serial, "1-" + (i + 1))) });
  ({ page, errors } = await openPage(browser, lab.backend.url, SMALL));
  page.on("dialog", (d) => { dialogs.push(d.message()); d.accept(); });
  page.on("request", (r) => { if (r.method() === "POST") actions.push(JSON.parse(r.postData()).action); });
  await page.getByRole("button", { name: "Rechercher les appareils" }).click();
  await remote(SERIALS[2]).getByRole("button", { name: BOTH }).waitFor();
  await lab.backend.idle();
});

after(async () => {
  await browser?.close();
  lab?.close();
});

const remote = (serial) => page.locator(`li[data-serial="${serial}"]`);
const count = (what) => page.locator(`#tally [data-count="${what}"]`).textContent();
const topHeight = async () => (await page.locator("#top").boundingBox()).height;
const journalled = async (n) => eventually(async () => {
  const tags = await page.locator("#journal > li .tag").allTextContents();
  return tags.length === n && !tags.includes("En cours");
}, 120000);

test("after an install on one remote the others keep their cards and buttons, with no scan", async () => {
  const scans = actions.filter((a) => a === "scan").length;
  await remote(SERIALS[0]).getByRole("button", { name: "Mettre à jour ZAVevuri" }).click();
  await remote(SERIALS[0]).locator(".tag", { hasText: /^À jour$/ }).waitFor({ timeout: 120000 });
  await journalled(2);
  assert.equal((await lab.backend.state()).devices.length, 1);
  for (const serial of SERIALS.slice(1)) {
    await remote(serial).getByText("Mise à jour disponible").waitFor();
    assert.equal(await remote(serial).getByRole("button", { name: BOTH }).isEnabled(), true);
  }
  // Up to date: the next step is the cloud profile alone.
  assert.equal(await remote(SERIALS[0]).getByRole("button", { name: BOTH }).count(), 0);
  assert.equal(await remote(SERIALS[0]).locator("button.primary").textContent(), "Préparer le profil cloud");
  assert.equal(actions.filter((a) => a === "scan").length, scans);
});

test("one question updates a remote and prepares its cloud profile; the tally counts it", async () => {
  const asked = dialogs.length;
  lab.hold("install");
  try {
    await remote(SERIALS[1]).getByRole("button", { name: BOTH }).click();
    await page.locator("#phase", { hasText: "Installation sur la radiocommande…" }).waitFor({ timeout: 120000 });
    // The pinned top, with an operation and its warning shown, keeps to a quarter of the window.
    assert.ok(await topHeight() <= SMALL.height / 4, String(await topHeight()));
    await screenshot(page, "session-both-running", { fullPage: false });
  } finally {
    lab.release("install");
  }
  await remote(SERIALS[1]).getByText(READY).waitFor({ timeout: 120000 });
  await journalled(4);
  assert.equal(dialogs.length, asked + 1);
  assert.match(dialogs.at(-1), /^Installer ZAVevuri 2\.0\.5 sur la radiocommande DJI RC Plus \(R58N0000B2\) puis préparer son profil cloud/);
  assert.deepEqual(actions.slice(-2), ["install", "cloud"]);
  // The journal names the remote as the page last read it, though /state held only another one.
  assert.match((await page.locator("#journal > li").allInnerTexts())[1],
    /^Installation de ZAVevuri\n[^]*\nModèle\nDJI RC Plus\n[^]*\nVersion avant\n1\.9\.4 \(194\)\n/);
  assert.equal(await count("remotes"), "1");
  assert.equal(await count("failures"), "0");
  // A remote done offers nothing as its next step.
  assert.equal(await remote(SERIALS[1]).locator("button.primary").count(), 0);
  await screenshot(page, "session-both-done", { fullPage: false });
});

test("a failed update counts in the tally and starts no cloud preparation", async () => {
  const s = lab.scenario();
  s.devices.find((d) => d.serial === SERIALS[2]).faults = { install: { failure: "INSTALL_FAILED_INSUFFICIENT_STORAGE", times: 1 } };
  lab.setScenario(s);
  await remote(SERIALS[2]).getByRole("button", { name: BOTH }).click();
  await journalled(5);
  assert.equal(await page.locator("#phase").textContent(), "Échec");
  assert.equal(actions.at(-1), "install");
  assert.equal(await count("failures"), "1");
  assert.equal(await count("remotes"), "1");
  // The longest status there is: the failure, its hint and the diagnostic's button.
  assert.ok(await topHeight() <= SMALL.height / 4, String(await topHeight()));
});

// Every text the page shows, against the background it is drawn on (semi-transparent layers laid
// over what is below): the ratios of those below 4.5:1, and how many texts were looked at.
function lowContrast() {
  const rgba = (c) => {
    const [r, g, b, a = 1] = c.match(/[\d.]+/g).map(Number);
    return { r, g, b, a };
  };
  const over = (top, below) => ({
    r: top.r * top.a + below.r * (1 - top.a), g: top.g * top.a + below.g * (1 - top.a),
    b: top.b * top.a + below.b * (1 - top.a), a: 1,
  });
  const background = (node) => {
    const layers = [];
    for (let n = node; n && n.nodeType === 1; n = n.parentElement) {
      const c = rgba(getComputedStyle(n).backgroundColor);
      if (c.a > 0) layers.push(c);
      if (c.a === 1) break;
    }
    return layers.reverse().reduce((below, top) => over(top, below), { r: 255, g: 255, b: 255, a: 1 });
  };
  const luminance = ({ r, g, b }) => {
    const lin = (v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const low = [];
  let looked = 0;
  for (const node of document.querySelectorAll("body *")) {
    const own = [...node.childNodes].some((c) => c.nodeType === 3 && c.textContent.trim());
    if (!own || !node.getClientRects().length || node.closest("button:disabled, dialog:not([open])")) continue;
    const bg = background(node);
    const fg = over(rgba(getComputedStyle(node).color), bg);
    const [hi, lo] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
    const ratio = (hi + 0.05) / (lo + 0.05);
    looked++;
    if (ratio < 4.5) low.push(node.textContent.trim().slice(0, 40) + " " + ratio.toFixed(2));
  }
  return { low, looked, page: getComputedStyle(document.body).backgroundColor };
}

test("light and dark, every text stands out from its background", async () => {
  // A failure's notice and diagnostic, a remote done, cards to act on: every tone is on show.
  const seen = {};
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    const { low, looked, page: background } = await page.evaluate(lowContrast);
    assert.deepEqual(low, [], scheme);
    assert.ok(looked > 40, scheme + ": " + looked);
    seen[scheme] = background;
    await screenshot(page, "session-" + scheme, { fullPage: true });
  }
  assert.notEqual(seen.light, seen.dark);
  assert.deepEqual(errors, []);
});
