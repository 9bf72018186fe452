// remote_info and the scan, against the lab's adb.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "backend/android/adb.h"
#include "backend/android/adb_output.h"
#include "backend/android/android.h"
#include "backend/core/errors.h"
#include "backend/core/job.h"
#include "tests/support/adb_lab.h"
#include "tests/support/scoped_env.h"

namespace brisolt {
namespace {

using test::fake_remote;

// Expected when an adb command fails for a reason other than a permission refusal. The failed
// model read, the failed device listing and the error printed on stdout alone all give this text,
// while adb's own words go to the details or the diagnostic.
const std::string kUsb =
    "La commande USB a échoué. Vérifiez la connexion de l’appareil puis réessayez.";
// Expected when the failed command's output holds "Permission Denial", with or without a
// SecurityException in front of it.
const std::string kAndroid =
    "Android a refusé l’ouverture de cet écran. Mettez ZAVevuri et l’utilitaire à jour.";
// Used twice in the expected command lines: as the argument of dumpsys and, with ".state"
// appended, as the content URI.
const std::string kPackage = "fr.velmor.skyvane.alerts";

// Builds a lab fault in which a command prints this text on stderr and ends with the given status.
// The default of 1 is non-zero, so the command counts as failed and its text is expected back,
// unchanged, in DeviceCommandError::details.
Json fault(const std::string& stderr_text, int status = 1) {
    return {{"stderr", stderr_text}, {"exit", status}};
}

// The base supplies `lab` and `backend`. Protected inheritance is enough, because each TEST_F body
// belongs to a class derived from this fixture. GoogleTest builds a new fixture for each test, so
// `backend` and its state start afresh.
class RemoteInfo : public ::testing::Test, protected test::LabBackend {};

// Entries are compared as serialized text and not as Json values, so a changed key order fails
// here even when the values are right.
TEST_F(RemoteInfo, QualifiedEntryFormsAndKeyOrder) {
    // A194 sets just two of the four cloud flags. NOAPP has blanks and newlines around its SDK and
    // model, which must be trimmed: " 29\n" has to come out as the number 29.
    lab.set_devices(
        {fake_remote("A193", 193),
         fake_remote("A194", 194, {{"cloud", {{"profile_valid", true}, {"active", true}}}}),
         fake_remote("NOAPP", 0, {{"sdk", " 29\n"}, {"model", "  DJI RC Plus \n"}})});
    // Version 193 has no "cloud" key at all, not a null one.
    EXPECT_EQ(to_json(remote_info(backend, "A193")),
              R"({"id": "A193", "model": "DJI RC Plus", "status": "device", "version_code": 193, )"
              R"("version_name": "1.9.3", "sdk": 30})");
    // The two flags that the scenario leaves out, identity_matches and account_provisioned, are
    // expected as false, so the object still has its four keys.
    EXPECT_EQ(to_json(remote_info(backend, "A194")),
              R"({"id": "A194", "model": "DJI RC Plus", "status": "device", "version_code": 194, )"
              R"("version_name": "1.9.4", "sdk": 30, "cloud": {"profile_valid": true, )"
              R"("identity_matches": false, "account_provisioned": false, "active": true}})");
    // A remote with version code 0 still qualifies. Its version name is null and not an empty
    // string, and there is no cloud object.
    EXPECT_EQ(to_json(remote_info(backend, "NOAPP")),
              R"({"id": "NOAPP", "model": "DJI RC Plus", "status": "device", "version_code": 0, )"
              R"("version_name": null, "sdk": 29})");
}

// Remotes on the lab's USB bus are listed by real adb with a "usb:" path and qualify; a remote
// attached over the network does not.
TEST_F(RemoteInfo, UsbRemotesQualifyNetworkOnesDoNot) {
    const std::string net = test::network_serial();
    // A null "usb" takes the USB path away from the third device. Its version equals that of A194,
    // so the version cannot be the reason for the refusal.
    lab.set_devices({fake_remote("A194", 194), fake_remote("HUB", 0), fake_remote(net, 194, {{"usb", nullptr}})});
    EXPECT_EQ(remote_info(backend, "A194")["version_code"], 194);
    EXPECT_EQ(remote_info(backend, "HUB")["version_code"], 0);
    // A CheckError is the expected outcome. Any other exception leaves the test body, and
    // GoogleTest reports it as a failure.
    try {
        remote_info(backend, net);
        ADD_FAILURE() << "a network device qualified";
    } catch (const CheckError& e) {
        EXPECT_STREQ(e.what(), "An authorized physical USB connection is required");
    }
}

TEST_F(RemoteInfo, SendsExactlyTheContractCommandLines) {
    lab.set_devices({fake_remote("A194", 194)});
    remote_info(backend, "A194");
    const std::string uri = "content://" + kPackage + ".state";
    // The whole call log is compared, so an added, missing or reordered command fails. The listing
    // comes first, the model is read before the package is queried, and each later command names
    // its device with -s, so a second attached device cannot answer in its place.
    const std::vector<std::vector<std::string>> expected = {
        {"devices", "-l"},
        {"-s", "A194", "shell", "getprop", "ro.product.model"},
        {"-s", "A194", "shell", "dumpsys", "package", kPackage},
        {"-s", "A194", "shell", "getprop", "ro.build.version.sdk"},
        {"-s", "A194", "shell", "content", "call", "--uri", uri, "--method",
         "cloud_profile_diagnostic"},
    };
    EXPECT_EQ(lab.calls(), expected);
}

// Every way a device fails qualification, with the text an install or a cloud preparation shows,
// and the `details` when an adb command failed. A scan lists each of these as "unsupported".
struct Refusal {
    // Passed to SCOPED_TRACE, so that a failure inside the loop tells which row it belongs to.
    const char* name;
    // The serial handed to remote_info. It differs from the device's own in the "not listed" row,
    // where GONE is asked for while the lab holds OTHER.
    std::string serial;
    Json device;
    // The complete text of what(), compared exactly.
    std::string message;
    std::string details;  // empty: not a DeviceCommandError
};

std::vector<Refusal> refusals() {
    const std::string long_serial(101, 'S');
    const std::string net = test::network_serial();
    // Holds both the exception name and "Permission Denial"; a later row has the second phrase
    // alone and must get the same message. The trailing newline matters, since details are
    // compared without trimming.
    const std::string security =
        "java.lang.SecurityException: Permission Denial: opening provider requires "
        "android.permission.DUMP\n";
    // The rows start from a version 194 remote and break one condition, so the message shows which
    // check refused it. The malformed serials belong to devices the lab does hold and still get
    // "Invalid USB device". The network serial passes that check and is refused for its
    // connection. The last row has no stderr text, so its details must come from stdout.
    return {
        {"serial with a blank", "R58 N123", fake_remote("R58 N123", 194), "Invalid USB device", ""},
        {"101-character serial", long_serial, fake_remote(long_serial, 194), "Invalid USB device",
         ""},
        {"network attached", net, fake_remote(net, 194, {{"usb", nullptr}}),
         "An authorized physical USB connection is required", ""},
        {"not listed", "GONE", fake_remote("OTHER", 194),
         "An authorized physical USB connection is required", ""},
        {"unauthorized", "R58N123", fake_remote("R58N123", 194, {{"state", "unauthorized"}}),
         "An authorized physical USB connection is required", ""},
        {"offline", "R58N123", fake_remote("R58N123", 194, {{"state", "offline"}}),
         "An authorized physical USB connection is required", ""},
        {"another model", "R1", fake_remote("R1", 194, {{"model", "DJI RC Plus 2"}}),
         "This remote model is not qualified", ""},
        {"model in other letter case", "R1", fake_remote("R1", 194, {{"model", "dji rc plus"}}),
         "This remote model is not qualified", ""},
        {"empty SDK", "R1", fake_remote("R1", 194, {{"sdk", ""}}),
         "Android SDK level is not a whole number: \"\"", ""},
        {"SDK not a number", "R1", fake_remote("R1", 194, {{"sdk", "R"}}),
         "Android SDK level is not a whole number: \"R\"", ""},
        {"package dump refused", "R1",
         fake_remote("R1", 194, {{"faults", {{"dumpsys", fault(security)}}}}), kAndroid, security},
        {"diagnostic refused (Permission Denial alone)", "R1",
         fake_remote("R1", 194,
                     {{"faults", {{"diagnostic", fault("Permission Denial: not exported\n")}}}}),
         kAndroid, "Permission Denial: not exported\n"},
        {"model read fails otherwise", "R1",
         fake_remote("R1", 194, {{"faults", {{"model", fault("error: closed\n")}}}}), kUsb,
         "error: closed\n"},
        {"failure told on stdout only", "R1",
         fake_remote("R1", 194,
                     {{"faults",
                       {{"sdk",
                         {{"stdout",
                           "/system/bin/sh: getprop: "
                           "inaccessible\n"},
                          {"exit", 126}}}}}}),
         kUsb, "/system/bin/sh: getprop: inaccessible\n"},
    };
}

TEST_F(RemoteInfo, RefusalsCarryTheirTextAndTheAdbOutput) {
    for (const auto& r : refusals()) {
        SCOPED_TRACE(r.name);
        lab.set_devices({r.device});
        try {
            remote_info(backend, r.serial);
            ADD_FAILURE() << "qualified";
        } catch (const DeviceCommandError& e) {
            // This handler stands before the one for CheckError because handlers are tried in
            // order: a command failure caught as a plain CheckError would lose its details.
            EXPECT_EQ(e.what(), r.message);
            EXPECT_EQ(e.details, r.details);
        } catch (const CheckError& e) {
            EXPECT_EQ(e.what(), r.message);
            // A row with details must not arrive as a plain CheckError. "SDK not a number" has
            // empty details and passes here, while "package dump refused" would fail.
            EXPECT_EQ(r.details, "") << "expected a command failure";
        }
    }
}

// The lab holds no device, so a CheckError alone would prove little: a well-formed serial would be
// refused too, after the listing. The empty call log shows that the serial was rejected before adb
// was started, even for "devices -l".
TEST_F(RemoteInfo, MalformedSerialNeverReachesAdb) {
    // "-s x" begins like an option and "x;reboot" holds a shell separator. The others are empty,
    // contain a blank or have 101 characters.
    for (const std::string& serial :
         std::vector<std::string>{"", "a b", "-s x", "x;reboot", std::string(101, 'a')}) {
        lab.set_devices({});
        EXPECT_THROW(remote_info(backend, serial), CheckError);
        EXPECT_TRUE(lab.calls().empty()) << serial;
    }
}

TEST_F(RemoteInfo, AdbMissingIsNotACheckFailure) {
    // Without the executable nothing can be learned about the device. The failure must therefore
    // not be a CheckError, which a scan would turn into an "unsupported" entry.
    std::filesystem::remove(lab.adb());
    try {
        remote_info(backend, "R58N123");
        FAIL() << "no failure";
    } catch (const CheckError&) {
        // Caught ahead of std::runtime_error, which would also accept a class derived from it and
        // let the wrong kind of failure pass.
        FAIL() << "a missing adb must not read as an unqualified device";
    } catch (const std::runtime_error& e) {
        // The message has to name the path at which adb was expected.
        EXPECT_NE(std::string(e.what()).find(adb_path(backend).string()), std::string::npos)
            << e.what();
    }
}

TEST_F(RemoteInfo, HangingAdbIsKilledAtItsTimeOut) {
    // The fault makes the listing hang, so the call can end only through its time-out.
    lab.set({{"devices", Json::array()}, {"faults", {{"devices-l", {{"hang", true}}}}}});
    try {
        // Calls adb directly with a limit of one second, which keeps the test short and gives the
        // "1 s" looked for in the message.
        adb(backend, {"devices", "-l"}, std::chrono::seconds(1));
        FAIL() << "no time-out";
    } catch (const CheckError&) {
        FAIL() << "a time-out is not a check failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("1 s"), std::string::npos) << e.what();
    }
    const auto pids = lab.pids();
    // ASSERT and not EXPECT, because pids[0] would be out of range on an empty list.
    ASSERT_EQ(pids.size(), 1u);
    // Signal 0 delivers nothing and just tests whether the process exists. ESRCH means that it is
    // gone and has been reaped as well: a killed process that had not been waited for would still
    // be found, and kill would return 0.
    EXPECT_EQ(::kill(pids[0], 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

class Scan : public ::testing::Test, protected test::LabBackend {
  protected:
    // `ports` is declared last but is initialized before this body runs, so its path can be used
    // here.
    Scan() { std::filesystem::create_directories(ports.path()); }

    // Runs the scan as the job runner does, with `release` in place of the relay.
    void run_scan(std::function<Json(Backend&)> release) {
        // The handler holds `services` by reference and both locals end with this function, so the
        // job must be over when job() returns. The tests rely on the same thing when they read the
        // snapshot right after run_scan.
        AndroidServices services;
        services.release = std::move(release);
        DispatchTable table{{"scan", [&](Backend& b, const JobRequest&) { scan(b, services); }}};
        // Two patterns joined by a semicolon point the port list at the temporary directory, so
        // the serial ports of the machine running the test stay out of the results.
        test::ScopedEnv env(
            {{"BRISOLT_PORT_PATTERNS", ports.path().string() + "/cu.usbmodem*;" +
                                           ports.path().string() + "/cu.usbserial*"}});
        // Starts with busy set, so that the later checks for false prove that the job cleared it,
        // after a success and after a failure.
        backend.update({{"busy", true}});
        job(backend, table, {"scan", "", ""});
    }

    // Version 205 differs from the old release 1 of the failure cases, so a replaced release
    // cannot be mistaken for a kept one.
    static Json manifest() { return {{"version_code", 205}, {"version_name", "2.0.5"}}; }

    test::TempDir ports{"brisolt-ports-"};
};

TEST_F(Scan, ListsEveryFormInAdbOrderThenPortsThenRelease) {
    const std::string long_serial(101, '7');
    const std::string net = test::network_serial();
    // Mixes two qualified remotes with the devices that get a shorter entry. A device adb cannot
    // use keeps the status adb gives it, while one that is ready but refused by remote_info, such
    // as the network device or EMPTYSDK, becomes "unsupported".
    lab.set({{"devices",
              {fake_remote("Q194", 194,
                           {{"cloud",
                             {{"profile_valid", true},
                              {"identity_matches", true},
                              {"account_provisioned", true}}}}),
               fake_remote("R58N123", 0, {{"state", "unauthorized"}}),
               fake_remote(net, 205, {{"usb", nullptr}}),
               fake_remote("OFF1", 0, {{"state", "offline"}}),
               // A USB device adb cannot open: it reads its serial from the system, which the
               // lab's bus does not have ("unknown", as in a device's early bring-up).
               fake_remote("NOPERM", 0, {{"state", "no permissions"}}),
               fake_remote(long_serial, 205),
               fake_remote("OTHER", 205, {{"model", "Pixel 7"}}),
               fake_remote("EMPTYSDK", 205, {{"sdk", ""}}), fake_remote("Q193", 193)}}});
    // usbserial is written first but usbmodem1101 is expected first, so the ports cannot be listed
    // in creation order. ttyS0 matches neither pattern.
    test::write_file(ports.path() / "cu.usbserial-0001", "");
    test::write_file(ports.path() / "cu.usbmodem1101", "");
    test::write_file(ports.path() / "ttyS0", "");

    Json seen_at_release;
    run_scan([&](Backend& b) {
        // Taken inside the release step, so it keeps what a reader of the state could see while
        // the scan was still waiting for the release.
        seen_at_release = b.snapshot();
        return manifest();
    });

    const Json state = backend.snapshot();
    const std::string p = ports.path().string();
    const std::string unsupported =
        R"("status": "unsupported", "model": "Android USB \u00b7 model not qualified"})";
    // Keyed by the serial adb prints and not by the one in the scenario, which is why NOPERM is
    // found under "unknown".
    const std::map<std::string, std::string> entries = {
        {"Q194",
         R"({"id": "Q194", "model": "DJI RC Plus", "status": "device", "version_code": 194, )"
         R"("version_name": "1.9.4", "sdk": 30, "cloud": {"profile_valid": true, )"
         R"("identity_matches": true, "account_provisioned": true, "active": false}})"},
        {"R58N123", R"({"id": "R58N123", "status": "unauthorized", "model": "Android USB"})"},
        {net, R"({"id": ")" + net + R"(", )" + unsupported},
        {"OFF1", R"({"id": "OFF1", "status": "offline", "model": "Android USB"})"},
        {"unknown", R"({"id": "unknown", "status": "no permissions", "model": "Android USB"})"},
        {long_serial, R"({"id": ")" + long_serial + R"(", )" + unsupported},
        {"OTHER", R"({"id": "OTHER", )" + unsupported},
        {"EMPTYSDK", R"({"id": "EMPTYSDK", )" + unsupported},
        {"Q193",
         R"({"id": "Q193", "model": "DJI RC Plus", "status": "device", "version_code": 193, )"
         R"("version_name": "1.9.3", "sdk": 30})"},
    };
    // In the order of adb's lines (adb orders its listing itself).
    std::string expected;
    // Asks adb for a new listing and joins the entries in its order. at() throws for a serial
    // without an entry, so an unexpected device ends the test. This extra call has no -s and
    // leaves the check of the calls at the end unaffected.
    for (const auto& d : parse_device_list(adb_devices(backend)))
        expected += (expected.empty() ? "[" : ", ") + entries.at(d.serial);
    EXPECT_EQ(to_json(state["devices"]), expected + "]");
    EXPECT_EQ(to_json(state["bridges"]),
              R"([{"port": ")" + p + R"(/cu.usbmodem1101", "status": "\u00c0 identifier"}, )" +
                  R"({"port": ")" + p + R"(/cu.usbserial-0001", "status": "\u00c0 identifier"}])");
    EXPECT_EQ(to_json(state["release"]), R"({"version_code": 205, "version_name": "2.0.5"})");

    // The lists were published before the release was asked for.
    EXPECT_EQ(seen_at_release["devices"], state["devices"]);
    EXPECT_EQ(seen_at_release["bridges"], state["bridges"]);
    EXPECT_EQ(seen_at_release["release"], nullptr);
    EXPECT_EQ(seen_at_release["phase"], "detecting");

    EXPECT_EQ(state["phase"], "ready");
    EXPECT_EQ(state["progress"], 0);
    EXPECT_EQ(state["message"], "");
    EXPECT_EQ(state["busy"], false);
    // The unauthorized, offline and unopenable devices were not questioned.
    for (const auto& call : lab.calls())
        if (call.size() > 1 && call[0] == "-s") {
            // The size test above keeps call[1] in range, and after "-s" that element is the
            // serial.
            EXPECT_NE(call[1], "R58N123");
            EXPECT_NE(call[1], "OFF1");
            EXPECT_NE(call[1], "unknown");
        }
}

TEST_F(Scan, NoDeviceStillPublishesPortsAndRelease) {
    test::write_file(ports.path() / "cu.usbmodem1", "");
    run_scan([](Backend&) { return manifest(); });
    const Json state = backend.snapshot();
    // Compared with an empty array, because a null would not show that the scan had published a
    // list.
    EXPECT_EQ(state["devices"], Json::array());
    EXPECT_EQ(state["bridges"].size(), 1u);
    EXPECT_EQ(state["release"]["version_code"], 205);
    EXPECT_EQ(state["phase"], "ready");
}

TEST_F(Scan, EachScanStartsAfresh) {
    // The model read fails on the first scan only: the remote is unsupported, then qualified.
    lab.set_devices(
        {fake_remote(
             "R1", 205,
             {{"faults", {{"model", {{"stderr", "error: closed\n"}, {"exit", 1}, {"times", 1}}}}}}),
         fake_remote("R2", 205)});
    run_scan([](Backend&) { return manifest(); });
    Json state = backend.snapshot();
    EXPECT_EQ(state["devices"][0]["status"], "unsupported");
    EXPECT_EQ(state["devices"][1]["status"], "device");

    // Writes the scenario back without R2, which is at index 1. R1 keeps its fault entry, but the
    // single failure was used up by the first scan.
    Json scenario = lab.scenario();
    scenario["devices"].erase(1);
    test::write_file(lab.scenario_file(), to_json(scenario));
    run_scan([](Backend&) { return manifest(); });
    state = backend.snapshot();
    // One entry shows that the second scan replaced the list: it neither kept R2 nor appended R1
    // again. ASSERT protects the indexing below.
    ASSERT_EQ(state["devices"].size(), 1u);
    EXPECT_EQ(state["devices"][0]["status"], "device");
    EXPECT_EQ(state["devices"][0]["id"], "R1");
}

TEST_F(Scan, FailuresThatEndTheScan) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<Json(Backend&)> release;
        std::string message;  // empty: only checked to be non-empty
        std::string diagnostic;
        // True when the failure comes in the release step, after the devices were published. It
        // decides whether devices[0] must be Q1 or the old entry.
        bool lists_published;
    };
    const auto good = [](Backend&) { return manifest(); };
    // The first two rows fail before any device is known, the last two while the release is
    // obtained. A manifest without version_name must end in an error and not be published in part.
    const Case cases[] = {
        {"adb missing", [&] { std::filesystem::remove(lab.adb()); }, good, "", "", false},
        // adb refuses the server port it is given: its own failure, in the diagnostic.
        {"listing fails",
         [&] {
             lab.set({{"devices", Json::array()},
                      {"faults", {{"devices", {{"server_port", "0"}}}}}});
         },
         good, kUsb,
         "adb: $ANDROID_ADB_SERVER_PORT must be a positive number less than 65535: got \"0\"\n",
         false},
        {"release fails", [&] { lab.set_devices({fake_remote("Q1", 205)}); },
         [](Backend&) -> Json { throw CheckError("Unsupported update metadata"); },
         "Unsupported update metadata", "", true},
        {"manifest without version_name", [&] { lab.set_devices({fake_remote("Q1", 205)}); },
         [](Backend&) -> Json {
             return {{"version_code", 205}};
         },
         "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::AdbLab{backend.ASSETS};  // puts back an adb that an earlier case removed
        c.arrange();
        // The previous scan's results, which a failed scan must leave as they are unless it
        // got as far as publishing its own lists.
        const Json before = {{"id", "OLD"}, {"status", "offline"}, {"model", "Android USB"}};
        // No row produces the OLD device or release version 1, so finding them afterwards proves
        // that the scan left them alone.
        backend.update({{"devices", Json::array({before})},
                        {"release", {{"version_code", 1}, {"version_name", "0.0.1"}}},
                        {"message", "old"}});
        run_scan(c.release);
        const Json state = backend.snapshot();
        EXPECT_EQ(state["phase"], "error");
        EXPECT_EQ(state["progress"], 0);
        if (c.message.empty())
            EXPECT_NE(state["message"], "");
        else
            EXPECT_EQ(state["message"], c.message);
        // For the failed listing this is adb's own output, newline included. In the other rows it
        // must be empty.
        EXPECT_EQ(state["diagnostic"], c.diagnostic);
        EXPECT_EQ(state["busy"], false);
        // Checked for each row, whether or not the lists were published: a scan that fails leaves
        // the earlier release in place.
        EXPECT_EQ(state["release"]["version_code"], 1);
        if (c.lists_published)
            EXPECT_EQ(state["devices"][0]["id"], "Q1");
        else
            EXPECT_EQ(state["devices"][0]["id"], "OLD");
    }
}

// adb ends with status 0 and prints nothing when its server is stopped under a running command
// (another program's "adb kill-server"): that is a read that failed, never an app that is not
// installed (Android prints "Unable to find package" for that). The scan fails naming the remote,
// the page is told the app was not read, and the remote is never listed without its app.
TEST_F(Scan, AnEmptyPackageDumpIsAFailedReadNeverAnAppNotInstalled) {
    // Status 0 with no output looks like success, so the exit status alone cannot reveal this
    // failure.
    lab.set_devices({fake_remote("R1", 194, {{"faults", {{"dumpsys", {{"stdout", ""}, {"exit", 0}}}}}})});
    try {
        remote_info(backend, "R1");
        ADD_FAILURE() << "an empty dump was read as a remote";
    } catch (const CheckError& e) {
        ADD_FAILURE() << "a check failure would list the remote as unsupported: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "adb returned an empty package dump for R1");
    }
    // Starts from an empty list, so R1 would be noticed below if the failed scan had listed it in
    // any form.
    backend.update({{"devices", Json::array()}});
    run_scan([](Backend&) { return manifest(); });
    const Json state = backend.snapshot();
    EXPECT_EQ(state["phase"], "error");
    EXPECT_EQ(state["message"], "adb returned an empty package dump for R1");
    EXPECT_EQ(state["fault"], "remote_not_read");
    EXPECT_EQ(state["devices"], Json::array());

    // The next job starts with no fault of its own.
    lab.set_devices({fake_remote("R1", 194)});
    // Runs on the same backend, so the earlier fault would still show if the new job did not reset
    // it.
    run_scan([](Backend&) { return manifest(); });
    EXPECT_EQ(backend.snapshot()["fault"], "");
    EXPECT_EQ(backend.snapshot()["devices"][0]["version_code"], 194);
}

}  // namespace
}  // namespace brisolt
