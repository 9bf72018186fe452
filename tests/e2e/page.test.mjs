import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { launchBrowser, openPage, plainBundle, screenshot, startBackend } from "./backend.mjs";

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
    await page.getByText("Échec").waitFor();
    assert.notEqual((await page.locator("#message").textContent()).trim(), "");
    assert.equal(await page.getByRole("button", { name: "Rechercher les appareils" }).isEnabled(), true);
    assert.equal(await page.locator("#remotes-empty").isVisible(), true);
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
