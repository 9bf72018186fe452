#pragma once
// Test support for the bridge: the lab's bridge files, the lab's board (lab/board/board.py, an
// ESP32-P4 emulated at its serial protocol on a pseudo-terminal), and a lab bundle whose
// flashing tool is the lab's launcher of the real esptool.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/json.h"
#include "tests/support/process.h"
#include "tests/support/run_log.h"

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
// profile.json into `bridge` (when not empty), a board folder into `board` (when not empty).
void make_bridge_files(const fs::path& bridge, const fs::path& board,
                       const BridgeFilesOptions& options = {});

// A lab bundle (a copy of the built backend with the lab's flashing tool in
// assets/flash-tool/ and the lab's bridge files in assets/bridge/), the lab's board served on
// ttyACM0 of a private folder of serial ports, and a private temporary folder for the backend.
// The board process ends with the lab (or with the test process).
class BridgeLab {
  public:
    explicit BridgeLab(const BridgeFilesOptions& options = {});
    ~BridgeLab();

    const Bundle& bundle() const { return bundle_; }
    fs::path bridge_dir() const { return bundle_.assets() / "bridge"; }
    fs::path board_dir() const { return dir_.path() / "board"; }
    fs::path ports_dir() const { return dir_.path() / "dev"; }
    fs::path tmp_dir() const { return dir_.path() / "tmp"; }
    std::string port() const { return (ports_dir() / "ttyACM0").string(); }

    // The backend's environment: the port patterns over ports_dir(), the board folder (where
    // the lab's flashing tool notes its invocations), TMPDIR = tmp_dir(), and the runner's
    // record of the commands it ran (runs()).
    std::map<std::string, std::string> env() const;
    RunLog runs() const { return RunLog(dir_.path() / "runs.jsonl"); }
    // Adds another port path (a plain file) under ports_dir().
    std::string add_port(const std::string& name) const;

    Json board() const;
    void set_board(const Json& board) const;
    // Sets board.json's faults[name] = value (read by the board at every session's start).
    void set_fault(const std::string& name, const Json& value) const;
    // Holds the board's answer, named `name`: in session `session` (1 for the first command a
    // lab's board serves) before its first answer after the sync, or with `at` a phase
    // ("write", "read", "md5"), before the first answer of that phase in any session.
    void hold(const std::string& name, int session) const;
    void hold_at(const std::string& name, const std::string& phase) const;
    // The hold part-way through a phase: once more than `after` of its bytes have come.
    void hold_at(const std::string& name, const std::string& phase, size_t after) const;
    // Lets the board answer past the hold `name`.
    void release(const std::string& name) const;
    // Pulls the board out: the board process ends and its port goes.
    void unplug();
    // Another program opens the port and locks it, as long as the lab lives.
    void hold_port();

    Json profile() const;
    void set_profile(const Json& profile) const;

    // The flashing tool's invocations, noted by the lab's launcher before the tool starts, in
    // order; and just the command names ("reset" for the final hard reset).
    std::vector<Json> log() const;
    std::vector<std::string> commands() const;
    // The child processes of a tool that runs as two (BRISOLT_LAB_TOOL_PROCESSES=2): pid,
    // parent, pgid, command.
    std::vector<Json> workers() const;
    // The sessions the board served (one per port close): session, ops (the phases seen).
    std::vector<Json> sessions() const;

    std::string flash() const;  // the whole flash
    void poke_flash(size_t offset, const std::string& bytes) const;
    // Names left in tmp_dir().
    std::vector<std::string> leftovers() const;

  private:
    TempDir dir_;
    Bundle bundle_;
    std::unique_ptr<Process> board_;
    std::unique_ptr<Process> holder_;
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
