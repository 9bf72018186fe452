// When something goes wrong in the field: the page tells the operator, in French, what became of
// the device and the one thing to do next, and the card shows the device's true state. Each
// fault is made by the lab's board or remotes and reported by the real tools; every running
// state looked at is held by the lab. The tests run in order on one lab.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, openPage, screenshot, startLab } from "./backend.mjs";

const SERIAL = "R58N1A2B3C";
const RETRY_BRIDGE = /^Ne l’utilisez pas en l’état\u202f: rebranchez-le, identifiez-le de nouveau puis remplacez le programme/;

let browser, lab, page, errors, port;

before(async () => {
  browser = await launchBrowser();
  lab = await startLab();
  await lab.backend.idle();
  ({ page, errors } = await openPage(browser, lab.backend.url));
  page.on("dialog", (d) => d.accept());
  port = (await lab.backend.state()).bridges[0].port;
  logged = await page.locator("#journal > li").count();
});

after(async () => {
  await browser?.close();
  lab?.close();
});

const remote = () => page.locator(`li[data-serial="${SERIAL}"]`);
const bridge = () => page.locator(`li[data-port="${port}"]`);
const text = (selector) => page.locator(selector).textContent();
// The journal's length when the last operation ended. An operation has ended once the journal
// holds a newer entry and that entry is no longer "En cours": looking only for an entry that is
// not "En cours" finds the previous operation's before the page has logged the new one.
let logged = 0;
const ended = async () => {
  logged = await eventually(async () => {
    const entries = page.locator("#journal > li");
    const count = await entries.count();
    if (count <= logged) return null;
    return (await entries.first().locator(".tag").textContent()) !== "En cours" ? count : null;
  }, 120000);
  await lab.backend.idle();
};
function withBoardFault(name, value) {
  const b = lab.boardState();
  b.faults = { ...b.faults, [name]: value };
  lab.setBoardState(b);
}
function withoutBoardFault(name) {
  const b = lab.boardState();
  delete b.faults[name];
  lab.setBoardState(b);
}
// Changes a byte of the board's program, as a flash that went bad would.
function spoilProgram() {
  const fd = fs.openSync(path.join(lab.board, "flash.bin"), "r+");
  try {
    const at = 0x10000 + 0x200;
    const byte = Buffer.alloc(1);
    fs.readSync(fd, byte, 0, 1, at);
    byte[0] ^= 0xff;
    fs.writeSync(fd, byte, 0, 1, at);
  } finally {
    fs.closeSync(fd);
  }
}
async function identify() {
  await bridge().getByRole("button", { name: /^Identifier/ }).click();
  await ended();
  await bridge().getByText("Qualifié").waitFor();
}
async function replace() {
  await bridge().getByRole("button", { name: "Remplacer le programme" }).click();
  await ended();
}

test("the write's bar follows the tool's own percentage while the write is held part-way", async () => {
  await identify();
  const b = lab.boardState();
  b.faults = { ...b.faults, hold: [{ name: "write-part", at: "write", after: 40000 }] };
  lab.setBoardState(b);
  try {
    await bridge().getByRole("button", { name: "Remplacer le programme" }).click();
    await page.locator("#phase", { hasText: /^Écriture du programme du bridge…$/ }).waitFor({ timeout: 120000 });
    const percent = await eventually(async () => {
      const shown = Number.parseInt(await text("#percent"), 10);
      return shown > 30 ? shown : null;
    }, 60000);
    assert.ok(percent < 80, String(percent));
    assert.match(await text("#guidance"), /^Ne débranchez pas le bridge/);
    await screenshot(page, "fault-write-progress");
  } finally {
    lab.boardRelease("write-part");
  }
  await ended();
  await page.locator("#phase", { hasText: /^Programme du bridge remplacé$/ }).waitFor();
  // Written and verified: the card says so, and no further replacement before a new identification.
  await bridge().getByText("Programme remplacé").waitFor();
  assert.equal(await bridge().getByRole("button", { name: "Remplacer le programme" }).isDisabled(), true);
  assert.equal(await text("#guidance"), "");
});

// [name, board fault, the card's tag, the message's start, the hint]
const BRIDGE_CASES = [
  ["a board gone silent during the write", ["stall", "write"], "Programme incomplet",
    /^L’écriture a été interrompue\u202f: le programme du bridge est incomplet\.$/, RETRY_BRIDGE],
  // The board already holds the program: spoilt first, so that what it keeps differs.
  ["a flash that does not keep what is written", ["forget", "at-once", spoilProgram], "Données non conformes",
    /^La mémoire du bridge ne contient pas ce qui a été écrit/, /^Remplacez le programme une nouvelle fois/],
  ["the board gone silent in the read before the write", ["stall", "read"], "Non modifié",
    /^Rien n’a été écrit\u202f: le bridge garde le programme qu’il avait/, /^Vérifiez le câble USB/],
];
for (const [name, [fault, value, arrange], tag, message, hint] of BRIDGE_CASES) {
  test(name + ": told what became of the board and what to do", async () => {
    await identify();
    arrange?.();
    withBoardFault(fault, value);
    try {
      await replace();
    } finally {
      withoutBoardFault(fault);
    }
    assert.equal(await text("#phase"), "Échec");
    assert.match(await text("#message"), message);
    assert.match(await text("#guidance"), hint);
    await bridge().locator(".tag", { hasText: tag }).waitFor();
    assert.equal(await bridge().getByText("Qualifié").count(), 0);
    assert.equal(await bridge().getByRole("button", { name: "Remplacer le programme" }).isDisabled(), true);
    // The journal keeps the backend's own words beside what the operator read.
    const entry = await page.locator("#journal > li").first().innerText();
    assert.match(entry, /\nCe qui s’est passé\n/);
    assert.match(entry, /\nMessage\nLa commande USB a échoué/);
    await screenshot(page, "fault-" + tag.toLowerCase().replace(/\W+/g, "-"));
  });
}

test("a protected region changed by a write is never called kept, not even by a retry", async () => {
  await identify();
  withBoardFault("alter_protected", true);
  try {
    await replace();
  } finally {
    withoutBoardFault("alter_protected");
  }
  assert.match(await text("#message"), /^Les zones protégées du bridge .* ne sont plus celles lues/);
  assert.match(await text("#guidance"), /mettez-le de côté et contactez le support/);
  await bridge().locator(".tag", { hasText: "Zones protégées modifiées" }).waitFor();
  // The retry: refused before it writes, with the same words.
  await bridge().getByRole("button", { name: "Identifier de nouveau" }).click();
  await ended();
  assert.match(await text("#message"), /^Les zones protégées du bridge/);
  await bridge().locator(".tag", { hasText: "Zones protégées modifiées" }).waitFor();
  assert.equal(await bridge().getByRole("button", { name: "Remplacer le programme" }).isDisabled(), true);
});

test("an empty package dump is a remote not read, never a remote without the app", async () => {
  const s = lab.scenario();
  s.devices[0].faults = { dumpsys: { stdout: "", exit: 0, times: 1 } };
  lab.setScenario(s);
  await page.getByRole("button", { name: "Rechercher les appareils" }).click();
  await ended();
  assert.equal(await text("#phase"), "Échec");
  assert.match(await text("#message"), /^ZAVevuri n’a pas pu être relue sur la radiocommande/);
  assert.match(await text("#guidance"), /^Rebranchez la radiocommande puis lancez une recherche/);
  assert.equal(await remote().getByText("ZAVevuri non installée").count(), 0);
});

test("a device the backend names in English is named in French", async () => {
  await page.getByText("Android USB · modèle non qualifié").waitFor();
  assert.equal(await page.getByText("model not qualified").count(), 0);
});

test("a downgrade refused: the card no longer offers the update", async () => {
  await page.getByRole("button", { name: "Rechercher les appareils" }).click();
  await ended();
  await remote().getByText("Mise à jour disponible").waitFor();
  // Meanwhile a newer app reached the remote (another tool, the store).
  const s = lab.scenario();
  Object.assign(s.devices[0], { version_code: 300, version_name: "3.0.0" });
  lab.setScenario(s);
  await remote().getByRole("button", { name: "Mettre à jour ZAVevuri" }).click();
  await ended();
  assert.match(await text("#message"), /^Installation refusée\u202f: la radiocommande porte une ZAVevuri plus récente/);
  assert.match(await text("#guidance"), /Aucune action n’est nécessaire/);
  await remote().locator(".tag", { hasText: "Plus récente que la version proposée" }).waitFor();
  assert.equal(await remote().getByRole("button", { name: "Mettre à jour ZAVevuri" }).isDisabled(), true);
  assert.deepEqual(errors, []);
});

test("each fault the backend names has its words, its next step and, for a device, its card tag", async () => {
  const faults = ["bridge_untouched", "bridge_incomplete", "bridge_unverified", "bridge_data_mismatch",
    "bridge_protected_changed", "remote_not_read", "adb_foreign_server"];
  for (const fault of faults) {
    const said = await page.evaluate((f) => outcomeText("La commande USB a échoué. Vérifiez la connexion de l’appareil puis réessayez.", "", f), fault);
    assert.ok(said.text && !said.text.startsWith("La commande USB"), fault);
    assert.ok(said.hint, fault);
  }
  const foreign = await page.evaluate(() => outcomeText("Another program's adb server holds port 5037: its version is 40, the bundled adb's is 41", "", "adb_foreign_server"));
  assert.match(foreign.text, /^Un autre programme de cet ordinateur utilise son propre serveur adb/);
  assert.match(foreign.hint, /adb kill-server/);
  // A board refused for a reason of its own keeps that reason; the fault adds nothing wrong.
  const refused = await page.evaluate(() => outcomeText("Protection de la carte incompatible. Aucun flash effectué.", "", "bridge_untouched"));
  assert.equal(refused.text, "Protection de la carte incompatible. Aucun flash effectué.");
  // Texts of the product's own: the time-out and a missing temporary folder, in French, named.
  const timeout = await page.evaluate(() => outcomeText("Command timed out after 180 s: /x/BrisoltBackend --flash-tool write-flash", "", ""));
  assert.equal(timeout.text, "L’appareil n’a pas répondu à temps (180\u00a0s).");
  const folder = await page.evaluate(() => outcomeText("Cannot create a temporary folder in /tmp/gone: No such file or directory", "", ""));
  assert.equal(folder.text, "Impossible de créer un dossier de travail dans «\u202f/tmp/gone\u202f»\u202f: dossier introuvable.");
  assert.deepEqual(errors, []);
});
