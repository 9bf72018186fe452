// Cloud profile preparation against the lab's adb, with the pause between polls recorded instead
// of slept (one test keeps the real pause).
#include <gtest/gtest.h>

#include "backend/android/android.h"
#include "backend/core/job.h"
#include "tests/support/adb_lab.h"

namespace brisolt {
namespace {

using test::fake_remote;

// These texts are compared in full, so a change to the wording shown to the user has to be made
// here too.
const std::string kNeedsUpdate = "Mettez ZAVevuri à jour avant de préparer Orvelle Cloud.";
const std::string kNotConfirmed =
    "Préparation Cloud non confirmée. Vérifiez Internet sur la remote puis réessayez.";
const std::string kAndroid =
    "Android a refusé l’ouverture de cet écran. Mettez ZAVevuri et l’utilitaire à jour.";

// Serves both as what the lab remote reports and as what the published state must contain.
// `active` stays false because readiness depends on the other three flags alone.
const Json kReady = {{"profile_valid", true},
                     {"identity_matches", true},
                     {"account_provisioned", true},
                     {"active", false}};

struct Cloud : ::testing::Test, test::LabBackend {
    Cloud() {
        // Stands in for the sleep between polls. It checks that one second was asked for and
        // records the progress published at that moment, so the length of the list is also the
        // number of pauses.
        services.pause = [this](std::chrono::milliseconds d) {
            EXPECT_EQ(d, std::chrono::seconds(1));
            progress_at_pauses.push_back(backend.snapshot()["progress"].get<int>());
        };
        // An older device list with a second entry shows whether the job replaced it: a list
        // holding only R1 came from the job, while EARLIER means that the old one was kept.
        backend.update({{"devices", Json::array({Json{{"id", "EARLIER"}}, Json{{"id", "R1"}}})},
                        {"phase", "ready"},
                        {"message", "previous"}});
    }

    // Goes through job() and a dispatch table instead of calling prepare_cloud directly, so that
    // the error phase, the message and the release of `busy` are tested along with it.
    Json run_cloud(const std::string& serial) {
        DispatchTable table{{"cloud", [&](Backend& b, const JobRequest& r) {
                                 prepare_cloud(b, r.serial, services);
                             }}};
        // Set beforehand so that `busy` being false afterwards proves that the job cleared it.
        backend.update({{"busy", true}});
        job(backend, table, {"cloud", serial, ""});
        return backend.snapshot();
    }

    // Counts the adb calls whose last argument is `method`. The empty check comes first because
    // back() on an empty vector is undefined.
    int count(const std::string& method) const {
        int n = 0;
        for (const auto& call : lab.calls())
            if (!call.empty() && call.back() == method) ++n;
        return n;
    }

    AndroidServices services;
    std::vector<int> progress_at_pauses;
};

// `after`: the diagnostic that first reports the flags (1: the first poll). 0: already ready.
// `pauses`: the progress at each pause. Each is a test of its own.
struct Success {
    int after;
    std::vector<int> pauses;
};
// GoogleTest finds this overload through the argument's namespace and uses it to describe the
// parameter, where it would otherwise dump the bytes of the struct.
void PrintTo(const Success& c, std::ostream* out) {
    *out << (c.after == 0 ? "AlreadyReady" : "AtPoll" + std::to_string(c.after));
}

// Success on poll n is preceded by n - 1 pauses: poll 3 gives {0, 5}, and poll 20 gives nineteen
// values from 0 to 90, so the cap of 95 is not reached here.
std::vector<Success> successes() {
    std::vector<int> nineteen;
    for (int i = 0; i < 19; ++i) nineteen.push_back(std::min(95, 5 * i));
    return {{0, {}}, {1, {}}, {3, {0, 5}}, {20, nineteen}};
}

struct CloudSucceeds : Cloud, ::testing::WithParamInterface<Success> {};

TEST_P(CloudSucceeds, OnThePollThatSeesTheThreeFlags) {
    const Success& c = GetParam();
    Json remote = fake_remote("R1", 194);
    if (c.after == 0)
        remote["cloud"] = kReady;  // `active` false still counts as ready
    else
        remote["cloud_after_prepare"] = {{"after", c.after}, {"flags", kReady}};
    // R2 is attached as well, so a device list holding only R1 shows that the job publishes its
    // own target and not the whole listing.
    lab.set_devices({remote, fake_remote("R2", 205)});

    const Json state = run_cloud("R1");
    EXPECT_EQ(state["phase"], "cloud_done");
    EXPECT_EQ(state["progress"], 100);
    EXPECT_EQ(state["message"], "");
    EXPECT_EQ(state["busy"], false);
    EXPECT_EQ(progress_at_pauses, c.pauses);
    // ASSERT stops the test here, since indexing an empty list on the next lines would be invalid.
    ASSERT_EQ(state["devices"].size(), 1u);
    EXPECT_EQ(state["devices"][0]["id"], "R1");
    EXPECT_EQ(state["devices"][0]["cloud"], kReady);
    // Preparation is requested once however long it takes; the polls only read the flags.
    EXPECT_EQ(count("cloud_profile_prepare"), 1);
    // The gate's reading, then one per poll.
    EXPECT_EQ(count("cloud_profile_diagnostic"), 1 + std::max(c.after, 1));
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudSucceeds, ::testing::ValuesIn(successes()));

// The cloud record as the remote keeps showing it, never with the three flags. Each is a test
// of its own.
struct NeverReady {
    const char* name;
    Json cloud;
};
void PrintTo(const NeverReady& c, std::ostream* out) {
    *out << c.name;
}

struct CloudGivesUp : Cloud, ::testing::WithParamInterface<NeverReady> {};

TEST_P(CloudGivesUp, AfterTwentyPollsAndTheirPauses) {
    std::vector<int> all;
    // Here the last poll is followed by a pause too, so there are twenty values, and the last one,
    // 5 * 19, is exactly the cap of 95.
    for (int i = 0; i < 20; ++i) all.push_back(std::min(95, 5 * i));
    lab.set_devices({fake_remote("R1", 194, {{"cloud", GetParam().cloud}})});
    const Json state = run_cloud("R1");
    EXPECT_EQ(state["phase"], "error");
    EXPECT_EQ(state["progress"], 0);
    EXPECT_EQ(state["message"], kNotConfirmed);
    EXPECT_EQ(state["busy"], false);
    EXPECT_EQ(progress_at_pauses, all);
    EXPECT_EQ(count("cloud_profile_prepare"), 1);
    EXPECT_EQ(count("cloud_profile_diagnostic"), 21);
    // The job failed, yet the old list is gone, because the polls had already published the
    // remote's current record.
    ASSERT_EQ(state["devices"].size(), 1u);
    EXPECT_EQ(state["devices"][0]["id"], "R1");
}

// The second record has `active` set but no `account_provisioned`, so `active` cannot make up for
// a missing flag.
INSTANTIATE_TEST_SUITE_P(Cloud, CloudGivesUp,
                         ::testing::Values(NeverReady{"NoRecord", Json::object()},
                                           NeverReady{"NotProvisioned",
                                                      Json{{"profile_valid", true},
                                                           {"identity_matches", true},
                                                           {"active", true}}}));

TEST_F(Cloud, FailuresBeforeAndDuringThePolls) {
    const std::string net = test::network_serial();
    const std::string security = "java.lang.SecurityException: Permission Denial: prepare\n";
    struct Case {
        const char* name;
        Json device;
        std::string message;
        std::string diagnostic;
        // Whether the prepare request reached adb, even if Android then refused it.
        bool prepared;
        std::vector<std::string> devices;  // ids in STATE afterwards
    };
    // The first four rows fail before anything is requested from the app. In the last row the
    // gate's five calls, the prepare call and the first poll's five add up to 11, so the second
    // poll finds no device; the first had already published R1, which is why EARLIER is missing.
    const Case cases[] = {
        {"app too old", fake_remote("R1", 193), kNeedsUpdate, "", false, {"EARLIER", "R1"}},
        {"app not installed", fake_remote("R1", 0), kNeedsUpdate, "", false, {"EARLIER", "R1"}},
        {"another model",
         fake_remote("R1", 194, {{"model", "DJI RC Plus "}, {"sdk", "x"}}),
         "Android SDK level is not a whole number: \"x\"",
         "",
         false,
         {"EARLIER", "R1"}},
        {"network attached",
         fake_remote(net, 194, {{"usb", nullptr}}),
         "An authorized physical USB connection is required",
         "",
         false,
         {"EARLIER", "R1"}},
        {"prepare refused",
         fake_remote("R1", 194, {{"faults", {{"prepare", {{"stderr", security}, {"exit", 1}}}}}}),
         kAndroid,
         security,
         true,
         {"EARLIER", "R1"}},
        // Gate: 5 calls, prepare: 1, poll 0: 5; the remote is gone from the 12th call on.
        {"unplugged after the first poll",
         fake_remote("R1", 194, {{"unplug_after", 11}}),
         "An authorized physical USB connection is required",
         "",
         true,
         {"R1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so what the previous one left is reset here. The call counts
        // below are per row as well and rely on set_devices beginning a new record of calls.
        progress_at_pauses.clear();
        backend.update({{"devices", Json::array({Json{{"id", "EARLIER"}}, Json{{"id", "R1"}}})},
                        {"phase", "ready"}});
        lab.set_devices({c.device});
        const Json state = run_cloud(c.device["serial"]);
        EXPECT_EQ(state["phase"], "error");
        EXPECT_EQ(state["progress"], 0);
        EXPECT_EQ(state["message"], c.message);
        EXPECT_EQ(state["diagnostic"], c.diagnostic);
        EXPECT_EQ(state["busy"], false);
        EXPECT_EQ(count("cloud_profile_prepare"), c.prepared ? 1 : 0);
        std::vector<std::string> ids;
        for (const auto& d : state["devices"]) ids.push_back(d["id"]);
        EXPECT_EQ(ids, c.devices);
    }
}

TEST_F(Cloud, TooOldAppRunsOnlyTheQualification) {
    lab.set_devices({fake_remote("R1", 193)});
    backend.update({{"progress", 40}});
    const Json state = run_cloud("R1");
    EXPECT_EQ(state["message"], kNeedsUpdate);
    // The complete call list in order: four queries that change nothing on the remote, with
    // neither a diagnostic nor a prepare call after them.
    const std::vector<std::vector<std::string>> expected = {
        {"devices", "-l"},
        {"-s", "R1", "shell", "getprop", "ro.product.model"},
        {"-s", "R1", "shell", "dumpsys", "package", "fr.velmor.skyvane.alerts"},
        {"-s", "R1", "shell", "getprop", "ro.build.version.sdk"}};
    EXPECT_EQ(lab.calls(), expected);
}

TEST_F(Cloud, RealPauseBetweenPolls) {
    // With no function set, prepare_cloud falls back to its real pause.
    services.pause = nullptr;
    lab.set_devices(
        {fake_remote("R1", 194, {{"cloud_after_prepare", {{"after", 3}, {"flags", kReady}}}})});
    // The steady clock is not moved by adjustments of the system time. Only a lower bound is
    // checked, as a busy machine may take longer.
    const auto start = std::chrono::steady_clock::now();
    const Json state = run_cloud("R1");
    EXPECT_EQ(state["phase"], "cloud_done");
    // Two unsuccessful polls, each followed by a real second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace brisolt
