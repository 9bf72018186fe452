/*
 * Drives job() on a Backend with small dispatch tables of lambdas and checks the state it
 * publishes. A request's action name selects the handler, and the way that handler ends decides
 * the phase, message, diagnostic and fault in the snapshot. Snapshots taken inside a handler show
 * what job() has set before calling it, and those taken afterwards show the outcome. Several tests
 * run jobs in a row on one Backend, since what survives from one job to the next is what they
 * check.
 */
#include "backend/core/job.h"

#include <gtest/gtest.h>

#include <vector>

#include "backend/core/errors.h"

namespace brisolt {
namespace {

Backend fresh() {
    return Backend("/nonexistent-root", std::string(43, 'T'));
}

TEST(StateRecord, StartsInTableOrderWithoutDiagnostic) {
    Backend b = fresh();
    // The whole text is compared, so the order of the keys counts as well as their values.
    EXPECT_EQ(to_json(b.snapshot()),
              R"({"busy": false, "phase": "ready", "progress": 0, "devices": [], )"
              R"("bridges": [], "release": null, "message": "", "attached": null, "fault": ""})");
    job(b, {}, {"scan", "", ""});
    EXPECT_EQ(b.snapshot().back(), "");  // diagnostic added by the first job, last
    EXPECT_EQ(std::prev(b.snapshot().end()).key(), "diagnostic");
}

TEST(JobRunner, MapsEveryKindOfFailureAndClearsBusyLast) {
    struct Case {
        std::function<void()> fail;
        std::string message, diagnostic;
    } cases[] = {
        {[] { throw CheckError("Invalid USB device"); }, "Invalid USB device", ""},
        {[] { throw DeviceCommandError("Failure [INSTALL_FAILED_X]"); },
         "La commande USB a échoué. Vérifiez la connexion de l’appareil puis réessayez.",
         "Failure [INSTALL_FAILED_X]"},
        {[] { throw std::runtime_error("Command timed out after 25 s: adb devices"); },
         "Command timed out after 25 s: adb devices", ""},
    };
    for (const auto& c : cases) {
        Backend b = fresh();
        // Busy and 85 are set first so that the false and 0 expected below must come from job(); a
        // fresh Backend already holds both.
        b.update({{"busy", true}, {"progress", 85}});
        DispatchTable table{{"install", [&](Backend&, const JobRequest&) { c.fail(); }}};
        job(b, table, {"install", "SER", ""});
        Json s = b.snapshot();
        EXPECT_EQ(s["phase"], "error");
        EXPECT_EQ(s["progress"], 0);
        EXPECT_EQ(s["message"], c.message);
        EXPECT_EQ(s["diagnostic"], c.diagnostic);
        EXPECT_EQ(s["busy"], false);
    }
}

// What a failed job left its device in is published with the failure, whatever the failure's
// kind, and forgotten when the next job begins.
TEST(JobRunner, PublishesTheNotedFaultWithTheFailureAndForgetsItAtTheNextJob) {
    Backend b = fresh();
    DispatchTable table{{"install",
                         [](Backend&, const JobRequest& r) {
                             // The note has to come before the throw, which ends the handler. It
                             // takes no Backend, so it is job() that carries it into the state.
                             note_fault("remote_not_read");
                             if (r.serial == "A") throw DeviceCommandError("error: closed");
                             throw std::runtime_error("Command timed out after 25 s: adb");
                         }},
                        {"cloud", [](Backend&, const JobRequest&) {
                             throw CheckError("Invalid USB device");  // nothing noted
                         }}};
    for (const char* serial : {"A", "B"}) {
        job(b, table, {"install", serial, ""});
        EXPECT_EQ(b.snapshot()["fault"], "remote_not_read") << serial;
    }
    std::vector<Json> seen;
    // The snapshot is taken inside the handler, which shows the fault is already cleared when the
    // work starts and not merely when it ends.
    table["scan"] = [&](Backend& be, const JobRequest&) { seen.push_back(be.snapshot()); };
    job(b, table, {"scan", "", ""});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["fault"], "");
    // The install leaves a fault behind again, so the empty one after the failing cloud job shows
    // that a failure publishes only its own note.
    job(b, table, {"install", "A", ""});
    job(b, table, {"cloud", "A", ""});
    EXPECT_EQ(b.snapshot()["fault"], "");
}

TEST(JobRunner, ScanPhasesAndWhatEachActionKeeps) {
    Backend b = fresh();
    std::vector<Json> seen;  // what a reader sees while the handler runs
    DispatchTable table{
        {"scan",
         [&](Backend& be, const JobRequest&) {
             seen.push_back(be.snapshot());
             be.update({{"devices", Json::array({Json{{"id", "A"}}})}});
             throw std::runtime_error("no manifest");
         }},
        {"install",
         [&](Backend& be, const JobRequest& r) {
             seen.push_back(be.snapshot());
             EXPECT_EQ(r.serial, "S1");
         }},
    };
    // Values that differ from the initial ones, so that kept and cleared can be told apart: the 40
    // passes through the successful install and is still there when the scan starts.
    b.update({{"message", "old"}, {"progress", 40}, {"release", Json{{"version_code", 7}}}});
    job(b, table, {"install", "S1", ""});
    EXPECT_EQ(seen.back()["message"], "old");  // an install keeps the old message meanwhile
    EXPECT_EQ(seen.back()["diagnostic"], "");

    job(b, table, {"scan", "", ""});
    EXPECT_EQ(seen.back()["phase"], "detecting");
    EXPECT_EQ(seen.back()["message"], "");
    EXPECT_EQ(seen.back()["progress"], 40);  // a scan does not reset progress as it begins
    Json s = b.snapshot();
    EXPECT_EQ(s["phase"], "error");
    EXPECT_EQ(s["devices"][0]["id"], "A");  // what the handler published stays
    EXPECT_EQ(s["release"]["version_code"], 7);

    // This handler publishes nothing, so the return from error to ready is the work of job()
    // itself.
    table["scan"] = [](Backend&, const JobRequest&) {};
    job(b, table, {"scan", "", ""});
    EXPECT_EQ(b.snapshot()["phase"], "ready");
    EXPECT_EQ(b.snapshot()["progress"], 0);
}

TEST(JobRunner, UnknownOrUnavailableActions) {
    Backend b = fresh();
    // The table is empty both times, yet the messages differ: job() tells a name it does not know
    // from a known action that has no handler.
    job(b, {}, {"reboot", "", ""});
    EXPECT_EQ(b.snapshot()["message"], "Unknown action");
    job(b, {}, {"bridge_install", "", ""});
    EXPECT_EQ(b.snapshot()["phase"], "error");
    EXPECT_EQ(b.snapshot()["message"], "bridge_install is not available in this build");
}

}  // namespace
}  // namespace brisolt
