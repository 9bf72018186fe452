// Test support for the page tests: a copy of the built backend in a temporary folder, started
// as a real process, and Debian's Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const BUILD = process.env.BRISOLT_BUILD_DIR || path.resolve(import.meta.dirname, "../../build-lab");
export const BUILT_ROOT = path.join(BUILD, "BrisoltInstaller.app/Contents/Resources/backend/BrisoltBackend");
export const SHOTS = path.join(BUILD, "e2e-screenshots");

export async function eventually(condition, within = 10000) {
  const deadline = Date.now() + within;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Starts the backend of `root` (a folder holding BrisoltBackend, index.html and assets/).
export async function startBackend(root, env = {}) {
  const endpointFile = path.join(root, "endpoint.json");
  const child = spawn(path.join(root, "BrisoltBackend"), ["--endpoint-file", endpointFile], {
    env: { ...process.env, ...env },
    stdio: "ignore",
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const url = await eventually(() => {
    try {
      return JSON.parse(fs.readFileSync(endpointFile, "utf8")).url;
    } catch {
      return null;
    }
  });
  return {
    url,
    child,
    exited,
    async state() {
      return (await fetch(url + "/state")).json();
    },
    async idle() {
      return eventually(async () => !(await this.state()).busy, 30000);
    },
    stop() {
      if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}

// A bundle with only the backend and its page; callers add assets.
export function plainBundle() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "brisolt-e2e-"));
  fs.copyFileSync(path.join(BUILT_ROOT, "BrisoltBackend"), path.join(root, "BrisoltBackend"));
  fs.chmodSync(path.join(root, "BrisoltBackend"), 0o755);
  fs.copyFileSync(path.join(BUILT_ROOT, "index.html"), path.join(root, "index.html"));
  fs.mkdirSync(path.join(root, "assets"));
  return root;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// Opens the page and records every console error, page error and failed answer (a 404 for an
// icon the browser asks for on its own counts too).
export async function openPage(browser, url, viewport = { width: 1024, height: 720 }, options = {}) {
  const page = await browser.newPage({ viewport, ...options });
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("response", (r) => { if (r.status() >= 400) errors.push(r.status() + " " + r.url()); });
  await page.goto(url + "/");
  return { page, errors };
}

export async function screenshot(page, name, { fullPage = true } = {}) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + ".png"), fullPage });
}

// The demo lab (lab/demo.py): simulated remotes, the emulated board with the real flashing
// tool, and the relay, in a temporary folder.
export async function startLab() {
  const { execFileSync } = await import("node:child_process");
  const into = fs.mkdtempSync(path.join(os.tmpdir(), "brisolt-e2e-lab-"));
  const repo = path.resolve(import.meta.dirname, "../..");
  const lab = JSON.parse(execFileSync("python3", [path.join(repo, "lab/demo.py"), "prepare",
    "--into", into, "--build", BUILD], { encoding: "utf8" }));
  const root = path.dirname(lab.backend);
  // The backend's temporary folder inside the lab's, so that the release it keeps goes with the
  // lab even though the backend is killed, with no chance to remove it itself.
  const tmp = path.join(into, "tmp");
  fs.mkdirSync(tmp);
  let backend;
  try {
    backend = await startBackend(root, { ...lab.env, TMPDIR: tmp });
  } catch (e) {
    for (const pid of [lab.relay_pid, lab.board_pid]) process.kill(-pid, "SIGTERM");
    throw e;
  }
  return {
    ...lab,
    backend,
    scenario() { return JSON.parse(fs.readFileSync(lab.scenario, "utf8")); },
    // Whole at once: the lab's adb and its remotes read the scenario at any time, and a file
    // caught half written reads as no remotes at all. The remotes follow at the backend's next
    // adb call, or at once with syncDevices().
    setScenario(s) {
      fs.writeFileSync(lab.scenario + ".new", JSON.stringify(s));
      fs.renameSync(lab.scenario + ".new", lab.scenario);
    },
    // Plugs and pulls the remotes to match the scenario now, without a call of the backend's,
    // and returns once adb's server lists them: the backend's device watch (adb's own tracking)
    // then sees them come and go. Call it after a change of which remotes are present.
    syncDevices() {
      execFileSync(path.join(root, "assets/platform-tools/adb"), ["lab-sync"],
        { env: { ...process.env, ...lab.env }, stdio: "ignore", timeout: 60000 });
    },
    // Holds every later call of an adb command (install, model, dumpsys…) before it answers,
    // so that a test can look at the state it leaves shown; let each call go with release().
    hold(command) {
      const s = this.scenario();
      s.hold = [...new Set([...(s.hold || []), command])];
      this.setScenario(s);
    },
    // Lets one held call go on and holds no further ones.
    release(command) {
      const s = this.scenario();
      s.hold = (s.hold || []).filter((c) => c !== command);
      this.setScenario(s);
      fs.writeFileSync(lab.scenario + ".release-" + command, "");
    },
    // The simulated board's description (board.json: MAC, protections, faults).
    boardState() { return JSON.parse(fs.readFileSync(path.join(lab.board, "board.json"), "utf8")); },
    setBoardState(b) {
      // Whole at once: a command may read it while a held one waits.
      const file = path.join(lab.board, "board.json");
      fs.writeFileSync(file + ".new", JSON.stringify(b));
      fs.renameSync(file + ".new", file);
    },
    // Holds the emulated board's answers during a flashing-tool command, until boardRelease()
    // lets it go: "write-flash" at the write, "read-flash" at a read, "verify-flash" at the
    // digest; any other command (chip-id…) right after the next connection's sync. The tool
    // waits as for a slow board; the hold gives up by itself after a minute.
    boardHold(command) {
      const at = { "write-flash": "write", "read-flash": "read", "verify-flash": "md5" }[command] || "security";
      const b = this.boardState();
      const holds = (b.faults?.hold || []).filter((h) => h.name !== command);
      b.faults = { ...b.faults, hold: [...holds, { name: command, at }] };
      this.setBoardState(b);
    },
    // Lets the held command go on and holds it no more.
    boardRelease(command) {
      const b = this.boardState();
      b.faults = { ...b.faults, hold: (b.faults?.hold || []).filter((h) => h.name !== command) };
      this.setBoardState(b);
      fs.writeFileSync(path.join(lab.board, "release-" + command), "");
    },
    close() {
      backend.stop();
      // The lab's adb server, and with it the emulated remotes.
      try {
        execFileSync(path.join(root, "assets/platform-tools/adb"), ["kill-server"],
          { env: { ...process.env, ...lab.env }, stdio: "ignore", timeout: 60000 });
      } catch { /* none was running */ }
      for (const pid of [lab.relay_pid, lab.board_pid]) {
        try { process.kill(-pid, "SIGTERM"); } catch { /* already gone */ }
      }
      fs.rmSync(into, { recursive: true, force: true });
    },
  };
}
