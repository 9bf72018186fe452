// The journal the page keeps of the operations it starts, on the lab, in a window of the
// shell's smallest size and in a time zone away from UTC: what each entry holds, the saved file
// and the copied text, a reload, and a page that draws nothing again while nothing changes.
// The tests run in order on one backend.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, openPage, screenshot, SHOTS, startLab } from "./backend.mjs";

const ZONE = "Asia/Kathmandu";  // UTC+05:45: local time differs from UTC by hours and minutes
const USB_FAILED = "La commande USB a échoué. Vérifiez la connexion de l’appareil puis réessayez.";

let browser, lab, page, errors, profile, port;
const started = Date.now();

before(async () => {
  browser = await launchBrowser();
  lab = await startLab();
  await lab.backend.idle();
  ({ page, errors } = await openPage(browser, lab.backend.url, { width: 760, height: 580 },
    { timezoneId: ZONE, permissions: ["clipboard-read", "clipboard-write"] }));
  page.on("dialog", (d) => d.accept());
  profile = JSON.parse(fs.readFileSync(path.join(path.dirname(lab.backend.child.spawnfile),
    "assets/bridge/profile.json"), "utf8"));
  port = (await lab.backend.state()).bridges[0].port;
});

after(async () => {
  await browser?.close();
  lab?.close();
});

// The date of `ms` in the page's time zone, as YYYY-MM-DD.
const localDay = (ms) => new Intl.DateTimeFormat("en-CA", { timeZone: ZONE }).format(ms);

// Every entry as shown: its title, its tag and its lines as "label : value".
function shownEntries() {
  return page.locator("#journal > li").evaluateAll((items) => items.map((li) => ({
    title: li.querySelector("h3").textContent,
    tag: li.querySelector(".tag").textContent,
    lines: [...li.querySelectorAll("dl > div")].map((row) =>
      [row.querySelector("dt").textContent, row.querySelector("dd").textContent]),
  })));
}

// Clicks, then waits until the journal holds `count` entries, the newest one ended.
async function logged(button, count) {
  await button.click();
  await eventually(async () => {
    const shown = await shownEntries();
    return shown.length === count && shown[0].tag !== "En cours";
  }, 120000);
}

// Every button of the page lies inside the smallest window and takes the pointer.
async function buttonsFit() {
  const misplaced = await page.evaluate(() => [...document.querySelectorAll("button")]
    .filter((b) => b.offsetParent !== null)
    .filter((b) => {
      b.scrollIntoView({ block: "center" });
      const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.left < 0 || r.right > document.documentElement.clientWidth || !b.contains(hit);
    })
    .map((b) => b.textContent));
  assert.deepEqual(misplaced, []);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 760);
}

test("an operation the page did not see is not in the journal", async () => {
  // The first scan ended before the page opened.
  await page.getByText("Version proposée : ZAVevuri 2.0.5 (205)").waitFor();
  await page.getByText("Aucune opération enregistrée pour l’instant.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Enregistrer le journal" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Copier le journal" }).isDisabled(), true);
});

test("at rest the page draws nothing again and the focus stays where it was", async () => {
  const button = page.locator('li[data-serial="R58N1A2B3C"] button.primary[data-action="install"]');
  await button.focus();
  await button.evaluate((b) => { b.dataset.probe = "kept"; });
  let polls = 0;
  const count = (r) => { if (r.url().endsWith("/state")) polls += 1; };
  page.on("requestfinished", count);
  await eventually(() => polls >= 4);
  page.off("requestfinished", count);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.probe), "kept");
});

test("a scan, a failing install, an install and a bridge identification make four entries", async () => {
  const remote = page.locator('li[data-serial="R58N1A2B3C"]');
  await logged(page.getByRole("button", { name: "Rechercher les appareils" }), 1);
  await buttonsFit();

  const s = lab.scenario();
  s.devices[0].faults = { install: { failure: "INSTALL_FAILED_INSUFFICIENT_STORAGE", times: 1 } };
  lab.setScenario(s);
  await logged(remote.getByRole("button", { name: "Mettre à jour ZAVevuri" }), 2);

  // A reload while the install runs (held at adb's install until the page is back): the page
  // that comes back ends its entry.
  lab.hold("install");
  try {
    await remote.getByRole("button", { name: "Mettre à jour ZAVevuri" }).click();
    await page.getByText("Installation sur la radiocommande…").waitFor({ timeout: 120000 });
    await page.reload();
    await page.getByText("Installation sur la radiocommande…").waitFor({ timeout: 30000 });
  } finally {
    lab.release("install");
  }
  await eventually(async () => {
    const shown = await shownEntries();
    return shown.length === 3 && shown[0].tag !== "En cours";
  }, 120000);
  await buttonsFit();

  await logged(page.getByRole("button", { name: "Identifier", exact: true }), 4);
  await buttonsFit();

  const remoteLines = { "Radiocommande": "R58N1A2B3C", "Modèle": "DJI RC Plus", "ZAVevuri proposée": "2.0.5 (205)" };
  const expected = [
    { title: "Identification du bridge", tag: "Terminée",
      lines: { "Port série": port, "Modèle": profile.board, "Programme livré": profile.version,
               "MAC": profile.qualified_mac, "Résultat": "terminée",
               "Message": "TQ Bridge USB identifié. Le remplacement du programme nécessite votre confirmation." },
      absent: ["Diagnostic", "Identité confirmée", "Radiocommande", "ZAVevuri proposée"] },
    { title: "Installation de ZAVevuri", tag: "Terminée",
      lines: { ...remoteLines, "Version avant": "1.9.4 (194)", "Version après": "2.0.5 (205)",
               "Résultat": "terminée", "Message": "ZAVevuri installed · application data preserved" },
      absent: ["Diagnostic", "Port série"] },
    { title: "Installation de ZAVevuri", tag: "Échec",
      lines: { ...remoteLines, "Version avant": "1.9.4 (194)", "Résultat": "échec", "Message": USB_FAILED,
               "Ce qui s’est passé": "La radiocommande a refusé l’installation : sa mémoire est pleine. Rien n’a été modifié." },
      diagnostic: /INSTALL_FAILED_INSUFFICIENT_STORAGE/,
      absent: ["Version après"] },
    { title: "Recherche des appareils", tag: "Terminée",
      lines: { "ZAVevuri proposée": "2.0.5 (205)", "Ports série trouvés": port, "Résultat": "terminée",
               // In adb's order: adb sorts its listing by serial.
               "Radiocommandes trouvées": "9A281FFAZ004 (non qualifiée)\u202f; R58N1A2B3C (DJI RC Plus, ZAVevuri 1.9.4 (194))\u202f; R58N7X8Y9Z (non autorisée)" },
      absent: ["Message", "Diagnostic", "Radiocommande", "Version avant"] },
  ];
  const shown = await shownEntries();
  assert.equal(shown.length, expected.length);
  let later = Date.now() + 1000;
  for (const [i, want] of expected.entries()) {
    const got = shown[i];
    const lines = Object.fromEntries(got.lines);
    assert.equal(got.title, want.title, "entry " + i);
    assert.equal(got.tag, want.tag, "entry " + i);
    for (const [label, value] of Object.entries(want.lines)) assert.equal(lines[label], value, `entry ${i}: ${label}`);
    for (const label of want.absent) assert.equal(lines[label], undefined, `entry ${i}: ${label}`);
    if (want.diagnostic) assert.match(lines["Diagnostic"], want.diagnostic);
    // Local times of the page's zone, newest entry first, all within this test's run.
    const [start, end] = [lines["Début"], lines["Fin"]].map((t) => {
      assert.match(t, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
      return Date.parse(t.replace(" ", "T") + "+05:45");
    });
    assert.ok(started - 1000 <= start && start <= end && end <= later, `entry ${i}: ${lines["Début"]} – ${lines["Fin"]}`);
    later = start + 1000;
  }
  assert.deepEqual(errors, []);
  await screenshot(page, "journal");
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.locator("section", { has: page.locator("#journal") }).screenshot({ path: path.join(SHOTS, "journal-section.png") });
});

// The text as saved, kept for the tests after this one.
let saved;

test("the saved file is the journal as shown, named with the local date", async () => {
  const before = localDay(Date.now());
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.getByRole("button", { name: "Enregistrer le journal" }).click(),
  ]);
  assert.ok([before, localDay(Date.now())].map((d) => `brisolt-journal-${d}.txt`).includes(download.suggestedFilename()),
    download.suggestedFilename());
  // A plain browser says nothing of a download: the page does.
  await page.locator("#journal-notice.ok", { hasText: download.suggestedFilename() }).waitFor();
  saved = fs.readFileSync(await download.path(), "utf8");
  await download.saveAs(path.join(SHOTS, "journal-saved.txt"));  // beside the screenshots, to read
  assert.match(saved, /^Journal Brisolt\n/);
  assert.match(saved, /Heures locales \(UTC\+05:45\)/);
  // Every entry, in the order shown, with each of its lines.
  const flat = (t) => t.replace(/\s+/g, " ");
  let from = 0;
  for (const entry of await shownEntries()) {
    const block = flat([entry.title, ...entry.lines.map(([l, v]) => l + "\u202f: " + v)].join(" "));
    const at = flat(saved).indexOf(block, from);
    assert.ok(at >= from, "not in the file, or out of order: " + block);
    from = at + block.length;
  }
  assert.equal(saved.includes("__TOKEN__") || saved.includes(await page.evaluate(() => TOKEN)), false);
  assert.deepEqual(errors, []);
});

test("the copy puts the same text on the clipboard, or selects it for the operator", async () => {
  await page.evaluate(() => { window.clipboardWrite = navigator.clipboard.writeText.bind(navigator.clipboard); });
  // Each way takes away one more means of the browser, as a stricter web view would.
  const ways = [
    { name: "clipboard API", refuse: null, copied: true },
    { name: "copy command", copied: true,
      refuse: () => { navigator.clipboard.writeText = () => Promise.reject(new DOMException("refused", "NotAllowedError")); } },
    { name: "left to the operator", copied: false, refuse: () => { document.execCommand = () => false; } },
  ];
  for (const way of ways) {
    if (way.refuse) await page.evaluate(way.refuse);
    await page.evaluate(() => window.clipboardWrite(""));
    await page.locator("#journal-notice").evaluate((n) => { n.textContent = ""; });
    await page.getByRole("button", { name: "Copier le journal" }).click();
    const area = page.locator("#journal-text");
    if (way.copied) {
      await page.getByText("Journal copié.").waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), saved, way.name);
      assert.equal(await area.isHidden(), true, way.name);
    } else {
      await page.getByText("Journal sélectionné ci-dessous : copiez-le avec ⌘C ou Ctrl+C.").waitFor();
      assert.equal(await area.inputValue(), saved);
      assert.deepEqual(await area.evaluate((a) => [a.selectionStart, a.selectionEnd, document.activeElement === a]),
        [0, saved.length, true]);
    }
  }
  await screenshot(page, "journal-copy-selected");
});

test("a reload keeps the journal", async () => {
  const shown = await shownEntries();
  await page.reload();
  await page.getByText("Version proposée : ZAVevuri 2.0.5 (205)").waitFor();
  assert.deepEqual(await shownEntries(), shown);
  assert.equal(await page.getByRole("button", { name: "Enregistrer le journal" }).isEnabled(), true);
  assert.deepEqual(errors, []);
});
