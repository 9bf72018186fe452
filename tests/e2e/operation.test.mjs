// What the operator sees of an operation, in a window of the shell's smallest size (760×580):
// the status in view with the acting card, a new operation shown as new, life during long steps,
// cards that tell the truth, hints beside the backend's message, and where the focus goes.
// Every running state is looked at while the lab holds it. The tests run in order on one lab.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, openPage, screenshot, startLab } from "./backend.mjs";

const SMALL = { width: 760, height: 580 };
const USB_FAILED = "La commande USB a échoué. Vérifiez la connexion de l’appareil puis réessayez.";
const SERIAL = "R58N1A2B3C";

let browser, lab, page, errors, port, mac;
const dialogs = [];

before(async () => {
  browser = await launchBrowser();
  lab = await startLab();
  await lab.backend.idle();
  ({ page, errors } = await openPage(browser, lab.backend.url, SMALL));
  page.on("dialog", (d) => { dialogs.push(d.message()); d.accept(); });
  port = (await lab.backend.state()).bridges[0].port;
  mac = lab.boardState().mac;
});

after(async () => {
  await browser?.close();
  lab?.close();
});

const remote = (serial = SERIAL) => page.locator(`li[data-serial="${serial}"]`);
const bridge = () => page.locator(`li[data-port="${port}"]`);
const text = (selector) => page.locator(selector).textContent();
const phaseShown = (phase, timeout = 120000) =>
  page.locator("#phase", { hasText: new RegExp("^" + phase.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$") }).waitFor({ timeout });

// The phase, the progress bar and the message lie inside the window, with the acting card's
// head below the top bar; and no horizontal scrollbar.
async function inView(card) {
  const within = async (selector) => {
    const box = await page.locator(selector).boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= SMALL.height && box.x >= 0 &&
      box.x + box.width <= SMALL.width, `${selector} out of view: ${JSON.stringify(box)}`);
  };
  for (const selector of ["#phase", "#progress", "#status-body"]) await within(selector);
  if (card) {
    const bar = await page.locator("#top").boundingBox();
    const box = await card.boundingBox();
    assert.ok(box && box.y >= bar.y + bar.height - 1 && box.y + 40 <= SMALL.height,
      `acting card out of view: ${JSON.stringify(box)} under a bar ending at ${bar.y + bar.height}`);
  }
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), SMALL.width);
}

const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);

// The window as it is, at the smallest size and at 1280×800.
async function shots(name) {
  await screenshot(page, name + "-760", { fullPage: false });
  await page.setViewportSize({ width: 1280, height: 800 });
  await screenshot(page, name + "-1280", { fullPage: false });
  await page.setViewportSize(SMALL);
}

// Holds an adb command (or a board's tool command) for the time of `look`.
async function holding(hold, release, command, look) {
  hold(command);
  try {
    await look();
  } finally {
    release(command);
  }
}
const adb = (command, look) => holding((c) => lab.hold(c), (c) => lab.release(c), command, look);
const board = (command, look) => holding((c) => lab.boardHold(c), (c) => lab.boardRelease(c), command, look);

test("at rest: no status block and no horizontal scrollbar", async () => {
  await remote().getByText("Mise à jour disponible").waitFor();
  assert.equal(await page.locator("#status").isHidden(), true);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), SMALL.width);
  await shots("rest");
});

test("diagnostics and messages with a known cause get a hint; others none", async () => {
  const PROTECTION = "Protection de la carte incompatible. Aucun flash effectué.";
  const cases = [
    [USB_FAILED, "adb: failed to install /tmp/x/companion.apk: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n", /^La mémoire de la radiocommande est pleine/],
    [USB_FAILED, "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]", /plus récente que la version proposée/],
    [USB_FAILED, "Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package fr.velmor.skyvane.alerts signatures do not match previously installed version; ignoring!]", /pas signée comme/],
    [USB_FAILED, "Failure [INSTALL_FAILED_OLDER_SDK: Failed parse during installPackageLI: /data/app/vmdl.tmp/base.apk (at Binary XML file line #7): Requires newer sdk version #30 (current version is #29)]", /version d’Android .* trop ancienne/],
    [USB_FAILED, "Failure [INSTALL_FAILED_NO_MATCHING_ABIS: Failed to extract native libraries, res=-113]", /processeur/],
    [PROTECTION, "", /Secure Boot\) ou le chiffrement de la flash \(Flash Encryption/],
    [USB_FAILED, "Secure Boot: Enabled\nFlash Encryption: Disabled", /^Le démarrage sécurisé \(Secure Boot\) est activé/],
    [USB_FAILED, "Secure Boot: Disabled\nFlash Encryption: Enabled", /^Le chiffrement de la flash \(Flash Encryption\) est activé/],
    [USB_FAILED, "A fatal error occurred: The 'chip-id' command is not available in Secure Download Mode.", /Secure Download Mode/],
    ["An authorized physical USB connection is required", "", /n’est plus vue en USB/],
    [USB_FAILED, "error: device 'R58N1A2B3C' not found\n", /n’est plus vue en USB/],
    [USB_FAILED, "adb: failed to install companion.apk: Failure [INSTALL_PARSE_FAILED_NO_CERTIFICATES]", null],
    [USB_FAILED, "Secure Boot: Disabled\nFlash Encryption: Disabled", null],
    ["Downgrade refused", "", /Aucune action n’est nécessaire/],
    ["Unknown action", "", /contactez le support/],
  ];
  for (const [message, diagnostic, want] of cases) {
    const hint = await page.evaluate(([m, d]) => outcomeText(m, d, "").hint, [message, diagnostic]);
    if (want) assert.match(hint, want, diagnostic || message);
    else assert.equal(hint, "", diagnostic || message);
  }
});

test("a failing install: the status in view with its card, the focus on it, then a hint and no jump", async () => {
  const s = lab.scenario();
  s.devices[0].faults = { install: { failure: "INSTALL_FAILED_INSUFFICIENT_STORAGE", times: 1 } };
  lab.setScenario(s);
  let top;
  await adb("install", async () => {
    // From the keyboard: the pressed button is disabled while the operation runs.
    await remote().getByRole("button", { name: "Mettre à jour ZAVevuri" }).focus();
    await page.keyboard.press("Enter");
    await phaseShown("Installation sur la radiocommande…");
    await inView(remote());
    assert.equal(await focused(), "status");
    assert.equal(await text("#operation"), "Installation de ZAVevuri · " + SERIAL);
    await shots("install-running");
    top = (await remote().boundingBox()).y;
  });
  await phaseShown("Échec");
  // The remote's own refusal, not a USB fault: message and hint agree.
  assert.equal(await text("#message"), "La radiocommande a refusé l’installation : sa mémoire est pleine. Rien n’a été modifié.");
  assert.match(await text("#guidance"), /^La mémoire de la radiocommande est pleine/);
  assert.equal((await remote().boundingBox()).y, top, "the card moved when the result came");
  await inView(remote());
  assert.equal(await focused(), "status");
  await shots("install-failed");
  await page.getByRole("button", { name: "Voir le diagnostic" }).click();
  assert.match(await text("#diagnostic"), /INSTALL_FAILED_INSUFFICIENT_STORAGE/);
  await shots("install-failed-diagnostic");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#diagnostic-box").isHidden(), true);
  assert.notEqual(await focused(), "BODY");
});

test("a new operation shows as new at once, never under the last one's failure", async () => {
  lab.hold("install");
  try {
    await adb("model", async () => {
      await remote().getByRole("button", { name: "Mettre à jour ZAVevuri" }).click();
      // The backend still shows the failed install: the page shows the one it started.
      await phaseShown("Démarrage…");
      assert.equal((await lab.backend.state()).phase, "error");
      assert.equal(await text("#message"), "");
      assert.equal(await text("#guidance"), "");
      assert.equal(await page.locator("#diagnostic-open").isHidden(), true);
      assert.equal(await page.locator("#progress:indeterminate").count(), 1);
      await inView(remote());
      await shots("install-starting");
    });
    // While it runs, the backend keeps the last message: the page does not show it.
    await phaseShown("Installation sur la radiocommande…");
    assert.equal((await lab.backend.state()).message, USB_FAILED);
    assert.equal(await text("#message"), "");
    assert.equal(await text("#percent"), "85\u202F%");
  } finally {
    lab.release("install");
  }
  await phaseShown("ZAVevuri installée");
  assert.equal(await text("#message"), "ZAVevuri installée · données de l’application conservées.");
  await remote().getByText("À jour").waitFor();
  await inView(remote());
  // The install's state holds only its remote: the others keep what the scan read of them.
  assert.match(await remote("R58N7X8Y9Z").textContent(), /Non autorisée/);
  assert.match(await remote("9A281FFAZ004").textContent(), /Non qualifiée/);
  await shots("install-done");
});

test("a cloud preparation keeps its card in view and ends with the card saying the profile is ready", async () => {
  await adb("prepare", async () => {
    await remote().getByRole("button", { name: "Préparer le profil cloud" }).click();
    await phaseShown("Préparation du profil cloud…");
    await inView(remote());
    await shots("cloud-running");
  });
  await phaseShown("Profil cloud prêt");
  await lab.backend.idle();
  await remote().locator(".tag", { hasText: "Profil cloud prêt" }).waitFor();
  await inView(remote());
  await shots("cloud-done");
});

test("a scan shows in the status, with the focus on it", async () => {
  await adb("devices", async () => {
    await page.getByRole("button", { name: "Rechercher les appareils" }).click();
    await phaseShown("Recherche des appareils…");
    // Not the last operation's 100 %, which the backend keeps during a scan.
    assert.equal((await lab.backend.state()).progress, 100);
    assert.equal(await page.locator("#progress:indeterminate").count(), 1);
    assert.equal(await text("#percent"), "");
    await inView(null);
    assert.equal(await focused(), "status");
    await shots("scan-running");
  });
  await phaseShown("Recherche terminée");
  await lab.backend.idle();
});

test("an identification and a write show that work goes on; the write warns not to unplug", async () => {
  const elapsed = () => text("#elapsed");
  await board("chip-id", async () => {
    await bridge().getByRole("button", { name: "Identifier" }).click();
    await phaseShown("Identification du bridge…");
    assert.equal(await page.locator("#progress:indeterminate").count(), 1);
    const first = await elapsed();
    assert.match(first, /^\d+\u00a0s$/);
    await eventually(async () => (await elapsed()) !== first, 30000);
    await inView(bridge());
    await shots("bridge-identifying");
  });
  await phaseShown("Bridge identifié");
  await lab.backend.idle();
  await bridge().getByText("Qualifié").waitFor();

  await board("write-flash", async () => {
    await bridge().getByRole("button", { name: "Remplacer le programme" }).click();
    // The question names the board, the version written and that it stays plugged in.
    for (const part of [port, "MAC\u202F: " + mac, "Version écrite\u202F: ", "doit rester branché"]) {
      assert.ok(dialogs.at(-1).includes(part), dialogs.at(-1));
    }
    await phaseShown("Écriture du programme du bridge…");
    assert.match(await text("#guidance"), /^Ne débranchez pas le bridge/);
    assert.equal(await page.locator("#guidance").isVisible(), true);
    assert.equal(await text("#percent"), "30\u202F%");
    const first = await elapsed();
    await eventually(async () => (await elapsed()) !== first, 30000);
    await inView(bridge());
    assert.equal(await focused(), "status");
    await shots("bridge-writing");
  });
  await phaseShown("Programme du bridge remplacé");
  // Seen over (the final reset has run): the warning goes.
  await page.locator("#journal > li").first().locator(".tag", { hasText: /^Terminé$/ }).waitFor();
  assert.equal(await text("#guidance"), "");
  await inView(bridge());
  await shots("bridge-done");
});

test("a board refused at a new identification no longer shows qualified", async () => {
  const saved = lab.boardState();
  lab.setBoardState({ ...saved, secure_boot: true });
  try {
    await bridge().getByRole("button", { name: "Identifier de nouveau" }).click();
    await phaseShown("Échec");
    await lab.backend.idle();
  } finally {
    lab.setBoardState(saved);
  }
  await bridge().getByText("Refusé").waitFor();
  assert.equal(await text("#message"), "Protection de la carte incompatible. Aucun flash effectué.");
  assert.match(await text("#guidance"), /Secure Boot.*Flash Encryption/);
  assert.equal(await bridge().getByText("Qualifié").count(), 0);
  assert.equal(await bridge().getByRole("button", { name: "Remplacer le programme" }).isDisabled(), true);
  await inView(bridge());
  await shots("bridge-refused");
});

test("a remote unplugged during an operation shows so", async () => {
  await adb("prepare", async () => {
    await remote().getByRole("button", { name: "Préparer de nouveau le profil cloud" }).click();
    await phaseShown("Préparation du profil cloud…");
    // Gone from the held call on.
    const s = lab.scenario();
    s.devices[0].unplug_after = s._calls;
    lab.setScenario(s);
  });
  await phaseShown("Échec");
  await lab.backend.idle();
  // The device watch sees it gone: the card says so, and that its operation failed.
  await remote().getByText("Débranché").waitFor();
  await remote().locator(".tag", { hasText: /^Échec$/ }).waitFor();
  assert.match(await text("#guidance"), /n’est plus vue en USB/);
  assert.equal(await remote().getByRole("button").count(), 0);
  await inView(remote());
  // The failed preparation's journal entry keeps the flags the page saw.
  assert.match(await page.locator("#journal > li").first().innerText(), /^Préparation du profil cloud\nÉchec\n[^]*\nProfil cloud\nprofil valide/);
  await shots("remote-gone");
  assert.deepEqual(errors, []);
});

test("after Quitter, a neutral closing notice without the last error", async () => {
  await page.getByRole("button", { name: "Quitter" }).click();
  await page.getByText("L’utilitaire est fermé. Vous pouvez fermer cette fenêtre.").waitFor();
  assert.equal(await text("#phase"), "Utilitaire fermé");
  assert.equal(await page.locator("#phase.error").count(), 0);
  assert.equal(await text("#message"), "");
  assert.equal(await text("#guidance"), "");
  assert.equal(await page.locator("#notice.bad").count(), 0);
  assert.equal(await focused(), "status");
  await shots("closed");
});
