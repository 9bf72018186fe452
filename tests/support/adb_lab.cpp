/*
 * Drives the lab's adb from tests through files named after the scenario path: `.adb/port` is
 * checked as the sign of a started server, `.log` holds one JSON object per call, and `.new`
 * stages a rewrite. The constructor copies the program into place and writes a scenario without
 * devices, which later calls build on. set() swaps the scenario and clears the log, so calls() and
 * pids() cover only what ran since. The destructor ends the server through kill_server().
 */
#include "tests/support/adb_lab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "backend/core/run.h"
#include "tests/support/build_paths.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace brisolt::test {

Json fake_remote(const std::string& serial, long long version_code, const Json& overrides) {
    Json d = {{"serial", serial},
              {"state", "device"},
              {"usb", "1-1"},
              {"model", "DJI RC Plus"},
              {"sdk", "30"}};
    // With a code of 0 or less both version keys stay absent, unless `overrides` brings them.
    if (version_code > 0) {
        d["version_code"] = version_code;
        // The last two digits become the minor and patch parts: 1234 gives "12.3.4", and 105 gives
        // "1.0.5".
        d["version_name"] = std::to_string(version_code / 100) + "." +
                            std::to_string(version_code / 10 % 10) + "." +
                            std::to_string(version_code % 10);
    }
    // Applied last, so an override wins over every default above; a null value is stored as null
    // and does not remove the key.
    for (const auto& [k, v] : overrides.items()) d[k] = v;
    return d;
}

std::string network_serial() {
    return "127.0.0.1:" + std::to_string(free_loopback_port());
}

AdbLab::AdbLab(const fs::path& assets) : adb_(assets / "platform-tools" / "adb") {
    fs::create_directories(adb_.parent_path());
    fs::copy_file(BRISOLT_LAB_ADB_PROGRAM, adb_, fs::copy_options::overwrite_existing);
    fs::permissions(adb_, fs::perms(0755));
    set({{"devices", Json::array()}});
}

AdbLab::~AdbLab() {
    kill_server();
}

void AdbLab::kill_server() const {
    // The program may have been removed by a test; the server it started is ended all the same.
    if (!fs::exists(scenario_file().string() + ".adb/port")) return;
    const fs::path program = fs::path(BRISOLT_LAB_ADB_PROGRAM);
    // The destructor comes through here, and an exception leaving it would terminate the test
    // process.
    try {
        RunOptions options;
        options.out = options.err = RunOptions::Output::Discard;
        // The program runs from its build location, not from beside the scenario, so the variable
        // tells it which lab is meant.
        ScopedEnv env({{"BRISOLT_LAB_ADB", scenario_file().string()}});
        run({program.string(), "kill-server"}, options);
    } catch (const std::exception&) {
        // No server was running.
    }
}

void AdbLab::set(const Json& scenario) {
    // Whole at once: the lab's adb and its remotes read the scenario at any time, and a file
    // caught half written reads as no remotes at all.
    const fs::path next = scenario_file().string() + ".new";
    write_file(next, to_json(scenario));
    // The staged file sits in the same folder, so the rename stays on one filesystem and replaces
    // the old scenario in a single step.
    fs::rename(next, scenario_file());
    std::error_code ignored;
    fs::remove(scenario_file().string() + ".log", ignored);
    for (const auto& e : fs::directory_iterator(scenario_file().parent_path()))
        if (e.path().filename().string().starts_with("scenario.json.release-") ||
            e.path().filename().string().starts_with("scenario.json.held-"))
            fs::remove(e.path(), ignored);
}

void AdbLab::sync() const {
    // Runs the copy in the bundle, which must therefore still exist, unlike in kill_server().
    run({adb_.string(), "lab-sync"}, {.timeout = std::chrono::seconds(60)});
}

void AdbLab::set_devices(const std::vector<Json>& devices) {
    set({{"devices", Json(devices)}});
}

Json AdbLab::scenario() const {
    return parse_json(read_file(scenario_file()));
}

// Reads the file afresh and returns a copy of the first match, so later changes by the remotes
// need another call.
Json AdbLab::device(const std::string& serial) const {
    const Json all = scenario();
    for (const auto& d : all["devices"])
        if (d["serial"] == serial) return d;
    return nullptr;
}

namespace {
std::vector<Json> log_lines(const fs::path& log) {
    std::vector<Json> out;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(parse_json(line));
    return out;
}
}  // namespace

std::vector<std::vector<std::string>> AdbLab::calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& entry : log_lines(scenario_file().string() + ".log"))
        out.push_back(entry["argv"].get<std::vector<std::string>>());
    return out;
}

// Reads the log separately from calls(), so indexes line up only if adb was not called in between.
std::vector<int> AdbLab::pids() const {
    std::vector<int> out;
    for (const auto& entry : log_lines(scenario_file().string() + ".log"))
        out.push_back(entry["pid"].get<int>());
    return out;
}

}  // namespace brisolt::test
