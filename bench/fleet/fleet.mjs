// A morning of remotes: N updatable lab remotes (default 10) taken through the update and the
// cloud profile in the real page, in Chromium, as an operator would: one remote after the other,
// each card's next step (its update while its app is older, then its cloud profile; the primary
// button of that step where there are two), a scan only when the page leaves no other way on,
// every question answered yes. Prints the machine time from the remotes listed to the last one
// ready, the clicks (answers to the questions included), the scans clicked once they were listed,
// the installs, and the relay's archive downloads and manifest reads.
//
//   node bench/fleet/fleet.mjs [--remotes N] [--cloud-polls K] [--build build-lab]
//
// The remotes answer at once; their cloud profile becomes ready at the K-th diagnostic poll after
// the request (3 by default), so each preparation waits K - 1 of the backend's one-second pauses
// between polls: the companion app's own work, which the backend only watches.
import fs from "node:fs";
import path from "node:path";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const N = Number(option("--remotes", "10"));
const CLOUD_POLLS = Number(option("--cloud-polls", "3"));
// The page tests' support reads the build folder when it is loaded.
if (option("--build")) process.env.BRISOLT_BUILD_DIR = path.resolve(option("--build"));
const { launchBrowser, openPage, startLab } = await import("../../tests/e2e/backend.mjs");
const LIMIT_MS = 10 * 60 * 1000;

const serials = Array.from({ length: N }, (_, i) => "R58NF" + String(i + 1).padStart(5, "0"));
const remote = (serial, i) => ({
  serial, state: "device", usb: "1-" + (i + 1), model: "DJI RC Plus", sdk: "30",
  version_code: 194, version_name: "1.9.4",
  cloud: { profile_valid: false, identity_matches: true, account_provisioned: false, active: false },
  cloud_after_prepare: { after: CLOUD_POLLS, flags: { profile_valid: true, identity_matches: true,
    account_provisioned: true, active: true } },
});

const lab = await startLab();
const browser = await launchBrowser();
try {
  await lab.backend.idle();
  const scenario = lab.scenario();
  scenario.devices = serials.map(remote);
  lab.setScenario(scenario);
  // Plugged now, for a backend that watches them come (a lab build without that request gets
  // them at the backend's next adb call).
  try { lab.syncDevices(); } catch { /* an older lab's adb */ }

  const { page } = await openPage(browser, lab.backend.url, { width: 1050, height: 830 });
  let clicks = 0;
  const posted = [];
  page.on("dialog", (d) => { clicks += 1; d.accept(); });
  page.on("request", (r) => {
    if (r.method() !== "POST") return;
    try { posted.push(JSON.parse(r.postData() || "{}").action); } catch { /* not an action */ }
  });
  const relayLog = path.join(path.dirname(lab.board), "relay.log");
  const relayLines = () => (fs.existsSync(relayLog) ? fs.readFileSync(relayLog, "utf8").split("\n").filter(Boolean) : []);
  const before = relayLines().length;

  const card = (serial) => page.locator(`li[data-serial="${serial}"]`);
  const ready = async (serial) => {
    const text = (await card(serial).count()) ? await card(serial).innerText() : "";
    return /Radiocommande prête/.test(text) || (/À jour/.test(text) && /Profil cloud prêt/.test(text));
  };
  const idle = async () => {
    await page.waitForFunction(() => !document.querySelector("#scan")?.disabled, null, { timeout: 0 });
    await lab.backend.idle();
  };
  const click = async (locator) => { clicks += 1; await locator.click(); };

  // The remotes are on the hub before the operator looks. A page that follows the devices shows
  // them by itself; otherwise the operator's first click is a scan. The clock starts once they
  // are listed, so that the wait for a page that shows nothing by itself is not counted.
  await idle();
  try {
    await card(serials[N - 1]).waitFor({ timeout: 10000 });
  } catch {
    await click(page.locator("#scan"));
    await card(serials[N - 1]).waitFor({ timeout: 60000 });
  }
  await idle();
  const start = Date.now();
  const firstScanDone = posted.length;
  for (const serial of serials) {
    while (!(await ready(serial))) {
      if (Date.now() - start > LIMIT_MS) throw new Error("no end in sight for " + serial);
      await idle();
      if (await ready(serial)) break;
      const here = card(serial);
      // The remote's next step: its update while it has an older app, then its cloud profile.
      const text = (await here.count()) ? await here.innerText() : "";
      // A remote the page is reading by itself: the operator waits for it, as for a scan.
      if (/Lecture…/.test(text)) {
        await here.locator(".tag", { hasText: "Lecture…" }).waitFor({ state: "detached", timeout: 60000 });
        continue;
      }
      const step = /À jour|Plus récente/.test(text) ? "cloud" : "install";
      const buttons = here.locator(`button[data-action="${step}"]:enabled`);
      const primary = here.locator(`button.primary[data-action="${step}"]:enabled`);
      const next = (await primary.count()) ? primary.first() : (await buttons.count()) ? buttons.first() : null;
      const sent = posted.length;
      await click(next || page.locator("#scan"));
      // The click has done its part once the page has posted its action.
      for (let waited = 0; posted.length === sent && waited < 10000; waited += 50)
        await new Promise((r) => setTimeout(r, 50));
    }
  }
  await idle();
  const seconds = (Date.now() - start) / 1000;
  const relay = relayLines().slice(before);
  const counts = {
    remotes: N,
    seconds: Number(seconds.toFixed(1)),
    clicks,
    scans_between_remotes: posted.slice(firstScanDone).filter((a) => a === "scan").length,
    installs: posted.filter((a) => a === "install").length,
    archive_downloads: relay.filter((l) => l.startsWith("GET /zavevuri-demo/releases/")).length,
    manifest_reads: relay.filter((l) => l.startsWith("GET /zavevuri-demo/updates/")).length,
  };
  for (const [k, v] of Object.entries(counts)) console.log(k.padEnd(22) + v);
} finally {
  await browser.close();
  lab.close();
}
