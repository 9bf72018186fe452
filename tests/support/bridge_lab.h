#pragma once
// Test support for the bridge: the lab's bridge files, a simulated board behind the board
// simulator, and a lab bundle whose flashing tool is that simulator.
#include <optional>
#include <string>
#include <vector>

#include "backend/core/json.h"
#include "tests/support/process.h"

namespace brisolt::test {

inline const std::string kLabMac = "30:ed:a0:1f:6c:84";

struct BridgeFilesOptions {
    std::string mac = kLabMac;
    std::optional<size_t> firmware_size{};  // pad firmware.bin to exactly this many bytes
    // The image header's chip ID and chip revision range ("MIN:MAX", major * 100 + minor), for
    // an image the flashing tool refuses on the lab's board; empty: one it writes.
    std::optional<int> image_chip_id{};
    std::string image_revisions{};
};

// Runs lab/board/make_bridge_files.py: firmware.bin, partitions.bin and the matching
// profile.json into `bridge` (when not empty), a simulated board into `board` (when not empty).
void make_bridge_files(const fs::path& bridge, const fs::path& board,
                       const BridgeFilesOptions& options = {});

// A lab bundle (a copy of the built backend with the simulator as assets/flash-tool/esptool
// and the lab's bridge files in assets/bridge/), a simulated board, a private folder of serial
// ports holding ttyACM0 (the board's port), and a private temporary folder for the backend.
class BridgeLab {
  public:
    explicit BridgeLab(const BridgeFilesOptions& options = {});

    const Bundle& bundle() const { return bundle_; }
    fs::path bridge_dir() const { return bundle_.assets() / "bridge"; }
    fs::path board_dir() const { return dir_.path() / "board"; }
    fs::path ports_dir() const { return dir_.path() / "dev"; }
    fs::path tmp_dir() const { return dir_.path() / "tmp"; }
    std::string port() const { return (ports_dir() / "ttyACM0").string(); }

    // The backend's environment: the port patterns over ports_dir(), the board folder for the
    // simulator, and TMPDIR = tmp_dir().
    std::map<std::string, std::string> env() const;
    // Adds another port path (a plain file) under ports_dir().
    std::string add_port(const std::string& name) const;

    Json board() const;
    void set_board(const Json& board) const;
    // Sets board.json's faults[name] = value.
    void set_fault(const std::string& name, const Json& value) const;
    // Lets the simulator go on past a held command ("hold" fault).
    void release(const std::string& command) const;

    Json profile() const;
    void set_profile(const Json& profile) const;

    // The simulator's log: one entry per invocation, in order; and just the command names
    // ("reset" for the final hard reset).
    std::vector<Json> log() const;
    std::vector<std::string> commands() const;
    // The worker processes of a tool that runs as two ("fork" fault): pid, parent, pgid, command.
    std::vector<Json> workers() const;

    std::string flash() const;  // the whole flash
    void poke_flash(size_t offset, const std::string& bytes) const;
    // Names left in tmp_dir().
    std::vector<std::string> leftovers() const;

  private:
    TempDir dir_;
    Bundle bundle_;
};

// The backend of a lab bundle, as a real process: actions through the HTTP API.
class BridgeBackend {
  public:
    // `extra_env` adds to (or replaces) the lab's environment, e.g. BRISOLT_TOOL_TIMEOUTS.
    explicit BridgeBackend(const BridgeLab& lab,
                           const std::map<std::string, std::string>& extra_env = {});
    Json state();
    // Posts an action with confirm true; expects 202.
    void post(const Json& action);
    // Waits until the backend is no longer busy, and returns STATE then.
    Json settle(std::chrono::milliseconds within = 60s);
    // Posts and settles.
    Json act(const Json& action, std::chrono::milliseconds within = 60s);
    Json inspect(const std::string& port) {
        return act({{"action", "bridge_inspect"}, {"serial", port}});
    }
    Json install(const std::string& port, const std::string& expected_id) {
        return act({{"action", "bridge_install"}, {"serial", port}, {"expected_id", expected_id}});
    }

  private:
    RunningBackend backend_;
    std::string token_;
};

}  // namespace brisolt::test
