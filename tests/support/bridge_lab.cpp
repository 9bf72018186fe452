/*
 * Stages a bridge installation for tests: a Python script generates the bridge files and a board
 * folder, an emulated board runs as a child process, and a backend process is driven over HTTP.
 * BridgeLab and its board work through files in the board folder: the lab writes faults, holds and
 * releases there and reads back JSON-lines records and the flash image. BridgeBackend runs from
 * the lab's bundle and environment, so the lab must be built first and outlive it. Its actions are
 * posted, then awaited by polling the state until it is no longer busy.
 */
#include "tests/support/bridge_lab.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/build_paths.h"

namespace brisolt::test {

namespace {

const fs::path kBoardLab = fs::path(BRISOLT_SOURCE_DIR) / "lab" / "board";

Json read_json(const fs::path& path) {
    return parse_json(read_file(path));
}

void write_json(const fs::path& path, const Json& value) {
    write_file(path, value.dump(2));
}

}  // namespace

void make_bridge_files(const fs::path& bridge, const fs::path& board,
                       const BridgeFilesOptions& options) {
    std::vector<std::string> args{(kBoardLab / "make_bridge_files.py").string(), "--mac",
                                  options.mac};
    if (!bridge.empty()) args.insert(args.end(), {"--bridge", bridge.string()});
    if (!board.empty()) args.insert(args.end(), {"--board", board.string()});
    // Tests whether a size was given, not its value, so a size of 0 is still passed on.
    if (options.firmware_size)
        args.insert(args.end(), {"--firmware-size", std::to_string(*options.firmware_size)});
    if (options.image_chip_id)
        args.insert(args.end(), {"--image-chip-id", std::to_string(*options.image_chip_id)});
    if (!options.image_revisions.empty())
        args.insert(args.end(), {"--image-revisions", options.image_revisions});
    Process generator(args);
    Exit exit = generator.wait(60s);
    if (!exit.exited || exit.status != 0)
        throw std::runtime_error("make_bridge_files.py failed: " + generator.err());
}

// The order matters: the folders and the board's files must exist before the board process starts
// on them. The constructor returns only once the ready file has appeared, so a test can use port()
// at once.
BridgeLab::BridgeLab(const BridgeFilesOptions& options) : dir_("brisolt-bridge-lab-") {
    fs::create_directories(ports_dir());
    fs::create_directories(tmp_dir());
    make_bridge_files(bridge_dir(), board_dir(), options);
    // The lab build's flashing tool: the launcher of the real esptool and its configuration.
    const fs::path built = fs::path(BRISOLT_BACKEND_EXE).parent_path() / "assets" / "flash-tool";
    // Without the recursive option, fs::copy would leave out the tool's subfolders.
    fs::copy(built, bundle_.assets() / "flash-tool", fs::copy_options::recursive);
    const fs::path ready = dir_.path() / "board.ready";
    board_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/python3", (kBoardLab / "board.py").string(), "--board", board_dir().string(),
        "--port", port(), "--watch-parent", "--ready", ready.string()});
    if (!eventually([&] { return fs::exists(ready); }, 30s))
        throw std::runtime_error("the lab's board did not start: " + board_->err());
}

BridgeLab::~BridgeLab() {
    unplug();
}

void BridgeLab::hold_port() {
    const fs::path locked = dir_.path() / "port.locked";
    // One process that opens the port, locks it as pySerial's exclusive open does, and waits.
    holder_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/python3", "-c",
        "import fcntl, os, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
        "fcntl.flock(fd, fcntl.LOCK_EX)\n"
        "open(sys.argv[2], 'w').close()\n"
        "time.sleep(300)\n",
        port(), locked.string()});
    // The script creates this file only after flock has returned, so its existence proves that the
    // lock is held.
    if (!eventually([&] { return fs::exists(locked); }, 10s))
        throw std::runtime_error("could not lock the port: " + holder_->err());
}

// Ends the lock holder first, then the board, which gets 10 seconds to act on SIGTERM before
// SIGKILL. A second call finds board_ null and returns early, so the destructor may follow a
// test's own unplug().
void BridgeLab::unplug() {
    holder_.reset();
    if (!board_) return;
    board_->kill(SIGTERM);
    if (!board_->wait(10s).exited) board_->kill(SIGKILL);
    board_.reset();
    fs::remove(port());  // gone with the board, unless it was killed
}

std::map<std::string, std::string> BridgeLab::env() const {
    // One value carries both patterns, joined by a semicolon. port() ends in ttyACM0 and matches
    // the first; a name given to add_port() must start with ttyACM or ttyUSB to match either.
    return {{"BRISOLT_PORT_PATTERNS",
             (ports_dir() / "ttyACM*").string() + ";" + (ports_dir() / "ttyUSB*").string()},
            {"BRISOLT_LAB_BOARD", board_dir().string()},
            {"TMPDIR", tmp_dir().string()},
            {"BRISOLT_RUN_LOG", runs().file().string()}};
}

std::string BridgeLab::add_port(const std::string& name) const {
    fs::path path = ports_dir() / name;
    write_file(path, "");
    return path.string();
}

Json BridgeLab::board() const {
    return read_json(board_dir() / "board.json");
}
void BridgeLab::set_board(const Json& board) const {
    write_json(board_dir() / "board.json", board);
}

// Reads board.json, changes one key and writes the whole back, which keeps the other faults.
// Setting the name "hold" this way would replace the list that hold() and hold_at() append to.
void BridgeLab::set_fault(const std::string& name, const Json& value) const {
    Json b = board();
    b["faults"][name] = value;
    set_board(b);
}

void BridgeLab::hold(const std::string& name, int session) const {
    Json b = board();
    b["faults"]["hold"].push_back(Json{{"name", name}, {"session", session}});
    set_board(b);
}

void BridgeLab::hold_at(const std::string& name, const std::string& phase) const {
    Json b = board();
    b["faults"]["hold"].push_back(Json{{"name", name}, {"at", phase}});
    set_board(b);
}

void BridgeLab::hold_at(const std::string& name, const std::string& phase, size_t after) const {
    Json b = board();
    b["faults"]["hold"].push_back(Json{{"name", name}, {"at", phase}, {"after", after}});
    set_board(b);
}

void BridgeLab::release(const std::string& name) const {
    // The file name alone carries the message: releasing "a" creates an empty release-a.
    write_file(board_dir() / ("release-" + name), "");
}

Json BridgeLab::profile() const {
    return read_json(bridge_dir() / "profile.json");
}
void BridgeLab::set_profile(const Json& profile) const {
    write_json(bridge_dir() / "profile.json", profile);
}

namespace {

std::vector<Json> json_lines(const fs::path& file) {
    std::vector<Json> entries;
    // A record that does not exist yet means that nothing has been noted, so it reads as an empty
    // list rather than an error.
    if (!fs::exists(file)) return entries;
    std::istringstream lines(read_file(file));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) entries.push_back(parse_json(line));
    return entries;
}

}  // namespace

std::vector<Json> BridgeLab::log() const {
    return json_lines(board_dir() / "log.jsonl");
}

std::vector<Json> BridgeLab::sessions() const {
    return json_lines(board_dir() / "sessions.jsonl");
}

std::vector<Json> BridgeLab::workers() const {
    return json_lines(board_dir() / "workers.jsonl");
}

std::vector<std::string> BridgeLab::commands() const {
    std::vector<std::string> out;
    for (const auto& entry : log()) out.push_back(entry["command"].get<std::string>());
    return out;
}

std::string BridgeLab::flash() const {
    return read_file(board_dir() / "flash.bin");
}

void BridgeLab::poke_flash(size_t offset, const std::string& bytes) const {
    // Opening for both reading and writing keeps the rest of the image; output mode alone would
    // truncate the file. It also means that flash.bin must already exist.
    std::fstream f(board_dir() / "flash.bin", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> BridgeLab::leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_dir()))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

std::map<std::string, std::string> merged(std::map<std::string, std::string> env,
                                          const std::map<std::string, std::string>& extra) {
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
}

}  // namespace

BridgeBackend::BridgeBackend(const BridgeLab& lab,
                             const std::map<std::string, std::string>& extra_env)
    : backend_(lab.bundle().executable(), merged(lab.env(), extra_env)) {
    token_ = backend_.token();
    settle();  // the scan that every start runs
}

Json BridgeBackend::state() {
    return parse_json(http_get(backend_.port(), "/state", backend_.endpoint()).body);
}

void BridgeBackend::post(const Json& action) {
    // Works on a copy, so the caller's action stays as it was; a confirm value already in it is
    // overwritten.
    Json body = action;
    body["confirm"] = true;
    HttpResponse r = http_post(backend_.port(), backend_.endpoint(), token_, to_json(body));
    if (r.status != 202) throw std::runtime_error("action refused: " + r.raw);
}

// The state that ends the wait is the one returned, and on a timeout the last one polled goes into
// the error. The object check comes first because the busy key can only be read from an object.
Json BridgeBackend::settle(std::chrono::milliseconds within) {
    Json last;
    if (!eventually(
            [&] {
                last = state();
                return last.is_object() && !last["busy"].get<bool>();
            },
            within))
        throw std::runtime_error("the backend stayed busy: " + to_json(last));
    return last;
}

Json BridgeBackend::act(const Json& action, std::chrono::milliseconds within) {
    post(action);
    return settle(within);
}

}  // namespace brisolt::test
