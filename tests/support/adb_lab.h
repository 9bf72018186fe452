#pragma once
// The lab's adb in a bundle: the fake adb placed at assets/platform-tools/adb with its scenario
// file beside it (lab/adb/adb.py describes the scenario). Tests write the scenario, run the
// backend, and read back what the fake adb saw and what it changed.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/core/backend.h"
#include "backend/core/json.h"
#include "tests/support/process.h"

namespace brisolt::test {

namespace fs = std::filesystem;

// A qualified remote with the companion app `version_code` (0: not installed): model
// "DJI RC Plus", SDK "30", on USB path 1-1. `overrides` replaces or adds scenario keys.
Json fake_remote(const std::string& serial, long long version_code = 0,
                 const Json& overrides = Json::object());

class AdbLab {
  public:
    // Places the fake adb under `assets` with a scenario that lists no device.
    explicit AdbLab(const fs::path& assets);

    fs::path adb() const { return adb_; }
    fs::path scenario_file() const { return adb_.parent_path() / "scenario.json"; }

    // Replaces the scenario (and forgets the calls seen so far).
    void set(const Json& scenario);
    void set_devices(const std::vector<Json>& devices);
    // The scenario as the fake adb left it (installed versions, counters).
    Json scenario() const;
    // The device of that serial in the scenario; null when absent.
    Json device(const std::string& serial) const;
    // Every command line received, without the program, in order.
    std::vector<std::vector<std::string>> calls() const;
    // The process ids of those calls, in the same order.
    std::vector<int> pids() const;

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
