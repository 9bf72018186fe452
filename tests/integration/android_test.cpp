// The Android actions end to end: the backend as a real process in a bundle with the lab's adb
// (the real adb on emulated remotes), the lab relay over real TLS and the real APK verifier on
// signed test APKs; and the real adb with no remote at all, to prove the listing reader against
// what it prints then.
#include "backend/android/android.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "backend/android/adb.h"
#include "backend/android/adb_output.h"
#include "backend/android/adb_server.h"
#include "backend/core/errors.h"
#include "backend/core/job.h"
#include "backend/core/os.h"
#include "backend/core/run.h"
#include "backend/core/watch.h"
#include "tests/support/adb_lab.h"
#include "tests/support/build_paths.h"
#include "tests/support/cases.h"
#include "tests/support/relay.h"
#include "tests/support/run_log.h"
#include "tests/support/scoped_env.h"

namespace brisolt {
namespace {

using namespace test;

fs::path built_assets() {
    return fs::path(BRISOLT_BACKEND_EXE).parent_path() / "assets";
}

// A bundle with the lab's adb and the real verifier, a relay serving a release, and a private
// temporary folder and serial-port folder for the backend.
class AndroidLab : public ::testing::Test {
  protected:
    AndroidLab() {
        fs::copy(built_assets() / "verifier", bundle.assets() / "verifier",
                 fs::copy_options::recursive);
        fs::create_directories(bundle.assets() / "jre" / "bin");
        fs::create_symlink(fs::canonical(built_assets() / "jre" / "bin" / "java"),
                           bundle.assets() / "jre" / "bin" / "java");
    }

    void publish_release(const ApkSpec& apk_spec = {}) {
        const std::string archive = zip_archive({{"companion.apk", signed_apk(apk_spec).bytes}});
        publish(served.path(), release_manifest(archive, signed_apk(apk_spec), apk_spec), archive);
    }

    // Starts the backend and waits for its first scan to end.
    void start() {
        RelayOptions options;
        options.root = served.path();
        relay = std::make_unique<Relay>(options);
        auto env = relay->env();
        env["BRISOLT_PORT_PATTERNS"] =
            (ports.path() / "ttyACM*").string() + ";" + (ports.path() / "ttyUSB*").string();
        env["TMPDIR"] = tmp.path().string();
        env["BRISOLT_RUN_LOG"] = run_log.file().string();
        for (const auto& [name, value] : extra_env) env[name] = value;
        backend = std::make_unique<RunningBackend>(bundle.executable(), env);
        token = backend->token();
        ASSERT_TRUE(eventually([&] { return state()["busy"] == false; }, 60s));
    }

    Json state() {
        return parse_json(http_get(backend->port(), "/state", backend->endpoint()).body);
    }

    // Posts a confirmed action and follows the state until the job ends; returns the states seen.
    std::vector<Json> act(const std::string& action, const std::string& serial) {
        auto answer =
            http_post(backend->port(), backend->endpoint(), token,
                      to_json({{"action", action}, {"confirm", true}, {"serial", serial}}));
        EXPECT_EQ(answer.status, 202) << answer.raw;
        std::vector<Json> seen;
        EXPECT_TRUE(eventually(
            [&] {
                seen.push_back(state());
                return seen.back()["busy"] == false;
            },
            120s));
        return seen;
    }

    bool work_folder_left() const {
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().starts_with("brisolt-usb-")) return true;
        return false;
    }

    // The private folders of proven releases: in the folder of the endpoint file, which the
    // shell removes at quit whichever way the backend ends, never in the temporary folder.
    std::vector<fs::path> kept_folders() const {
        for (const auto& e : fs::directory_iterator(tmp.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with("brisolt-release-")) << e.path();
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(backend->endpoint_file().parent_path()))
            if (e.path().filename().string().starts_with("brisolt-release-"))
                found.push_back(e.path());
        return found;
    }

    // How many requests the relay had for paths that begin with `path`.
    size_t relay_gets(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : relay->requests()) n += r.starts_with("GET " + path);
        return n;
    }

    // Whatever the polls caught shows the phases of an install in their order after the
    // `previous` job's, which stays until the proof starts, and progress never goes back.
    static ::testing::AssertionResult phases_in_order(const std::vector<Json>& seen,
                                                      const std::string& previous) {
        const std::vector<std::string> order = {previous, "downloading", "verifying", "installing",
                                                "done"};
        size_t at = 0;
        int progress = 0;
        for (const auto& s : seen) {
            auto it = std::find(order.begin() + at, order.end(), s["phase"].get<std::string>());
            if (it == order.end()) return ::testing::AssertionFailure() << "out of order: " << s;
            at = it - order.begin();
            if (at == 0) continue;
            if (s["progress"].get<int>() < progress)
                return ::testing::AssertionFailure() << "progress went back: " << s;
            progress = s["progress"].get<int>();
        }
        return ::testing::AssertionSuccess();
    }

    bool lab_installed() const {
        for (const auto& call : lab.calls())
            if (call.size() > 2 && call[2] == "install") return true;
        return false;
    }

    Bundle bundle;
    AdbLab lab{bundle.assets()};
    TempDir served{"brisolt-served-"};
    TempDir ports{"brisolt-ports-"};
    TempDir tmp{"brisolt-tmp-"};
    TempDir records{"brisolt-runs-"};
    RunLog run_log{records.path() / "runs.jsonl"};  // what the backend's runner did
    std::unique_ptr<Relay> relay;
    std::unique_ptr<RunningBackend> backend;
    std::string token;
    std::map<std::string, std::string> extra_env;  // added to the backend's environment
};

TEST_F(AndroidLab, ScanPublishesRemotesPortsAndRelease) {
    publish_release();
    const std::string net = network_serial();
    lab.set_devices({fake_remote("R58N123", 194, {{"cloud", {{"account_provisioned", true}}}}),
                     fake_remote("U1", 0, {{"state", "unauthorized"}}),
                     fake_remote(net, 205, {{"usb", nullptr}})});
    write_file(ports.path() / "ttyUSB0", "");
    write_file(ports.path() / "ttyACM3", "");
    start();
    // The watch reports once the scan has ended: what it sees stands just before the fault.
    ASSERT_TRUE(eventually(
        [&] {
            const Json a = state()["attached"];
            return a.is_object() && a["remotes"].is_array() && a["remotes"].size() == 3;
        },
        60s));

    const std::string body = http_get(backend->port(), "/state", backend->endpoint()).body;
    const std::string p = ports.path().string();
    EXPECT_EQ(body,
              R"({"busy": false, "phase": "ready", "progress": 0, "devices": [{"id": "R58N123", )"
              R"("model": "DJI RC Plus", "status": "device", "version_code": 194, )"
              R"("version_name": "1.9.4", "sdk": 30, "cloud": {"profile_valid": false, )"
              R"("identity_matches": false, "account_provisioned": true, "active": false}}, )"
              R"({"id": "U1", "status": "unauthorized", "model": "Android USB"}, )"
              R"({"id": ")" +
                  net +
                  R"(", "status": "unsupported", )"
                  R"("model": "Android USB \u00b7 model not qualified"}], )"
                  R"("bridges": [{"port": ")" +
                  p + R"(/ttyACM3", "status": "\u00c0 identifier"}, {"port": ")" + p +
                  R"(/ttyUSB0", "status": "\u00c0 identifier"}], )"
                  R"("release": {"version_code": 205, "version_name": "2.0.5"}, )"
                  R"("message": "", "attached": {"remotes": [{"id": "R58N123", )"
                  R"("status": "device"}, {"id": "U1", "status": "unauthorized"}, {"id": ")" +
                  net + R"(", "status": "device"}], "ports": [")" + p + R"(/ttyACM3", ")" + p +
                  R"(/ttyUSB0"]}, "fault": "", "diagnostic": ""})");

    // A new scan replaces the lists whole.
    lab.set_devices({});
    fs::remove(ports.path() / "ttyUSB0");
    const Json after = act("scan", "").back();
    EXPECT_EQ(after["devices"], Json::array());
    EXPECT_EQ(after["bridges"].size(), 1u);
    EXPECT_EQ(after["phase"], "ready");
}

TEST_F(AndroidLab, InstallsTheVerifiedReleaseAndReadsItBack) {
    publish_release();
    // No version stated: the lab's adb reads the installed version from the APK it is given.
    lab.set_devices({fake_remote("R58N123", 194), fake_remote("R2", 193)});
    start();
    ASSERT_EQ(state()["devices"].size(), 2u);

    const auto seen = act("install", "R58N123");
    const Json& last = seen.back();
    EXPECT_EQ(last["phase"], "done") << last["message"];
    EXPECT_EQ(last["progress"], 100);
    EXPECT_EQ(last["message"], "ZAVevuri installed · application data preserved");
    ASSERT_EQ(last["devices"].size(), 1u);
    EXPECT_EQ(last["devices"][0]["version_code"], 205);
    EXPECT_EQ(last["devices"][0]["version_name"], "2.0.5");
    EXPECT_EQ(lab.device("R58N123")["version_code"], 205);

    EXPECT_TRUE(phases_in_order(seen, "ready"));
    EXPECT_FALSE(work_folder_left());
}

// Installs after the first in one service run: the same release is neither downloaded nor
// verified again, while the manifest is still read by each install; a kept APK that no longer
// hashes as announced is proven again; the private folder goes when the service ends.
TEST_F(AndroidLab, LaterInstallsOfTheSameReleaseReuseItsProof) {
    publish_release();
    lab.set_devices({fake_remote("R1", 194), fake_remote("R2", 193)});
    start();
    const size_t manifest_reads = relay_gets(kManifestPath);  // the first scan's

    EXPECT_EQ(act("install", "R1").back()["phase"], "done");
    const auto kept = kept_folders();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::status(kept[0]).permissions(), fs::perms::owner_all);
    const fs::path apk = kept[0] / "companion.apk";
    EXPECT_EQ(fs::status(apk).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const auto second = act("install", "R2");
    EXPECT_EQ(second.back()["phase"], "done") << second.back()["message"];
    EXPECT_TRUE(phases_in_order(second, "done"));
    EXPECT_EQ(lab.device("R2")["version_code"], 205);
    EXPECT_EQ(relay_gets(kReleasesPath), 1u);
    EXPECT_EQ(relay_gets(kManifestPath), manifest_reads + 2);
    EXPECT_EQ(run_log.records_with("InspectApk").size(), 1u);
    EXPECT_EQ(kept_folders(), kept);

    std::string changed = read_file(apk);  // one byte of the kept APK changed between installs
    changed[100] ^= 0x5a;
    write_file(apk, changed, fs::perms(0600));
    EXPECT_EQ(act("install", "R1").back()["phase"], "done");
    EXPECT_EQ(relay_gets(kReleasesPath), 2u);
    EXPECT_EQ(run_log.records_with("InspectApk").size(), 2u);
    EXPECT_EQ(read_file(kept_folders().at(0) / "companion.apk"), signed_apk().bytes);

    const auto answer =
        http_post(backend->port(), backend->endpoint(), token, R"({"action": "quit"})");
    EXPECT_EQ(answer.status, 200) << answer.raw;
    const Exit end = backend->process().wait(60s);  // a deadline only
    ASSERT_TRUE(end.exited);
    EXPECT_TRUE(kept_folders().empty());
    EXPECT_FALSE(work_folder_left());
}

// Another release on offer is downloaded and proven again, replacing the kept one; a release
// whose proof fails leaves nothing kept.
TEST_F(AndroidLab, AnotherReleaseIsProvenAgainAndAFailedProofKeepsNothing) {
    publish_release();
    lab.set_devices({fake_remote("R1", 194)});
    start();
    EXPECT_EQ(act("install", "R1").back()["phase"], "done");

    ApkSpec newer;
    newer.version_code = 206;
    newer.version_name = "2.0.6";
    publish_release(newer);
    EXPECT_EQ(act("install", "R1").back()["phase"], "done");
    EXPECT_EQ(lab.device("R1")["version_code"], 206);
    EXPECT_EQ(relay_gets(kReleasesPath), 2u);
    ASSERT_EQ(kept_folders().size(), 1u);
    EXPECT_EQ(read_file(kept_folders()[0] / "companion.apk"), signed_apk(newer).bytes);

    // A manifest that announces 207 for the APK of 2.0.6: its digests hold, the verifier's
    // object does not match it.
    ApkSpec broken;
    broken.version_code = 207;
    const std::string archive = zip_archive({{"companion.apk", signed_apk(newer).bytes}});
    const Json manifest = release_manifest(archive, signed_apk(newer), broken);
    publish(served.path(), manifest, archive);
    const Json last = act("install", "R1").back();
    EXPECT_EQ(last["phase"], "error");
    EXPECT_EQ(last["message"], "Signed APK metadata mismatch: version_code");
    EXPECT_EQ(relay_gets(kReleasesPath), 3u);
    EXPECT_TRUE(kept_folders().empty());
    EXPECT_FALSE(work_folder_left());
}

TEST_F(AndroidLab, InstallRefusals) {
    struct Case {
        const char* name;
        ApkSpec apk_spec;
        Json device;
        std::string message;
        bool downloads;
    };
    ApkSpec needs_31;
    needs_31.min_sdk = 31;
    const Case cases[] = {
        {"downgrade", {}, fake_remote("R1", 206), "Downgrade refused", false},
        {"Android too old for the APK", needs_31, fake_remote("R1", 194),
         "Target/version incompatible", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish_release(c.apk_spec);
        lab.set_devices({c.device});
        start();
        const Json last = act("install", "R1").back();
        EXPECT_EQ(last["phase"], "error");
        EXPECT_EQ(last["progress"], 0);
        EXPECT_EQ(last["message"], c.message);
        EXPECT_EQ(last["busy"], false);
        EXPECT_FALSE(lab_installed());
        EXPECT_FALSE(work_folder_left());
        bool archive_fetched = false;
        for (const auto& r : relay->requests())
            archive_fetched = archive_fetched || r.find(kReleasesPath) != std::string::npos;
        EXPECT_EQ(archive_fetched, c.downloads);
        backend.reset();
        relay.reset();
    }
}

TEST_F(AndroidLab, CloudPreparationThroughTheApi) {
    publish_release();
    const Json ready = {{"profile_valid", true},
                        {"identity_matches", true},
                        {"account_provisioned", true},
                        {"active", true}};
    lab.set_devices(
        {fake_remote("R1", 205, {{"cloud_after_prepare", {{"after", 2}, {"flags", ready}}}}),
         fake_remote("R2", 205)});
    start();
    const Json last = act("cloud", "R1").back();
    EXPECT_EQ(last["phase"], "cloud_done");
    EXPECT_EQ(last["progress"], 100);
    ASSERT_EQ(last["devices"].size(), 1u);
    EXPECT_EQ(last["devices"][0]["cloud"], ready);
}

// A hanging adb call is killed at its time-out and fails the job with a text naming the command
// and the limit. The product's limits (25 s, 180 s for the install) are shortened through the
// test build's setting, so each case takes seconds. (The install's case leaves the other calls
// room for a remote's arrival on the lab's bus, which adb's server takes a second to open.) The
// limit is judged from the runner's own record of when it started and killed the call.
struct HangCase {
    const char* name;
    Json scenario;
    std::string action, serial, timeouts, expected;
    std::chrono::milliseconds limit;
};
void PrintTo(const HangCase& c, std::ostream* out) {
    *out << test_name(c.name);
}

class HangingAdbCall : public AndroidLab, public ::testing::WithParamInterface<HangCase> {};

TEST_P(HangingAdbCall, IsKilledAtItsTimeOut) {
    const HangCase& c = GetParam();
    publish_release();
    extra_env = {{"BRISOLT_TOOL_TIMEOUTS", c.timeouts}};
    lab.set(Json{{"devices", Json::array()}});
    start();
    lab.set(c.scenario);
    fs::remove(run_log.file());  // the first scan's calls: its first starts adb's server
    const Json last = act(c.action, c.serial).back();
    EXPECT_EQ(last["phase"], "error");
    const std::string message = last["message"];
    EXPECT_NE(message.find(c.expected + lab.adb().string()), std::string::npos) << message;
    EXPECT_EQ(last["diagnostic"], "");
    const auto pids = lab.pids();
    ASSERT_FALSE(pids.empty());
    EXPECT_EQ(::kill(pids.back(), 0), -1) << "the hanging adb still runs";
    // Of the action's calls, the hanging one alone was killed, at its limit.
    std::vector<RunRecord> killed;
    std::string noted;
    for (const auto& r : run_log.records()) {
        if (r.killed) killed.push_back(r);
        noted += "\n" + std::to_string(r.pid) + (r.killed ? " killed:" : ":");
        for (const auto& a : r.argv) noted += " " + a;
    }
    ASSERT_EQ(killed.size(), 1u) << noted;
    EXPECT_EQ(killed[0].pid, pids.back());
    EXPECT_TRUE(KilledAtItsTimeOut(killed[0], c.limit));
}

INSTANTIATE_TEST_SUITE_P(
    AndroidLab, HangingAdbCall,
    ::testing::Values(
        HangCase{
            "the install",
            {{"devices", {fake_remote("R1", 194, {{"faults", {{"install", {{"hang", true}}}}}})}}},
            "install",
            "R1",
            "adb=15;adb-install=2",
            "timed out after 2 s: ",
            2s},
        HangCase{"the listing of a scan",
                 {{"devices", Json::array()}, {"faults", {{"devices", {{"hang", true}}}}}},
                 "scan",
                 "",
                 "adb=1.5",
                 "timed out after 1.5 s: ",
                 1500ms}));

// The processes that `parent` started whose command line holds `word` as one argument.
std::vector<pid_t> children_with(pid_t parent, const std::string& word) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // /proc's files tell no size: read them to their end.
        const auto whole = [](const fs::path& file) {
            std::ifstream in(file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        const std::string stat = whole(entry.path() / "stat");
        const std::string cmdline = whole(entry.path() / "cmdline");
        if (stat.find(')') == std::string::npos) continue;  // ended meanwhile
        // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent || state == 'Z') continue;
        std::istringstream args(cmdline);
        for (std::string arg; std::getline(args, arg, '\0');)
            if (arg == word) found.push_back(std::stoi(name));
    }
    return found;
}

// While the backend rests, adb's own tracking and the serial ports' folder are followed without
// any command of the backend's: remotes plugged and pulled on the lab's bus (lab-sync, no adb call
// of the backend), an unauthorized one with its state, a port file made and removed.
TEST_F(AndroidLab, AttachedFollowsRemotesAndPortsAtRest) {
    publish_release();
    start();
    const auto attached_is = [&](const std::vector<Json>& remotes_as, const Json& ports) {
        Json seen;
        const bool ok = eventually(
            [&] {
                seen = state()["attached"];
                if (seen["ports"] != ports) return false;
                return std::find(remotes_as.begin(), remotes_as.end(), seen["remotes"]) !=
                       remotes_as.end();
            },
            60s);
        EXPECT_TRUE(ok) << "ports " << to_json(ports) << ", last seen " << to_json(seen);
        return ok;
    };
    const auto remote = [](const char* id, const char* status) {
        return Json{{"id", id}, {"status", status}};
    };
    ASSERT_TRUE(attached_is({Json::array()}, Json::array()));

    lab.set_devices({fake_remote("R1", 194)});
    lab.sync();
    ASSERT_TRUE(attached_is({Json::array({remote("R1", "device")})}, Json::array()));

    // adb 29.0.6 reports a remote when it arrives, still "offline", and does not report its
    // refusal of this computer's key: the tracking shows "unauthorized" from its next report.
    const std::string port = (ports.path() / "ttyACM0").string();
    lab.set_devices({fake_remote("R1", 194), fake_remote("U1", 0, {{"state", "unauthorized"}})});
    lab.sync();
    write_file(port, "");
    ASSERT_TRUE(attached_is({Json::array({remote("R1", "device"), remote("U1", "offline")}),
                             Json::array({remote("R1", "device"), remote("U1", "unauthorized")})},
                            Json::array({port})));

    lab.set_devices({fake_remote("U1", 0, {{"state", "unauthorized"}})});
    lab.sync();
    fs::remove(port);
    ASSERT_TRUE(attached_is({Json::array({remote("U1", "unauthorized")})}, Json::array()));
    // It only reports: no command of the backend's ran, and the scan's lists stand.
    EXPECT_EQ(lab.calls().size(), 0u);
    EXPECT_EQ(state()["devices"], Json::array());
    EXPECT_EQ(state()["bridges"], Json::array());
}

// Nothing of the watch runs during a job: its adb child has ended before the job's first command
// (held here), what is attached meanwhile is not looked at, and the watch is back after the job
// with what is attached then. Killed, the backend leaves no child of the watch behind.
TEST_F(AndroidLab, TheWatchRestsWhileAJobRunsAndEndsWithTheBackend) {
    publish_release();
    lab.set_devices({fake_remote("R1", 194)});
    start();
    const pid_t pid = backend->process().pid();
    const Json before = {{"remotes", Json::array({{{"id", "R1"}, {"status", "device"}}})},
                         {"ports", Json::array()}};
    ASSERT_TRUE(eventually([&] { return state()["attached"] == before; }, 60s));
    ASSERT_EQ(children_with(pid, "track-devices").size(), 1u);

    lab.set({{"devices", {fake_remote("R1", 194)}}, {"hold", {"devices"}}});
    ASSERT_EQ(
        http_post(backend->port(), backend->endpoint(), token, R"({"action": "scan"})").status,
        202);
    ASSERT_TRUE(eventually([&] { return !children_with(pid, "devices").empty(); }, 60s));
    EXPECT_TRUE(children_with(pid, "track-devices").empty());
    const std::string port = (ports.path() / "ttyUSB0").string();
    write_file(port, "");
    EXPECT_EQ(state()["attached"], before);

    write_file(lab.scenario_file().string() + ".release-devices", "");
    const Json after = {{"remotes", before["remotes"]}, {"ports", Json::array({port})}};
    ASSERT_TRUE(eventually([&] { return state()["attached"] == after; }, 60s));
    const auto watching = children_with(pid, "track-devices");
    ASSERT_EQ(watching.size(), 1u);

    backend->process().kill(SIGKILL);
    backend->process().wait();
    EXPECT_TRUE(eventually([&] { return !running(watching[0]); }, 30s));
}

// A remotes half that cannot work falls back silently to null, and the scan goes on as before.
struct BrokenWatchCase {
    const char* name;
    bool adb_missing;
    Json tracking_fault;
};
void PrintTo(const BrokenWatchCase& c, std::ostream* out) {
    *out << test_name(c.name);
}

class BrokenRemoteWatch : public AndroidLab,
                          public ::testing::WithParamInterface<BrokenWatchCase> {};

TEST_P(BrokenRemoteWatch, LeavesTheRemotesNullAndTheScanAsItWas) {
    const BrokenWatchCase& c = GetParam();
    publish_release();
    if (c.adb_missing) {
        fs::remove(lab.adb());
    } else {
        lab.set({{"devices", {fake_remote("R1", 0, {{"state", "unauthorized"}})}},
                 {"faults", {{"track-devices", c.tracking_fault}}}});
    }
    start();
    const Json expected = {{"remotes", nullptr}, {"ports", Json::array()}};
    ASSERT_TRUE(eventually([&] { return state()["attached"] == expected; }, 60s))
        << to_json(state()["attached"]);
    const Json scanned = act("scan", "").back();
    if (c.adb_missing) {
        EXPECT_EQ(scanned["phase"], "error");
        EXPECT_NE(scanned["message"].get<std::string>().find(lab.adb().string()),
                  std::string::npos);
    } else {
        EXPECT_EQ(scanned["phase"], "ready");
        EXPECT_EQ(scanned["devices"][0]["status"], "unauthorized");
    }
    EXPECT_EQ(scanned["attached"], expected);
}

INSTANTIATE_TEST_SUITE_P(
    AndroidLab, BrokenRemoteWatch,
    ::testing::Values(BrokenWatchCase{"adb missing", true, nullptr},
                      BrokenWatchCase{"adb ends at once", false, {{"exit", 1}}},
                      BrokenWatchCase{"output that is no report",
                                      false,
                                      {{"stdout", "error: protocol fault\n"}, {"exit", 0}}}));

// "remote_info" reads one remote as a scan reads its line and merges the entry into the devices,
// quietly: no confirmation, and the last action's phase, progress, message, diagnostic and fault
// stay as they were.
TEST_F(AndroidLab, RemoteInfoMergesOneRemoteQuietly) {
    publish_release();
    lab.set_devices({fake_remote("R1", 206), fake_remote("U1", 0, {{"state", "unauthorized"}})});
    start();
    ASSERT_EQ(act("install", "R1").back()["message"], "Downgrade refused");
    const Json failed = state();
    const auto remote_info = [&](const std::string& serial) {
        const auto answer = http_post(backend->port(), backend->endpoint(), token,
                                      to_json({{"action", "remote_info"}, {"serial", serial}}));
        EXPECT_EQ(answer.status, 202) << answer.raw;
        Json now;
        EXPECT_TRUE(eventually([&] { return (now = state())["busy"] == false; }, 60s));
        for (const char* key : {"phase", "progress", "message", "diagnostic", "fault"})
            EXPECT_EQ(now[key], failed[key]) << key;
        return now["devices"];
    };
    const Json u1 = failed["devices"][1];
    const Json unsupported_r1 = {{"id", "R1"},
                                 {"status", "unsupported"},
                                 {"model", "Android USB \u00b7 model not qualified"}};

    lab.set_devices({fake_remote("R1", 206, {{"model", "DJI RC Plus 2"}}),
                     fake_remote("U1", 0, {{"state", "unauthorized"}}), fake_remote("R2", 0)});
    EXPECT_EQ(remote_info("R1"), Json::array({unsupported_r1, u1}));
    const Json r2 = remote_info("R2");
    ASSERT_EQ(r2.size(), 3u);
    EXPECT_EQ(r2[2]["id"], "R2");
    EXPECT_EQ(r2[2]["model"], "DJI RC Plus");
    EXPECT_EQ(r2[2]["version_code"], 0);

    lab.set_devices({fake_remote("R2", 0)});
    EXPECT_EQ(remote_info("U1"), Json::array({r2[0], r2[2]}));

    // One that runs holds every other action off, and needs no confirmation itself.
    lab.set({{"devices", {fake_remote("R2", 0)}}, {"hold", {"devices"}}});
    ASSERT_EQ(http_post(backend->port(), backend->endpoint(), token,
                        R"({"action": "remote_info", "serial": "R2"})")
                  .status,
              202);
    EXPECT_EQ(http_post(backend->port(), backend->endpoint(), token,
                        R"({"action": "remote_info", "serial": "R2"})")
                  .status,
              409);
    write_file(lab.scenario_file().string() + ".release-devices", "");
    ASSERT_TRUE(eventually([&] { return state()["busy"] == false; }, 60s));

    // A failure that is no check (adb gone) leaves the devices as they were, unreported.
    const Json kept = state()["devices"];
    fs::remove(lab.adb());
    EXPECT_EQ(remote_info("R2"), kept);
}

bool listening(int port) {
    int fd = connect_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// The adb server when the service ends: the one the service's own calls started ends with it
// (adb kill-server), one that another program had started before it, and may still use, is left
// running. The lab's real adb server, on a port fixed before the first call and given to the
// backend the way adb itself reads it.
struct ServerCase {
    const char* name;
    bool there_first;
    bool left_running;
};
void PrintTo(const ServerCase& c, std::ostream* out) {
    *out << test_name(c.name);
}

class AdbServerAtQuit : public AndroidLab, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(AdbServerAtQuit, EndsOnlyTheServerTheServiceStarted) {
    const ServerCase& c = GetParam();
    publish_release();
    const int port = free_loopback_port();
    const fs::path state = lab.scenario_file().string() + ".adb";
    fs::create_directories(state);
    write_file(state / "port", std::to_string(port));
    extra_env = {{"ANDROID_ADB_SERVER_PORT", std::to_string(port)}};
    if (c.there_first) {
        run({lab.adb().string(), "devices"});
        ASSERT_TRUE(listening(port));
    }
    start();
    ASSERT_TRUE(listening(port)) << "the first scan ran no adb server";
    const auto answer =
        http_post(backend->port(), backend->endpoint(), token, R"({"action": "quit"})");
    EXPECT_EQ(answer.status, 200) << answer.raw;
    const Exit end = backend->process().wait(60s);  // a deadline only
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    // The backend has ended, and with it its adb kill-server call, which returns once the
    // server has gone.
    EXPECT_EQ(listening(port), c.left_running);
}

INSTANTIATE_TEST_SUITE_P(AndroidLab, AdbServerAtQuit,
                         ::testing::Values(ServerCase{"started by the service", false, false},
                                           ServerCase{"started before by another program", true,
                                                      true}));

// A backend folder whose adb is the built one (the real adb), and a private home for adb's key
// and log.
struct RealAdbRoot {
    TempDir root{"brisolt-realadb-"};
    TempDir home{"brisolt-adbhome-"};
    bool ready = false;
    RealAdbRoot() {
        const fs::path real = built_assets() / "platform-tools" / "adb";
        if (!fs::exists(real)) return;
        fs::create_directories(root.path() / "assets" / "platform-tools");
        fs::create_symlink(fs::canonical(real), root.path() / "assets" / "platform-tools" / "adb");
        ready = true;
    }
};

// The real adb, on a server port of its own (so that it neither uses nor leaves the machine's
// server) and with its key and log in a private home: the listing reader must accept what it
// prints when no device is attached, daemon start included.
TEST(RealAdb, ListingsWithNoDevice) {
    RealAdbRoot real_adb;
    ASSERT_TRUE(real_adb.ready) << built_assets() / "platform-tools" / "adb";
    const TempDir& root = real_adb.root;
    const TempDir& home = real_adb.home;
    const int port = free_loopback_port();
    ScopedEnv env({{"ANDROID_ADB_SERVER_PORT", std::to_string(port)},
                   {"HOME", home.path().string()},
                   {"TMPDIR", home.path().string()}});
    Backend backend(root.path());
    struct StopServer {
        const Backend& b;
        ~StopServer() {
            try {
                adb(b, {"kill-server"});
            } catch (const std::exception&) {
            }
        }
    } stop{backend};

    const std::string listing = adb_devices(backend);
    EXPECT_TRUE(listing.starts_with("List of devices attached\n")) << listing;
    EXPECT_TRUE(parse_device_list(listing).empty()) << listing;
    const std::string long_listing = adb_devices_long(backend);
    EXPECT_TRUE(parse_device_list(long_listing).empty()) << long_listing;
    EXPECT_TRUE(listening(port));
    try {
        remote_info(backend, "R58N123");
        ADD_FAILURE() << "qualified a device that is not there";
    } catch (const CheckError& e) {
        EXPECT_STREQ(e.what(), "An authorized physical USB connection is required");
    }
    adb(backend, {"kill-server"});
    EXPECT_TRUE(eventually([&] { return !listening(port); }));
}

// Another program's adb server on adb's port, of another version than the bundled adb: the adb
// client would send it "host:kill" (ending that program's work when it yields, failing every
// command as a USB fault when it does not). The backend asks its version only, refuses, and
// names the cause; the server is never told to stop. Both a server that would yield and one
// that would not get the same answer, since neither is asked.
TEST(RealAdb, AnotherVersionsServerIsNeitherKilledNorTakenForAUsbFault) {
    RealAdbRoot real_adb;
    ASSERT_TRUE(real_adb.ready) << built_assets() / "platform-tools" / "adb";
    const TempDir& root = real_adb.root;
    const TempDir& home = real_adb.home;

    // A server that answers "host:version" with 40 and notes every request it is sent.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    std::mutex lock;
    std::vector<std::string> requests;
    std::thread server([&] {
        while (true) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            char head[5] = {};
            if (::recv(fd, head, 4, MSG_WAITALL) == 4) {
                std::string request(std::strtoul(head, nullptr, 16), '\0');
                if (::recv(fd, request.data(), request.size(), MSG_WAITALL) ==
                    static_cast<ssize_t>(request.size())) {
                    std::lock_guard<std::mutex> hold(lock);
                    requests.push_back(request);
                    if (request == "host:version") ::send(fd, "OKAY00040028", 12, MSG_NOSIGNAL);
                }
            }
            ::close(fd);
        }
    });
    struct Stop {
        int fd;
        std::thread& t;
        ~Stop() {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            t.join();
        }
    } stop{listener, server};

    ScopedEnv env({{"ANDROID_ADB_SERVER_PORT", std::to_string(ntohs(address.sin_port))},
                   {"HOME", home.path().string()},
                   {"TMPDIR", home.path().string()}});
    Backend backend(root.path());
    AndroidServices services;
    services.release = [](Backend&) -> Json {
        return {{"version_code", 205}, {"version_name", "2.0.5"}};
    };
    DispatchTable table{{"scan", [&](Backend& b, const JobRequest&) { scan(b, services); }}};
    backend.update({{"busy", true}});
    job(backend, table, {"scan", "", ""});
    const Json state = backend.snapshot();
    EXPECT_EQ(state["phase"], "error");
    EXPECT_EQ(state["fault"], "adb_foreign_server");
    EXPECT_EQ(state["message"], "Another program's adb server holds port " +
                                    std::to_string(ntohs(address.sin_port)) +
                                    ": its version is 40, the bundled adb's is " +
                                    std::to_string(bundled_adb_version(backend)));
    EXPECT_GT(bundled_adb_version(backend), 40);

    // The device watch asks the same and starts no adb client, which would kill that server.
    {
        Watch watch(backend, adb_tracking(), {});
        watch.resume();
        EXPECT_TRUE(eventually([&] {
            return backend.snapshot()["attached"] ==
                   Json{{"remotes", nullptr}, {"ports", Json::array()}};
        }));
    }
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(requests, (std::vector<std::string>{"host:version", "host:version"}));
}

}  // namespace
}  // namespace brisolt
