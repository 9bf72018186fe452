// The companion app install against the lab's adb, with the release and the APK proof replaced
// by stand-ins (the lab relay and the real verifier are exercised in the integration tests).
#include <gtest/gtest.h>

#include "backend/android/android.h"
#include "backend/core/errors.h"
#include "backend/core/job.h"
#include "tests/support/adb_lab.h"
#include "tests/support/cases.h"
#include "tests/support/scoped_env.h"

namespace brisolt {
namespace {

namespace fs = std::filesystem;
using test::fake_remote;

// Expected when adb itself reports that the install failed. It is compared byte for byte, so the
// typographic apostrophe matters.
const std::string kUsb =
    "La commande USB a échoué. Vérifiez la connexion de l’appareil puis réessayez.";
// Expected instead of the USB message when the error output holds a SecurityException, as in the
// "install refused by Android" case below.
const std::string kAndroid =
    "Android a refusé l’ouverture de cet écran. Mettez ZAVevuri et l’utilitaire à jour.";

// Fixture that runs the real install job with two of its services replaced. The replacements
// record what they were given and when, and the tests change their behaviour through the fields
// below. GoogleTest builds a new fixture for each test, so counters and recorded values start
// empty.
struct Install : ::testing::Test, test::LabBackend {
    Install() {
        // The lambdas read the fixture's fields when they are called, not now, so a test can still
        // set release_failure or during_proof after construction.
        services.release = [this](Backend&) {
            ++releases;
            if (release_failure) throw CheckError(*release_failure);
            return Json{{"version_code", 205}, {"version_name", "2.0.5"}};
        };
        // Stands for the download and the proof. It reports the same kind of progress phases,
        // leaves a file in the work folder and returns the verifier's JSON as it is at that
        // moment, so a case can remove a field from it beforehand.
        services.verified_apk = [this](Backend& b, const Json& manifest, const fs::path& folder) {
            folder_seen = folder;
            // Taken before the first update below; otherwise it would show "downloading" and could
            // not tell what the page saw up to this point.
            at_proof = b.snapshot();
            b.update({{"phase", "downloading"}, {"progress", 0}});
            b.update({{"phase", "verifying"}, {"progress", 75}});
            // Called after the checks that come before the download and ahead of those that come
            // before the install, which lets a case change the remote between the two.
            if (during_proof) during_proof();
            test::write_file(folder / "companion.apk", "apk");
            EXPECT_EQ(manifest["version_code"], 205);
            return VerifiedApk{folder / "companion.apk", verifier};
        };
        services.proven = &proven;
        // Devices of an earlier scan, which only a successful install replaces.
        backend.update({{"devices", Json::array({Json{{"id", "EARLIER"}}})},
                        {"phase", "ready"},
                        {"message", "previous"}});
    }

    // Runs one install to its end and returns the final state. TMPDIR points into the fixture's
    // folder for that time, so the work folder is created where the tests can look for leftovers,
    // and the earlier value returns with the end of the scope.
    Json run_install(const std::string& serial) {
        test::ScopedEnv env({{"TMPDIR", tmp.path().string()}});
        DispatchTable table{
            {"install", [&](Backend& b, const JobRequest& r) { install(b, r.serial, services); }}};
        // The job expects to be started with busy already set. Setting it here also gives meaning
        // to the later check that busy is false, which would otherwise hold without the job doing
        // anything.
        backend.update({{"busy", true}});
        job(backend, table, {"install", serial, ""});
        return backend.snapshot();
    }

    // Looks at the third word, because the calls that address a device start with "-s" and its
    // serial. Shorter calls are skipped by the size test before that word is read.
    bool installed() const {
        for (const auto& call : lab.calls())
            if (call.size() > 2 && call[2] == "install") return true;
        return false;
    }

    // Gives a bare file name while no release has been proven, so it is meaningful after a run
    // that got through the proof.
    fs::path kept_apk() const { return proven.folder().value_or("") / "companion.apk"; }

    bool work_folder_left() const {
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().starts_with("brisolt-usb-")) return true;
        return false;
    }

    test::TempDir tmp{"brisolt-tmp-"};
    // Declared before services, which holds a pointer to it, and therefore destroyed after it.
    ProvenRelease proven;  // the stand-in manifest names no release it could reuse
    AndroidServices services;
    Json verifier = {
        {"package", "fr.velmor.skyvane.alerts"}, {"version_code", 205}, {"min_sdk", 30}};
    std::optional<std::string> release_failure;
    std::function<void()> during_proof;
    int releases = 0;
    // Stays empty until the proof runs, which the refusal tests use as the sign of whether it did.
    fs::path folder_seen;
    Json at_proof;
};

TEST_F(Install, UpdatesTheAppAndShowsOnlyThisRemote) {
    // Same version as offered: installed again. Not installed at all: installed.
    for (long long before : {205LL, 193LL, 0LL}) {
        SCOPED_TRACE(before);
        // The second remote is authorized as well but must be missing from the final list. The
        // "install" entry tells the lab which version the first remote reports afterwards, so a
        // run that starts at 193 ends at 205.
        lab.set_devices(
            {fake_remote("R58N123", before,
                         {{"install", {{"version_code", 205}, {"version_name", "2.0.5"}}},
                          {"cloud", {{"profile_valid", true}}}}),
             fake_remote("OTHER", 205)});
        const Json state = run_install("R58N123");

        EXPECT_EQ(state["phase"], "done");
        EXPECT_EQ(state["progress"], 100);
        EXPECT_EQ(state["message"], "ZAVevuri installed · application data preserved");
        EXPECT_EQ(state["diagnostic"], "");
        EXPECT_EQ(state["busy"], false);
        // Compared as text, which also fixes the order of the keys and the flags that are false
        // because the remote did not report them. The EARLIER entry is gone, as this install
        // succeeded.
        EXPECT_EQ(to_json(state["devices"]),
                  R"([{"id": "R58N123", "model": "DJI RC Plus", "status": "device", )"
                  R"("version_code": 205, "version_name": "2.0.5", "sdk": 30, "cloud": )"
                  R"({"profile_valid": true, "identity_matches": false, )"
                  R"("account_provisioned": false, "active": false}}])");

        // Until the proof starts, the page still sees the previous job's outcome.
        EXPECT_EQ(at_proof["phase"], "ready");
        EXPECT_EQ(at_proof["message"], "previous");
        // The APK was proven in a work folder, which is gone now, and installed from where the
        // proven release is kept.
        EXPECT_TRUE(folder_seen.filename().string().starts_with("brisolt-usb-"));
        EXPECT_EQ(folder_seen.parent_path(), tmp.path());
        const auto calls = lab.calls();
        // The -r option makes adb replace an installed app and keep its data, which the final
        // message promises. Comparing the full command also shows that the kept file was used and
        // not the one in the work folder.
        const std::vector<std::string> install_line = {"-s", "R58N123", "install", "-r",
                                                       kept_apk().string()};
        EXPECT_EQ(std::count(calls.begin(), calls.end(), install_line), 1);
        EXPECT_FALSE(work_folder_left());
        EXPECT_EQ(lab.device("R58N123")["version_code"], 205);
        // Restores the outcome of an earlier job for the next round, since this one has left phase
        // "done" and its own message.
        backend.update({{"phase", "ready"}, {"message", "previous"}});
    }
}

// Every refusal of an install: the message and diagnostic, the devices of the earlier scan kept,
// whether the proof and the install ran, and no work folder left. Each case is a test of its own.
struct Refusal {
    // The defaults describe a refusal that falls between the proof and the install. Cases refused
    // earlier turn proof_runs off, and those that fail during or after the install turn
    // install_runs on.
    const char* name;
    std::string serial;
    Json device;
    std::string message;
    std::string diagnostic = "";
    bool proof_runs = true;
    bool install_runs = false;
    std::function<void(Install&)> arrange = {};
};
// GoogleTest finds this function through the type's namespace and uses it to show the parameter;
// without it the output would be the raw bytes of the struct.
void PrintTo(const Refusal& c, std::ostream* out) {
    *out << test::test_name(c.name);
}

// The cases follow the order of the install's checks, from the serial to the version read back at
// the end. The list is built before any fixture exists, so it cannot contain the path of the kept
// APK, and changes to the fixture are given as functions to be called later.
std::vector<Refusal> refusals() {
    const std::string long_serial(101, 'R');
    const std::string security = "java.lang.SecurityException: Permission Denial: install\n";
    // What adb prints when the device refuses the APK; {apk} stands for its path.
    const std::string failure =
        "adb: failed to install {apk}: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n";
    // A device without abb_exec and cmd installs through a push and `pm install`.
    const Json push_install = {"shell_v2"};
    const Json installs_205 = {{"version_code", 205}, {"version_name", "2.0.5"}};
    return {
        {"malformed serial", "R58 N123", fake_remote("R58 N123", 194), "Invalid USB device", "",
         false},
        {"101-character serial", long_serial, fake_remote(long_serial, 194), "Invalid USB device",
         "", false},
        {"unauthorized", "R1", fake_remote("R1", 194, {{"state", "unauthorized"}}),
         "An authorized physical USB connection is required", "", false},
        {"other model", "R1", fake_remote("R1", 194, {{"model", "RC-N1"}}),
         "This remote model is not qualified", "", false},
        {"downgrade", "R1", fake_remote("R1", 206), "Downgrade refused", "", false},
        {"manifest refused", "R1", fake_remote("R1", 194), "Invalid version", "", false, false,
         [](Install& t) { t.release_failure = "Invalid version"; }},
        {"unplugged while the APK downloads", "R1", fake_remote("R1", 194, {{"unplug_after", 5}}),
         "An authorized physical USB connection is required"},
        {"updated to a newer app while the APK downloads", "R1", fake_remote("R1", 194),
         "Target/version incompatible", "", true, false,
         [](Install& t) {
             // The remote has 194 at the first comparison with the offered 205 and 206 by the time
             // the proof ends. The refusal therefore shows that the version is read again before
             // the install and not remembered.
             t.during_proof = [&t] {
                 Json s = t.lab.scenario();
                 s["devices"][0]["version_code"] = 206;
                 test::write_file(t.lab.scenario_file(), to_json(s));
             };
         }},
        {"Android too old", "R1", fake_remote("R1", 194, {{"sdk", "29"}}),
         "Target/version incompatible"},
        {"verifier gave no min_sdk", "R1", fake_remote("R1", 194),
         "The APK verifier's output has no min_sdk", "", true, false,
         [](Install& t) { t.verifier.erase("min_sdk"); }},
        {"install ends without Success", "R1",
         fake_remote("R1", 194, {{"features", push_install}, {"faults", {{"pm", {{"exit", 0}}}}}}),
         "Android installation not confirmed", "", true, true},
        {"install fails", "R1",
         fake_remote(
             "R1", 194,
             {{"faults", {{"install", {{"failure", "INSTALL_FAILED_INSUFFICIENT_STORAGE"}}}}}}),
         kUsb, failure, true, true},
        {"install refused by Android", "R1",
         fake_remote("R1", 194,
                     {{"features", push_install},
                      {"faults", {{"pm", {{"stderr", security}, {"exit", 1}}}}}}),
         kAndroid, security, true, true},
        {"version does not change", "R1", fake_remote("R1", 194, {{"install_keeps_version", true}}),
         "Installed version not confirmed", "", true, true},
        {"unplugged during the install", "R1",
         fake_remote("R1", 194, {{"install", installs_205}, {"unplug_after", 11}}),
         "An authorized physical USB connection is required", "", true, true},
    };
}

// Takes WithParamInterface and not TestWithParam, because Install already derives from
// ::testing::Test and a second copy of that base would be ambiguous.
struct InstallRefusal : Install, ::testing::WithParamInterface<Refusal> {};

TEST_P(InstallRefusal, LeavesNothingBehind) {
    const Refusal& c = GetParam();
    lab.set_devices({c.device});
    if (c.arrange) c.arrange(*this);

    const Json state = run_install(c.serial);
    EXPECT_EQ(state["phase"], "error");
    EXPECT_EQ(state["progress"], 0);
    EXPECT_EQ(state["message"], c.message);
    std::string diagnostic = c.diagnostic;
    // The path is known only after the run, once the release has been proven and kept. The 5 is
    // the length of "{apk}".
    if (const auto at = diagnostic.find("{apk}"); at != std::string::npos)
        diagnostic.replace(at, 5, kept_apk().string());
    EXPECT_EQ(state["diagnostic"], diagnostic);
    EXPECT_EQ(state["busy"], false);
    EXPECT_EQ(to_json(state["devices"]), R"([{"id": "EARLIER"}])");
    EXPECT_EQ(!folder_seen.empty(), c.proof_runs);
    EXPECT_EQ(installed(), c.install_runs);
    EXPECT_FALSE(work_folder_left());
}

INSTANTIATE_TEST_SUITE_P(Install, InstallRefusal, ::testing::ValuesIn(refusals()));

// The manifest has to be read once, since without the offered 205 there is nothing to compare the
// installed 206 with. After that nothing may happen: no proof, and a temporary folder that is
// entirely empty, which is stricter than the search for work folders by their prefix.
TEST_F(Install, DowngradeIsRefusedBeforeAnyDownload) {
    lab.set_devices({fake_remote("R1", 206)});
    const Json state = run_install("R1");
    EXPECT_EQ(state["message"], "Downgrade refused");
    EXPECT_EQ(releases, 1);
    EXPECT_TRUE(folder_seen.empty());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace brisolt
