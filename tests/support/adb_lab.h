#pragma once
// The lab's adb in a bundle: the lab's adb program placed at assets/platform-tools/adb with its
// scenario file beside it. It runs the real adb, client and server, on remotes emulated at the adb
// protocol (lab/adb/remote.py describes the scenario). Tests write the scenario, run the backend,
// and read back the command lines adb was given and what the remotes changed.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/core/backend.h"
#include "backend/core/json.h"
#include "tests/support/process.h"

namespace brisolt::test {

namespace fs = std::filesystem;

// A qualified remote with the companion app `version_code` (0: not installed): model
// "DJI RC Plus", SDK "30", on the lab's USB bus. `overrides` replaces or adds scenario keys.
Json fake_remote(const std::string& serial, long long version_code = 0,
                 const Json& overrides = Json::object());

// The serial of a remote attached over the network ("usb": null): a free loopback address and
// port, where the remote listens.
std::string network_serial();

class AdbLab {
  public:
    // Places the lab's adb under `assets` with a scenario that lists no device.
    explicit AdbLab(const fs::path& assets);
    // Ends the adb server the lab started, and with it the remotes.
    ~AdbLab();
    AdbLab(const AdbLab&) = delete;
    AdbLab& operator=(const AdbLab&) = delete;

    fs::path adb() const { return adb_; }
    fs::path scenario_file() const { return adb_.parent_path() / "scenario.json"; }

    // Replaces the scenario (and forgets the calls seen so far). The remotes follow at the next
    // adb call: those that left the scenario leave the bus, new ones arrive.
    void set(const Json& scenario);
    void set_devices(const std::vector<Json>& devices);
    // Plugs and pulls remotes now to match the scenario, without any call of the backend's, and
    // returns once adb's server lists them (`adb lab-sync`), so that adb's own tracking sees them
    // come and go. A no-op while no server runs, and when nothing changed.
    void sync() const;
    // The scenario as the remotes left it (installed versions, counters).
    Json scenario() const;
    // The device of that serial in the scenario; null when absent.
    Json device(const std::string& serial) const;
    // Every command line adb was given, without the program, in order.
    std::vector<std::vector<std::string>> calls() const;
    // The process ids of those calls, in the same order.
    std::vector<int> pids() const;
    // Ends the lab's adb server (a no-op when none runs).
    void kill_server() const;

  private:
    fs::path adb_;
};

// A backend object in a temporary folder with the lab's adb in its assets, for tests that drive
// the Android actions in the test process.
struct LabBackend {
    TempDir root{"brisolt-android-"};
    Backend backend{root.path()};
    AdbLab lab{backend.ASSETS};
};

}  // namespace brisolt::test
