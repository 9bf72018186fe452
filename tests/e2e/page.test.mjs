import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, openPage, plainBundle, screenshot, startBackend } from "./backend.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test("the page loads under the backend's CSP, shows the state and quits", async () => {
  const root = plainBundle();
  const backend = await startBackend(root);
  try {
    await backend.idle();
    const { page, errors } = await openPage(browser, backend.url, { width: 760, height: 580 });
    // The first scan cannot run in this bundle (no adb): the page shows the failure and its cause.
    await page.locator("#phase", { hasText: "Échec" }).waitFor();
    assert.notEqual((await page.locator("#message").textContent()).trim(), "");
    assert.equal(await page.getByRole("button", { name: "Rechercher les appareils" }).isEnabled(), true);
    assert.equal(await page.locator("#remotes-empty").isVisible(), true);
    // That scan ended before the page opened: the page did not see it, so it is not journalled.
    assert.equal(await page.locator("#journal-empty").isVisible(), true);
    await screenshot(page, "page-small-window");

    await page.getByRole("button", { name: "Quitter" }).click();
    await page.getByText("L’utilitaire est fermé.").waitFor();
    assert.equal(await backend.exited, 0);
    assert.equal(await page.getByRole("button", { name: "Rechercher les appareils" }).isDisabled(), true);
    assert.deepEqual(errors, []);
  } finally {
    backend.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test("the first scan is journalled when the page sees it run", async () => {
  const root = plainBundle();
  // An adb that answers the scan's listing only when the test lets it, through a FIFO (and in
  // any case gives up after a minute, should the test end without letting it).
  const gate = path.join(root, "gate");
  execFileSync("mkfifo", [gate]);
  // Whether someone waited at the gate and was let through.
  const letGo = () => {
    try {
      const fd = fs.openSync(gate, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
      fs.writeSync(fd, "go\n");
      fs.closeSync(fd);
      return true;
    } catch {
      return false;
    }
  };
  fs.mkdirSync(path.join(root, "assets/platform-tools"), { recursive: true });
  fs.writeFileSync(path.join(root, "assets/platform-tools/adb"),
    `#!/bin/sh\ntimeout 60 head -n 1 '${gate}' > /dev/null\necho 'List of devices attached'\n`,
    { mode: 0o755 });
  fs.mkdirSync(path.join(root, "ports"));
  // No port, and a relay that refuses the connection: the scan then fails on the release.
  const backend = await startBackend(root, {
    BRISOLT_PORT_PATTERNS: path.join(root, "ports/tty*"),
    BRISOLT_CONNECT_TO: "relay.brisolt.test:443:127.0.0.1:1",
  });
  try {
    const { page, errors } = await openPage(browser, backend.url);
    await page.getByText("Recherche des appareils…").waitFor();
    const entry = page.locator("#journal > li");
    await entry.locator(".tag", { hasText: "En cours" }).waitFor();
    await eventually(letGo);
    await backend.idle();
    await entry.locator(".tag", { hasText: "Échec" }).waitFor();
    const text = await entry.innerText();
    assert.match(text, /^Recherche des appareils/);
    assert.match(text, /Début\s+\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(déjà en cours à l’ouverture de la page\)/);
    // The backend's own message as it came, and what the operator read of it.
    assert.match(text, /\nMessage\nDownload failed: /);
    assert.ok(text.includes("Ce qui s’est passé\n" + await page.locator("#message").textContent()), text);
    // The scan read neither remotes nor a release: the entry holds none.
    assert.doesNotMatch(text, /trouvé|proposée|Diagnostic/);
    assert.equal(await entry.count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    letGo();
    backend.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
