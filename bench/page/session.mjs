#!/usr/bin/env node
// A morning's work on the lab, as an operator does it through the page at 1050×830: remotes
// plugged one after another (or all at once on a hub, --hub), each updated and given its cloud
// profile through the one question, then pulled out. It counts the operator's clicks (buttons
// and answers to questions) and the machine time (from the click to the card saying the remote is
// ready), and measures what the device watch is for: from the plug to the card ready to act on,
// and from the pull to the card marked gone, with no click. Then the page's requests at rest.
//
//   node bench/page/session.mjs [--remotes 10] [--hub] [--rest-seconds 20] [--pause-seconds 6]
//
// Before each plug and each pull the page is left alone for --pause-seconds, past its quick pace
// after an operation (5 s), so that it sees the change at its pace at rest, as when an operator
// takes a few seconds to reach for the next remote.
// After a lab build (bash scripts/test.sh, or cmake --build build-lab) and
// npm ci --prefix tests/e2e; BRISOLT_BUILD_DIR names another build folder.
import { parseArgs } from "node:util";
import { eventually, launchBrowser, openPage, startLab } from "../../tests/e2e/backend.mjs";

const { values: options } = parseArgs({
  options: { remotes: { type: "string", default: "10" }, hub: { type: "boolean", default: false },
             "rest-seconds": { type: "string", default: "20" }, "pause-seconds": { type: "string", default: "6" } },
});
const COUNT = Number(options.remotes);
const BOTH = "Mettre à jour et préparer le profil cloud";
const READY = "Radiocommande prête\u202f: vous pouvez la débrancher.";
const serials = Array.from({ length: COUNT }, (_, i) => "R58NBENCH" + String(i).padStart(2, "0"));
const remoteOf = (serial, i) => ({
  serial, state: "device", usb: "2-" + (i + 1), model: "DJI RC Plus", sdk: "30", version_code: 194, version_name: "1.9.4",
  cloud: { profile_valid: false, identity_matches: true, account_provisioned: false, active: false },
  cloud_after_prepare: { after: 1, flags: { profile_valid: true, identity_matches: true, account_provisioned: true, active: true } },
});

const stats = (xs) => {
  const sorted = [...xs].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${(at(0.5) / 1000).toFixed(2)} s, max ${(sorted.at(-1) / 1000).toFixed(2)} s (${xs.length})`;
};

const pause = () => new Promise((r) => setTimeout(r, Number(options["pause-seconds"]) * 1000));

const browser = await launchBrowser();
const lab = await startLab();
try {
  await lab.backend.idle();
  const { page, errors } = await openPage(browser, lab.backend.url, { width: 1050, height: 830 });
  let clicks = 0;
  page.on("dialog", (d) => { clicks++; d.accept(); });
  const card = (serial) => page.locator(`li[data-serial="${serial}"]`);
  await page.locator("#remotes > li").first().waitFor();

  // The lab's plug or pull, which returns once adb's server lists the remotes as they now are.
  const syncs = [];
  const present = (list) => {
    const s = lab.scenario();
    s.devices = s.devices.filter((d) => !serials.includes(d.serial)).concat(list);
    lab.setScenario(s);
    const at = Date.now();
    lab.syncDevices();
    syncs.push(Date.now() - at);
  };
  const plugReady = [];
  const pullGone = [];
  let machine = 0;
  const ready = (serial) => card(serial).getByRole("button", { name: BOTH, disabled: false }).waitFor({ timeout: 120000 });
  const prepare = async (serial) => {
    const start = Date.now();
    await card(serial).getByRole("button", { name: BOTH }).click();
    clicks++;
    await card(serial).getByText(READY).waitFor({ timeout: 120000 });
    await eventually(async () => !(await lab.backend.state()).busy, 60000);
    machine += Date.now() - start;
  };

  const began = Date.now();
  if (options.hub) {
    await pause();
    const at = Date.now();
    present(serials.map(remoteOf));
    for (const serial of serials) {
      await ready(serial);
      plugReady.push(Date.now() - at);
    }
    for (const serial of serials) await prepare(serial);
    await pause();
    const pulled = Date.now();
    present([]);
    for (const serial of serials) {
      await card(serial).getByText("Débranché").waitFor({ timeout: 60000 });
      pullGone.push(Date.now() - pulled);
    }
  } else {
    const plugged = [];
    for (const [i, serial] of serials.entries()) {
      await pause();
      const at = Date.now();
      plugged.push(remoteOf(serial, i));
      present(plugged.slice(-1));
      await ready(serial);
      plugReady.push(Date.now() - at);
      await prepare(serial);
      await pause();
      const pulled = Date.now();
      present([]);
      await card(serial).getByText("Débranché").waitFor({ timeout: 60000 });
      pullGone.push(Date.now() - pulled);
    }
  }
  const total = Date.now() - began - (options.hub ? 2 : 2 * COUNT) * Number(options["pause-seconds"]) * 1000;
  const tally = await page.locator("#tally").textContent();

  // At rest: the page's requests of /state in a quiet stretch.
  let polls = 0;
  const count = (r) => { if (r.url().endsWith("/state")) polls++; };
  await new Promise((r) => setTimeout(r, 6000));  // past the quick pace that follows activity
  page.on("requestfinished", count);
  const rest = Number(options["rest-seconds"]);
  await new Promise((r) => setTimeout(r, rest * 1000));
  page.off("requestfinished", count);

  console.log(`${COUNT} remotes ${options.hub ? "on a hub" : "one after another"}`);
  console.log(`clicks: ${clicks} (buttons and answers to questions)`);
  console.log(`machine time (click to ready): ${(machine / 1000).toFixed(1)} s; whole run ${(total / 1000).toFixed(1)} s (the pauses left out)`);
  console.log(`plug to ready to act on: ${stats(plugReady)}`);
  console.log(`  of which the lab's plug or pull itself (until adb lists it): ${stats(syncs)}`);
  console.log(`pull to marked gone: ${stats(pullGone)}`);
  console.log(`tally: ${tally}`);
  console.log(`GET /state at rest: ${(polls * 60 / rest).toFixed(0)} a minute`);
  if (errors.length) console.log("page errors:", errors);
} finally {
  await browser.close();
  lab.close();
}
