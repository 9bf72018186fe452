// Every operator flow, from the page, on the lab: the real backend with the lab's adb, the real
// flashing tool against the lab's emulated board, the relay, and the real verifier. The tests
// run in order on one backend.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, openPage, screenshot, startLab } from "./backend.mjs";

let browser, lab, page, errors;
const dialogs = [];
const actions = [];

before(async () => {
  browser = await launchBrowser();
  lab = await startLab();
  await lab.backend.idle();
  ({ page, errors } = await openPage(browser, lab.backend.url));
  page.on("dialog", async (d) => {
    dialogs.push(d.message());
    if (d.type() === "confirm" && page.dismissNext) {
      page.dismissNext = false;
      await d.dismiss();
    } else {
      await d.accept();
    }
  });
  page.on("request", (r) => { if (r.method() === "POST") actions.push(JSON.parse(r.postData())); });
});

after(async () => {
  await browser?.close();
  lab?.close();
});

// Records the phases the page shows until `until` is shown.
async function phasesUntil(until, within = 60000) {
  const seen = [];
  await eventually(async () => {
    const shown = await page.locator("#phase").textContent();
    if (seen.at(-1) !== shown) seen.push(shown);
    return shown === until;
  }, within);
  return seen;
}

function remote(serial) { return page.locator(`li[data-serial="${serial}"]`); }

// The journal's newest entry, once the page has seen its operation end.
async function newestEntry() {
  const entry = page.locator("#journal > li").first();
  await entry.locator(".tag").filter({ hasNotText: "En cours" }).waitFor();
  return entry.innerText();
}

test("the scan lists the remotes, the bridge port and the release, with guidance", async () => {
  await page.getByText("Version proposée : ZAVevuri 2.0.5 (205)").waitFor();
  const updatable = remote("R58N1A2B3C");
  await updatable.getByText("Mise à jour disponible").waitFor();
  assert.match(await updatable.textContent(), /Android SDK\u202f: 30/);
  assert.match(await updatable.textContent(), /profil valide\u202f: non/);
  assert.match(await remote("R58N7X8Y9Z").textContent(), /acceptez le débogage USB/);
  assert.match(await remote("9A281FFAZ004").textContent(), /Appareil non qualifié/);
  assert.equal(await remote("9A281FFAZ004").getByRole("button").count(), 0);
  await page.getByText("À identifier").waitFor();
  await screenshot(page, "scan");
  assert.deepEqual(errors, []);
});

test("a cancelled confirmation sends nothing", async () => {
  page.dismissNext = true;
  const before = actions.length;
  await remote("R58N1A2B3C").getByRole("button", { name: "Mettre à jour ZAVevuri" }).click();
  assert.match(dialogs.at(-1), /Installer ZAVevuri 2\.0\.5 sur la radiocommande DJI RC Plus \(R58N1A2B3C\)/);
  assert.equal(actions.length, before);
});

test("a failing install shows the error and adb's output as the diagnostic", async () => {
  const s = lab.scenario();
  s.devices[0].faults = { install: { failure: "INSTALL_FAILED_INSUFFICIENT_STORAGE", times: 1 } };
  lab.setScenario(s);
  await remote("R58N1A2B3C").getByRole("button", { name: "Mettre à jour ZAVevuri" }).click();
  await phasesUntil("Échec");
  assert.equal(await page.locator("#message").textContent(),
    "La radiocommande a refusé l’installation : sa mémoire est pleine. Rien n’a été modifié.");
  await page.getByRole("button", { name: "Voir le diagnostic" }).click();
  assert.match(await page.locator("#diagnostic").textContent(), /INSTALL_FAILED_INSUFFICIENT_STORAGE/);
  await screenshot(page, "install-failed");
  await page.getByRole("button", { name: "Fermer" }).click();
});

test("an install shows its phases, keeps the buttons disabled while busy and ends done", async () => {
  // adb's install is held, so the running state stays shown while the test looks at it.
  lab.hold("install");
  let seen;
  try {
    await remote("R58N1A2B3C").getByRole("button", { name: "Mettre à jour ZAVevuri" }).click();
    assert.deepEqual(actions.at(-1), { action: "install", serial: "R58N1A2B3C", confirm: true });
    seen = await phasesUntil("Installation sur la radiocommande…", 120000);
    assert.equal(await page.getByRole("button", { name: "Rechercher les appareils" }).isDisabled(), true);
    await screenshot(page, "install-running");
  } finally {
    lab.release("install");
  }
  // From the held install on, nothing fails.
  const after = await phasesUntil("ZAVevuri installée");
  assert.ok(!after.includes("Échec"), [...seen, ...after].join(" / "));
  assert.equal(await page.locator("#message").textContent(), "ZAVevuri installée · données de l’application conservées.");
  await remote("R58N1A2B3C").getByText("À jour").waitFor();
  assert.equal(await page.locator("#diagnostic-box").isHidden(), true);
  assert.equal(await page.getByRole("button", { name: "Rechercher les appareils" }).isEnabled(), true);
});

test("the cloud profile is prepared and confirmed", async () => {
  await remote("R58N1A2B3C").getByRole("button", { name: "Préparer le profil cloud" }).click();
  assert.match(dialogs.at(-1), /profil cloud/);
  await phasesUntil("Profil cloud prêt", 30000);
  await remote("R58N1A2B3C").getByText("compte provisionné : oui").waitFor();
  await screenshot(page, "cloud-done");
  await lab.backend.idle();
  assert.match(await newestEntry(), /^Préparation du profil cloud\nTerminée\n[^]*\nProfil cloud\nprofil valide\u202f: oui, identité conforme\u202f: oui, compte provisionné\u202f: oui, actif\u202f: oui\n/);
});

test("a bridge is identified, then its firmware replaced with the identity sent back", async () => {
  // The install left only its remote in the list; a scan brings the bridge port back.
  await page.getByRole("button", { name: "Rechercher les appareils" }).click();
  await page.getByRole("button", { name: "Identifier", exact: true }).click();
  await phasesUntil("Bridge identifié", 60000);
  const board = JSON.parse((await import("node:fs")).readFileSync(lab.board + "/board.json", "utf8"));
  await page.getByText("MAC : " + board.mac).waitFor();
  await screenshot(page, "bridge-ready");

  await page.getByRole("button", { name: "Remplacer le programme" }).click();
  assert.ok(dialogs.at(-1).includes("MAC\u202f: " + board.mac), dialogs.at(-1));
  const sent = actions.at(-1);
  assert.equal(sent.action, "bridge_install");
  assert.equal(sent.expected_id, board.mac);
  assert.equal(sent.confirm, true);
  await phasesUntil("Programme du bridge remplacé", 120000);
  assert.equal(await page.locator("#message").textContent(),
    "TQ Bridge USB installé et vérifié. Réglages et zones usine conservés.");
  await lab.backend.idle();
  // Written and verified: the card says it is ready, and the tally counts it.
  await page.getByText("Bridge prêt\u202f: vous pouvez le débrancher.").waitFor();
  assert.equal(await page.locator('#tally [data-count="bridges"]').textContent(), "1");
  await screenshot(page, "bridge-done");
  const entry = await newestEntry();
  assert.match(entry, /^Remplacement du programme du bridge\nTerminé\n/);
  for (const line of [`Modèle\nTQ Bridge USB`, `MAC\n${board.mac}`, `Identité confirmée\n${board.mac}`, "Résultat\nterminé"]) {
    assert.ok(entry.includes("\n" + line + "\n"), entry);
  }
  assert.deepEqual(errors, []);
});
