// InstallerApp against a recording platform: start-up, the backend's launch and end, endpoint
// discovery, the busy poll and close guard, shutdown, navigation, account windows, pop-ups,
// confirm panels and the files the page offers for saving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>

#include "shell/core/NativeApp.h"
#include "shell/core/Texts.h"
#include "tests/shell/FakePlatform.h"

namespace brisolt::shell {
namespace {

using test::FakePlatform;
using ::testing::ElementsAre;

// The first host serves the account pages: its https addresses open in account windows. Addresses
// of the second host go to the system browser.
const Sites kSites{"relay.test", "brisolt.test"};
// This must match the folder the controller builds from the fake platform's default temporary
// folder and UUID, because the tests compare log entries and removals with it literally.
const std::string kFolder = "/tmp/brisolt-ui-0B6F6C3E-1D2A-4C8E-9F10-A1B2C3D4E5F6";
const std::string kFile = kFolder + "/endpoint.json";
const std::string kStopped = texts::kBackendStopped;

// The fixture gives each test a fresh fake platform and a controller that has been built but not
// launched. Table tests build their own pair per row instead, so alerts, removals and log entries
// of one row cannot leak into the next.
class Controller : public ::testing::Test {
  protected:
    FakePlatform platform;
    // Declared after platform because the controller is built on it and works through it; members
    // are destroyed in reverse order, so the controller goes first.
    std::shared_ptr<InstallerApp> app = std::make_shared<InstallerApp>(platform, kSites);

    // The delegate is set before the launch so that a later terminate on the platform reaches
    // applicationShouldTerminate and the clean-up. Setting it leaves no log entry, which is why
    // the start-up log can begin with the activation policy.
    void start() {
        platform.setDelegate(app.get());
        app->applicationDidFinishLaunching();
    }
    // Started, and the endpoint accepted at the first tick.
    void startRunning(const std::string& url = "http://127.0.0.1:8080") {
        start();
        // Written only after start(), as the real backend would do it: the poll timer exists by
        // then, and the next tick finds a complete file.
        platform.files[kFile] = R"({"url":")" + url + R"("})";
        platform.tickAt(platform.clock + 0.2);
        // A failed ASSERT in a helper leaves only the helper, not the calling test, which then
        // goes on with a controller that has no endpoint.
        ASSERT_TRUE(app->endpoint);
    }
    // Goes through a real poll instead of setting the field: the tick sends a state request and
    // the answer sets busy. It needs startRunning() first, since no state request is sent before
    // the endpoint is accepted.
    void setBusy(bool busy) {
        platform.tickAt(platform.clock + 0.2);
        platform.answerRequests(busy ? R"({"busy":true})" : R"({"busy":false})");
        ASSERT_EQ(app->busy, busy);
    }
    // Keeps the order in which the alerts were shown, so a test can check the sequence as well as
    // the texts.
    std::vector<std::string> alertTexts() const {
        std::vector<std::string> texts;
        for (const auto& a : platform.alerts) texts.push_back(a.informativeText);
        return texts;
    }
    size_t alertCount(const std::string& text) const {
        size_t n = 0;
        // The comparison counts as 1 or 0, so n grows by one for each alert with exactly this
        // text.
        for (const auto& a : platform.alerts) n += a.informativeText == text;
        return n;
    }
    // Start-up makes the main view before an account window can add another, so it is view 0.
    // Before start() there is no view, and at() throws.
    test::FakeWebView& mainView() { return *platform.views.at(0); }

    // A download of a blob of the page, accepted and written to where the controller says;
    // returns that place.
    std::string writtenDownload(const std::shared_ptr<Download>& download,
                                const std::string& suggested) {
        // The main web view is passed as the source, because a blob coming from an account window
        // or from no view is cancelled.
        app->navigationActionDidBecomeDownload(app->web.get(), kBlob, download);
        std::optional<std::string> destination;
        app->decideDestination(*download, suggested,
                               [&](std::optional<std::string> path) { destination = path; });
        // An ASSERT needs a function returning void, and this one returns a string. So the check
        // is an EXPECT, and value_or keeps the following lines defined when no destination was
        // given.
        EXPECT_TRUE(destination);
        // Stands in for the web engine writing the file. Without it there would be nothing on the
        // fake disk for the later move or removal to act on.
        platform.disk.insert(destination.value_or(""));
        return destination.value_or("");
    }
    // The origin inside the blob address must equal the default address of startRunning(), port
    // included; a blob of port 9999 is refused.
    static constexpr const char* kBlob = "blob:http://127.0.0.1:8080/5b0e8c1a-9f4e-4f7e";
    // Ends with the separator, so tests can append a file name directly.
    const std::string kDownloads = "/home/op/Downloads/";
};

TEST_F(Controller, InitStartsNothing) {
    // The starting flag is set from construction, not from launch. It is cleared when the endpoint
    // is accepted, when the launch fails, or when the backend ends while it is still awaited.
    EXPECT_TRUE(app->starting);
    EXPECT_FALSE(app->busy);
    EXPECT_FALSE(app->window || app->web || app->worker || app->timer);
    EXPECT_FALSE(app->endpoint || app->temporary);
    EXPECT_TRUE(app->accountWindows.empty());
    // Building the controller makes no logged platform call, so a test can still change the
    // platform's folder, UUID or failures before start() and have them take effect.
    EXPECT_TRUE(platform.log.empty());
}

TEST_F(Controller, ProgramEntryRunsTheLoopWithTheControllerAsDelegate) {
    // programMain builds its own controller, so this test uses a separate platform and leaves the
    // fixture's untouched.
    FakePlatform entry;
    EXPECT_EQ(programMain(entry, kSites), 0);
    ASSERT_GE(entry.log.size(), 2u);
    // The loop is entered before the first launch step is logged: launching happens as a callback
    // from inside the running loop, not ahead of it.
    EXPECT_EQ(entry.log[0], "run");
    EXPECT_EQ(entry.log[1], "setActivationPolicy 0");
}

TEST_F(Controller, StartUpShowsTheWindowBeforeStartingTheBackend) {
    start();
    // The order is the point of this check. The window and its placeholder come before any work on
    // the backend, so the user sees something while it starts. The termination handler is set
    // before launch, so an early end is not missed. The timer comes last, so a failed launch
    // leaves nothing polling. 448 is octal 0700 in decimal (7 × 64): access for the owner only.
    EXPECT_THAT(
        platform.log,
        ElementsAre("setActivationPolicy 0", "setMainMenu", "makeWindow (0,0,1050,830) 15 2 false",
                    "setTitle Brisolt — Installateur USB", "setMinSize 760x580",
                    "setBackgroundColor 0.063 0.071 0.086 1", "makeWebView (0,0,0,0) no proxy",
                    "setNavigationDelegate view0", "setUIDelegate view0",
                    "setDrawsBackground false", "setContentView view0", "setWindowDelegate window0",
                    "center window0", "makeKeyAndOrderFront window0",
                    "activateIgnoringOtherApps true", "loadHTMLString (no base)",
                    "createDirectory " + kFolder + " 448", "setPermissions " + kFolder + " 448",
                    "makeTask",
                    "setExecutable /Apps/BrisoltInstaller.app/Contents/Resources/backend/"
                    "BrisoltBackend/BrisoltBackend",
                    "setArguments", "setStandardOutput", "setStandardError",
                    "setTerminationHandler", "launch", "scheduledTimer 0.2 repeats"));
    // The placeholder is the only thing loaded so far; the backend's page follows when a tick
    // accepts the endpoint.
    EXPECT_EQ(mainView().loads,
              std::vector<std::string>{std::string("html:") + texts::kPlaceholder});
    EXPECT_NE(std::string(texts::kPlaceholder).find("Ouverture de l’installateur…"),
              std::string::npos);

    // The application menu holding one item, "Quitter Brisolt", terminate:, "q"; then the zoom
    // menu.
    ASSERT_TRUE(platform.mainMenu);
    // The sizes are checked with ASSERT before items are indexed, so a missing menu fails the test
    // instead of reading past the end.
    ASSERT_EQ(platform.mainMenu->items.size(), 2u);
    const auto& appMenu = platform.mainMenu->items[0].submenu;
    ASSERT_TRUE(appMenu);
    ASSERT_EQ(appMenu->items.size(), 1u);
    EXPECT_EQ(appMenu->items[0].title, "Quitter Brisolt");
    EXPECT_EQ(appMenu->items[0].action, MenuAction::Terminate);
    EXPECT_EQ(appMenu->items[0].keyEquivalent, "q");
    EXPECT_TRUE(appMenu->items[0].alternateKeyEquivalents.empty());
    EXPECT_EQ(platform.mainMenu->items[1].title, "Présentation");
    const auto& viewMenu = platform.mainMenu->items[1].submenu;
    ASSERT_TRUE(viewMenu);
    EXPECT_EQ(viewMenu->title, "Présentation");
    // One row per zoom item, in menu order. Only "Agrandir" has an alternate key, "=", because on
    // many keyboards plus is the shifted equals key and the shortcut should work without Shift
    // too.
    const struct {
        const char* title;
        MenuAction action;
        const char* key;
        std::vector<std::string> alternates;
    } zoomItems[] = {{"Agrandir", MenuAction::ZoomIn, "+", {"="}},
                     {"Réduire", MenuAction::ZoomOut, "-", {}},
                     {"Taille réelle", MenuAction::ActualSize, "0", {}}};
    ASSERT_EQ(viewMenu->items.size(), std::size(zoomItems));
    for (size_t i = 0; i < std::size(zoomItems); ++i) {
        const auto& item = viewMenu->items[i];
        EXPECT_EQ(item.title, zoomItems[i].title);
        EXPECT_EQ(item.action, zoomItems[i].action) << item.title;
        EXPECT_EQ(item.keyEquivalent, zoomItems[i].key) << item.title;
        EXPECT_EQ(item.alternateKeyEquivalents, zoomItems[i].alternates) << item.title;
        EXPECT_FALSE(item.submenu) << item.title;
    }

    EXPECT_TRUE(app->window && app->web && app->worker && app->timer);
    EXPECT_EQ(platform.views.size(), 1u);
    // The window must show the very view the controller keeps in web; otherwise later loads and
    // zoom steps would act on a view nobody sees.
    EXPECT_EQ(platform.windows.at(0)->content.get(), app->web.get());
}

// The zoom steps act on the main web view, from whatever zoom it has, and never on an account
// window's; before start-up there is no web view to zoom.
TEST_F(Controller, ZoomStepsActOnTheMainWebViewOnly) {
    // Called before launch, when web is still null. The step must be ignored, and the empty log
    // shows that no platform call was made.
    app->zoom(ZoomStep::In);
    EXPECT_TRUE(platform.log.empty());

    startRunning();
    app->openAccount(*Url::parse("https://relay.test/compte"));
    ASSERT_EQ(platform.views.size(), 2u);
    const size_t mark = platform.log.size();
    // Starting at 1, the two In steps give 1.1 and 1.25, Out goes back to 1.1, and Actual returns
    // to 1.
    for (ZoomStep step : {ZoomStep::In, ZoomStep::In, ZoomStep::Out, ZoomStep::Actual})
        app->zoom(step);
    // Changed behind the controller's back. The next In step must give 2, the step after 1.75; a
    // controller that remembered its own last value of 1 would give 1.1.
    mainView().zoom = 1.75;  // each step starts from the view's own zoom
    app->zoom(ZoomStep::In);
    EXPECT_THAT(platform.logFrom(mark),
                ElementsAre("setPageZoom view0 1.1", "setPageZoom view0 1.25",
                            "setPageZoom view0 1.1", "setPageZoom view0 1", "setPageZoom view0 2"));
    EXPECT_EQ(platform.views.at(1)->zoom, 1.0);
}

TEST_F(Controller, PrivateFolderAndLaunchArguments) {
    platform.tmp = "/var/tmp";  // with or without a final separator
    // Given in lower case on purpose: the folder name must carry it in upper case, as the pattern
    // and the literal path below both require.
    platform.uuid = "abcdef01-2345-4678-89ab-cdef01234567";
    start();
    ASSERT_TRUE(app->temporary);
    // Takes what follows the last separator, so the pattern is applied to the folder's own name
    // and not to the temporary folder above it.
    const std::string name = app->temporary->substr(app->temporary->rfind('/') + 1);
    EXPECT_TRUE(std::regex_match(
        name,
        std::regex("brisolt-ui-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << name;
    EXPECT_EQ(*app->temporary, "/var/tmp/brisolt-ui-ABCDEF01-2345-4678-89AB-CDEF01234567");
    EXPECT_EQ(platform.createdFolders.at(*app->temporary), 0700u);
    // The start-up log records only that arguments were set, so their values are checked here. The
    // endpoint file lies inside the private folder, and the backend learns the place from this
    // argument.
    EXPECT_THAT(platform.lastTask->arguments,
                ElementsAre("--endpoint-file", *app->temporary + "/endpoint.json"));
    // Both outputs are discarded. Nothing in the shell has to read them, and the backend cannot
    // block on a pipe that has filled up.
    EXPECT_EQ(platform.lastTask->out, Output::NullDevice);
    EXPECT_EQ(platform.lastTask->err, Output::NullDevice);
}

TEST_F(Controller, LaunchFailuresAreShownAndNothingPolls) {
    // The three steps in the order they run. A failure stops the sequence there: the first two
    // fail before the task is made, so only a failed launch leaves a worker behind.
    enum Step { Folder, Permissions, Launch };
    struct Case {
        Step fails;
        const char* description;
        bool workerExpected;
    } cases[] = {
        {Folder, "File exists", false},
        {Permissions, "Operation not permitted", false},
        {Launch, "No such file or directory", true},
    };
    for (const auto& c : cases) {
        // The nested conditional below selects one failure field of this platform and assigns the
        // description to it, so exactly one step fails per row.
        FakePlatform p;
        auto a = std::make_shared<InstallerApp>(p, kSites);
        (c.fails == Folder        ? p.folderFailure
         : c.fails == Permissions ? p.permissionsFailure
                                  : p.launchFailure) = c.description;
        a->applicationDidFinishLaunching();
        ASSERT_EQ(p.alerts.size(), 1u) << c.description;
        EXPECT_EQ(p.alerts[0].messageText, "Brisolt");
        EXPECT_EQ(p.alerts[0].informativeText,
                  std::string("Impossible d’ouvrir l’utilitaire : ") + c.description);
        EXPECT_TRUE(p.alerts[0].buttons.empty());
        EXPECT_FALSE(a->timer);
        // No timer was ever made, as opposed to one that was made and then stopped.
        EXPECT_FALSE(p.lastTimer);
        // The path is remembered even when creating the folder failed. It therefore does not show
        // that this run owns the folder, and the clean-up must not delete on its strength alone.
        EXPECT_TRUE(a->temporary);
        EXPECT_EQ(static_cast<bool>(a->worker), c.workerExpected);
        EXPECT_FALSE(a->starting);
        EXPECT_EQ(p.views.at(0)->loads.size(), 1u);  // the placeholder stays

        // A folder made but not made private is removed before the alert, not left behind.
        if (c.fails == Permissions) {
            EXPECT_THAT(p.removed, ElementsAre(*a->temporary));
            EXPECT_TRUE(p.createdFolders.empty());
            EXPECT_THAT(p.logFrom(p.log.size() - 2),
                        ElementsAre("removeItem " + *a->temporary,
                                    std::string("runModal Impossible d’ouvrir l’utilitaire : ") +
                                        c.description));
        }

        // Quit afterwards: nothing is signalled. The folder is removed when this run made it,
        // and only once; a name that was already taken (the folder's creation failed) is
        // someone else's.
        p.setDelegate(a.get());
        p.terminate();
        EXPECT_TRUE(p.ended);
        if (c.fails == Folder) {
            EXPECT_TRUE(p.removed.empty());
        } else {
            // After a permissions failure the folder was already removed before the alert. A
            // second removal at quit would make this list two entries long.
            EXPECT_THAT(p.removed, ElementsAre(*a->temporary)) << c.description;
        }
        if (c.workerExpected) {
            // The task object exists but its process never started, so the clean-up must not ask
            // it to end.
            EXPECT_EQ(p.lastTask->terminateRequests, 0);
        }
    }
}

TEST_F(Controller, TerminationHandlerTable) {
    // The rule behind the rows: the application quits along with the backend only if the status is
    // 0 and the shell is no longer waiting for the address. The last row shows that the waiting
    // decides, not the endpoint: no address was accepted, but the deadline had passed. In the
    // other rows an alert is shown and the application stays open.
    struct Case {
        const char* when;
        bool endpointAccepted;
        bool errorShownBefore;
        int status;
        bool quits;
    } cases[] = {
        {"waiting, status 0", false, false, 0, false},
        {"waiting, signal", false, false, 15, false},
        {"page shown, status 0", true, false, 0, true},
        {"page shown, status 1", true, false, 1, false},
        {"page shown, signal 9", true, false, 9, false},
        {"after the deadline alert, status 0", false, true, 0, true},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        auto a = std::make_shared<InstallerApp>(p, kSites);
        p.setDelegate(a.get());
        a->applicationDidFinishLaunching();
        if (c.endpointAccepted) {
            p.files[kFile] = R"({"url":"http://127.0.0.1:8080"})";
            // The first tick accepts the address and the second sends the state request that is
            // answered next. One tick alone would leave nothing to answer.
            p.tickAt(p.clock + 0.2);
            p.tickAt(p.clock + 0.2);
            p.answerRequests(R"({"busy":true})");  // the last state read says busy
            ASSERT_TRUE(a->busy);
        }
        // Past the 20 second limit, so the deadline alert is shown here and is already part of the
        // count taken next.
        if (c.errorShownBefore) p.tickAt(p.clock + 20.5);
        const size_t alertsBefore = p.alerts.size();

        p.endBackend(c.status);
        if (c.quits) {
            // The last known state was busy in the row where the page was shown, so quitting works
            // only if the handler clears busy before it asks for termination. Otherwise the close
            // guard would refuse.
            EXPECT_TRUE(p.ended) << c.when;
            EXPECT_EQ(p.alerts.size(), alertsBefore) << c.when;     // no "Opération en cours"
            EXPECT_EQ(p.lastTask->terminateRequests, 0) << c.when;  // it has ended already
        } else {
            EXPECT_FALSE(p.ended) << c.when;
            EXPECT_EQ(p.terminations, 0) << c.when;
            ASSERT_EQ(p.alerts.size(), alertsBefore + 1) << c.when;
            EXPECT_EQ(p.alerts.back().informativeText, kStopped) << c.when;
            EXPECT_FALSE(a->busy);
            EXPECT_FALSE(a->starting);
            // From then on the first close ends the application without a question.
            EXPECT_FALSE(a->windowShouldClose(*a->window));
            EXPECT_TRUE(p.ended) << c.when;
            EXPECT_EQ(p.alerts.size(), alertsBefore + 1) << c.when;
        }
    }
}

TEST_F(Controller, HandlerRunsOnTheMainQueueAndNotAfterTheControllerIsGone) {
    start();
    platform.lastTask->running = false;
    platform.lastTask->status = 9;
    // Called by hand, as the platform would on the process's end, so that the state between the
    // handler's call and the main queue's turn can be looked at.
    platform.lastTask->handler(platform.lastTask);
    EXPECT_TRUE(platform.alerts.empty());  // only queued so far
    ASSERT_EQ(platform.mainQueue.size(), 1u);
    // Copied out so that the block can still be run after the controller has been released.
    auto timerBlock = platform.lastTimer->block;
    // Drops the last owner. The queued handler and the timer block must therefore hold the
    // controller weakly: an owning capture would keep it alive, and the drain would show the
    // stopped alert.
    app.reset();
    platform.drain();
    timerBlock();
    EXPECT_TRUE(platform.alerts.empty());
    EXPECT_TRUE(platform.requests.empty());
}

TEST_F(Controller, EndpointAcceptedOnTheFirstTickAfterTheFileIsComplete) {
    start();
    const double launch = platform.clock;
    // At this tick there is no file at all, which is simply "not yet": no alert, and polling goes
    // on.
    platform.tickAt(launch + 0.2);
    // Cut off in the middle of the JSON. A text that does not parse is treated like a missing file
    // and tried again at the next tick, because the backend may be caught while writing.
    platform.files[kFile] = R"({"url":"http://127.0)";  // still being written
    platform.tickAt(launch + 0.4);
    EXPECT_FALSE(app->endpoint);
    EXPECT_TRUE(app->starting);
    platform.files[kFile] = R"({"url":"http://127.0.0.1:8080"})";
    const size_t before = platform.log.size();
    platform.tickAt(launch + 1.0);
    ASSERT_TRUE(app->endpoint);
    EXPECT_EQ(app->endpoint->text, "http://127.0.0.1:8080");
    EXPECT_FALSE(app->starting);
    EXPECT_THAT(platform.logFrom(before),
                ElementsAre("loadRequest view0 http://127.0.0.1:8080 0 60"));
    // The tick that accepts the address only loads the page; the first state request waits for the
    // tick after it.
    EXPECT_TRUE(platform.requests.empty());

    // The next tick polls the state; the file is not read again.
    platform.files.erase(kFile);
    platform.tickAt(launch + 1.2);
    ASSERT_EQ(platform.requests.size(), 1u);
    EXPECT_EQ(platform.requests[0].first, "http://127.0.0.1:8080/state");
    EXPECT_TRUE(platform.alerts.empty());
}

TEST_F(Controller, EndpointDeadlineTable) {
    struct Case {
        const char* what;
        std::optional<std::string> file;
        double at;  // seconds after the launch
        bool loads;
        bool gaveUp;
    } cases[] = {
        {"valid at 19.9 s", R"({"url":"http://127.0.0.1:8080"})", 19.9, true, false},
        {"valid at 25 s after held-back ticks", R"({"url":"http://127.0.0.1:8080"})", 25.0, true,
         false},
        {"missing at 20.0 s", std::nullopt, 20.0, false, false},
        {"missing at 20.1 s", std::nullopt, 20.1, false, true},
        {"localhost at 20.1 s", R"({"url":"http://localhost:8080"})", 20.1, false, true},
        {"https at 20.1 s", R"({"url":"https://127.0.0.1:8080"})", 20.1, false, true},
        {"no port at 20.1 s", R"({"url":"http://127.0.0.1/"})", 20.1, false, true},
        {"numeric member at 20.1 s", R"({"url":"http://127.0.0.1:8080","port":8080})", 20.1, false,
         true},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        auto a = std::make_shared<InstallerApp>(p, kSites);
        a->applicationDidFinishLaunching();
        const double launch = p.clock;
        if (c.file) p.files[kFile] = *c.file;
        p.tickAt(launch + c.at);
        EXPECT_EQ(static_cast<bool>(a->endpoint), c.loads) << c.what;
        // Giving up stops the timer. In the row at exactly 20.0 s it must still be valid, so that
        // a later tick can find the file.
        EXPECT_EQ(p.lastTimer->valid, !c.gaveUp) << c.what;
        EXPECT_EQ(p.alerts.size(), c.gaveUp ? 1u : 0u) << c.what;
        if (c.gaveUp) {
            EXPECT_EQ(p.alerts[0].informativeText,
                      "Impossible de démarrer l’utilitaire. Rouvrez l’application.");
            EXPECT_TRUE(a->timer);  // stopped, but kept
            // A valid file written after the deadline is never read: no more ticks.
            p.files[kFile] = R"({"url":"http://127.0.0.1:8080"})";
            p.tickAt(launch + 30);
            EXPECT_FALSE(a->endpoint) << c.what;
            EXPECT_EQ(p.alerts.size(), 1u) << c.what;
            EXPECT_EQ(p.views[0]->loads.size(), 1u) << c.what;
        }
    }
}

// The two alerts have separate sources: the termination handler reports the end at once, and the
// poll, which still runs, reports the missing address when the limit passes. Neither suppresses
// the other.
TEST_F(Controller, BackendEndedBeforeItsAddressThenTheDeadlineGivesBothAlerts) {
    start();
    const double launch = platform.clock;
    platform.endBackend(1);
    platform.tickAt(launch + 5);
    EXPECT_TRUE(platform.lastTimer->valid);  // its alert does not stop the poll
    platform.tickAt(launch + 20.2);
    EXPECT_THAT(
        alertTexts(),
        ElementsAre(kStopped, "Impossible de démarrer l’utilitaire. Rouvrez l’application."));
}

TEST_F(Controller, PathOfTheEndpointIsKeptForThePageAndThePoll) {
    startRunning("http://127.0.0.1:8080/ui");
    EXPECT_EQ(mainView().loads.back(), "http://127.0.0.1:8080/ui");
    platform.tickAt(platform.clock + 0.2);
    ASSERT_EQ(platform.requests.size(), 1u);
    // The state address is the endpoint's text with /state appended. Resolving "state" as a
    // relative reference against /ui would drop that path and ask for /state.
    EXPECT_EQ(platform.requests[0].first, "http://127.0.0.1:8080/ui/state");
}

TEST_F(Controller, BusyPollTable) {
    // A body without a value is a failed request. Only a JSON object changes the flag, and it sets
    // busy to whether the member is the literal true. So a failure, an array or broken JSON leaves
    // it alone, while {} and the string "busy" clear it.
    struct Step {
        std::optional<std::string> body;
        bool busyAfter;
    };
    startRunning();
    // Each answer starting from busy true.
    const Step steps[] = {
        {R"({"busy":true})", true},
        {std::nullopt, true},
        {"[]", true},
        {R"({"busy":tr)", true},
        {"{}", false},
        {R"({"busy":true})", true},
        {R"({"busy":"busy"})", false},
        {R"({"busy":true})", true},
        {R"({"busy":false})", false},
    };
    // The rows run on one controller and build on each other. Those answering true put the flag
    // back after a row that cleared it, so that the next row has something to keep or clear.
    for (const auto& s : steps) {
        platform.tickAt(platform.clock + 0.2);
        platform.answerRequests(s.body);
        EXPECT_EQ(app->busy, s.busyAfter) << s.body.value_or("(no body)");
    }
}

TEST_F(Controller, PollsAreNeitherWaitedForNorCancelledAndApplyInArrivalOrder) {
    startRunning();
    platform.tickAt(platform.clock + 0.2);
    platform.tickAt(platform.clock + 0.2);
    platform.tickAt(platform.clock + 0.2);
    // Three ticks without an answer give three open requests: a poll does not wait for the one
    // before it.
    ASSERT_EQ(platform.requests.size(), 3u);
    // The requests are taken out so that they can be completed in an order of the test's choosing.
    // The explicit clear that follows leaves the moved-from vector in a known state.
    auto requests = std::move(platform.requests);
    platform.requests.clear();
    // The newest request is answered first with false, then the oldest with true. Both results
    // wait in the main queue and are applied in that order, so busy ends up true.
    requests[2].second(R"({"busy":false})");
    requests[0].second(R"({"busy":true})");  // older, arrives last: wins until the next answer
    platform.drain();
    EXPECT_TRUE(app->busy);
    requests[1].second(std::nullopt);
    platform.drain();
    EXPECT_TRUE(app->busy);
}

TEST_F(Controller, NoNewPollWhileTheLimitIsStillOpen) {
    startRunning();
    const size_t limit = InstallerApp::kMaxOpenPolls;
    // Ten ticks with nothing answered. The count stops at the limit, so a hanging backend does not
    // gather an endless row of open requests.
    for (int i = 0; i < 10; ++i) platform.tickAt(platform.clock + 0.2);
    ASSERT_EQ(platform.requests.size(), limit);

    // Whatever the answer, a transport failure included, it frees one place, once it has
    // reached the main thread; the answers still set `busy` as before.
    const struct {
        std::optional<std::string> body;
        bool busyAfter;
    } answers[] = {{std::nullopt, false}, {"[]", false}, {R"({"busy":true})", true}, {"{}", false}};
    for (const auto& a : answers) {
        auto [url, completion] = std::move(platform.requests.front());
        platform.requests.erase(platform.requests.begin());
        completion(a.body);
        // The answer has arrived but is still queued for the main thread, so its place is not free
        // yet and this tick sends nothing: the count stays one below the limit.
        platform.tickAt(platform.clock + 0.2);
        EXPECT_EQ(platform.requests.size(), limit - 1) << a.body.value_or("(no body)");
        platform.drain();
        EXPECT_EQ(app->busy, a.busyAfter) << a.body.value_or("(no body)");
        // After the drain one place is free. The first of these two ticks fills it and the second
        // finds the limit reached again.
        platform.tickAt(platform.clock + 0.2);
        platform.tickAt(platform.clock + 0.2);
        EXPECT_EQ(platform.requests.size(), limit) << a.body.value_or("(no body)");
    }

    // Once all are answered, a poll starts on every tick again.
    platform.answerRequests(R"({"busy":false})");
    platform.tickAt(platform.clock + 0.2);
    platform.tickAt(platform.clock + 0.2);
    EXPECT_EQ(platform.requests.size(), 2u);
}

TEST_F(Controller, CloseGuardWhileBusy) {
    startRunning();
    setBusy(true);
    // The close button: one alert, the window stays, nothing ends.
    EXPECT_FALSE(app->windowShouldClose(*app->window));
    // The close callback returns false in the idle case too, so its result does not show a
    // refusal. What does is that termination was not requested.
    EXPECT_EQ(platform.terminations, 0);
    // The quit item: the same alert, and the termination is cancelled.
    EXPECT_EQ(app->applicationShouldTerminate(), TerminateReply::Cancel);
    ASSERT_EQ(platform.alerts.size(), 2u);
    for (const auto& alert : platform.alerts) {
        EXPECT_EQ(alert.messageText, "Opération en cours");
        EXPECT_EQ(alert.informativeText,
                  "Attendez la fin de l’opération avant de fermer l’utilitaire.");
        EXPECT_TRUE(alert.buttons.empty());
    }
    EXPECT_FALSE(platform.ended);
    // The poll must go on after a refusal, since a later answer is what clears busy and lets the
    // user close.
    EXPECT_TRUE(platform.lastTimer->valid);
    EXPECT_EQ(platform.lastTask->terminateRequests, 0);
}

TEST_F(Controller, BusyKeptWhileTheBackendHangsUntilItsEndClearsIt) {
    startRunning();
    setBusy(true);
    // Failed requests say nothing about the operation, so the flag keeps its last known value and
    // quitting stays blocked.
    for (int i = 0; i < 3; ++i) {
        platform.tickAt(platform.clock + 0.2);
        platform.answerRequests(std::nullopt);
    }
    EXPECT_EQ(app->applicationShouldTerminate(), TerminateReply::Cancel);
    platform.endBackend(9);  // killed from outside
    EXPECT_EQ(alertCount(kStopped), 1u);
    // No answer could clear the flag any more once the process is gone. The termination handler
    // does it, or the window could not be closed again.
    EXPECT_EQ(app->applicationShouldTerminate(), TerminateReply::Now);
}

TEST_F(Controller, CloseWhenIdleEndsTheApplicationOnceWithoutAlert) {
    startRunning();
    setBusy(false);
    const size_t before = platform.log.size();
    // Returns false although the application ends: the close button is turned into a termination
    // request, and the window is not closed on its own.
    EXPECT_FALSE(app->windowShouldClose(*app->window));
    EXPECT_TRUE(platform.ended);
    EXPECT_EQ(platform.terminations, 1);
    EXPECT_TRUE(platform.alerts.empty());
    // The order matters. The timer stops first, so no tick runs during the clean-up. The handler
    // is removed before the task is asked to end, so the shell's own stop is not reported as an
    // unexpected one. The folder goes last.
    EXPECT_THAT(platform.logFrom(before),
                ElementsAre("terminate", "invalidate", "setTerminationHandler (none)",
                            "terminate task", "removeItem " + kFolder));
    EXPECT_EQ(platform.lastTask->terminateRequests, 1);
    EXPECT_FALSE(platform.lastTask->handler);
    EXPECT_TRUE(platform.createdFolders.empty());
}

TEST_F(Controller, ShutdownInEveryStage) {
    enum Stage { Discovery, Running, GivenUp, BackendEnded, FolderGone };
    struct Case {
        const char* what;
        Stage stage;
        // How often the backend is asked to end: once in each stage where it still runs, and not
        // at all when it has already ended.
        int terminateRequests;
    } cases[] = {
        {"during discovery", Discovery, 1},
        {"page shown, idle", Running, 1},
        {"after the deadline", GivenUp, 1},
        {"after the backend ended", BackendEnded, 0},
        {"folder removed by someone else", FolderGone, 1},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        auto a = std::make_shared<InstallerApp>(p, kSites);
        p.setDelegate(a.get());
        a->applicationDidFinishLaunching();
        const double launch = p.clock;
        if (c.stage == Running) {
            p.files[kFile] = R"({"url":"http://127.0.0.1:8080"})";
            p.tickAt(launch + 0.2);
        }
        if (c.stage == GivenUp) p.tickAt(launch + 21);
        if (c.stage == BackendEnded) p.endBackend(1);
        // The folder disappears without the controller knowing. The removal is still attempted
        // once, and its having nothing to remove must not raise an alert or hold up the quit.
        if (c.stage == FolderGone) p.createdFolders.clear();
        // Two of the stages have already shown an alert by now, so the check after quitting
        // compares with this count and not with zero.
        const size_t alerts = p.alerts.size();

        p.terminate();
        EXPECT_TRUE(p.ended) << c.what;
        EXPECT_EQ(p.alerts.size(), alerts) << c.what;
        EXPECT_FALSE(p.lastTimer->valid) << c.what;
        EXPECT_FALSE(p.lastTask->handler) << c.what;
        EXPECT_EQ(p.lastTask->terminateRequests, c.terminateRequests) << c.what;
        EXPECT_THAT(p.removed, ElementsAre(kFolder)) << c.what;
        // A backend that ends after the shell's own stop reaches no handler.
        p.lastTask->running = false;
        EXPECT_TRUE(p.mainQueue.empty()) << c.what;
        // No tick runs after the clean-up.
        p.tickAt(p.clock + 0.2);
        EXPECT_TRUE(p.requests.empty()) << c.what;
    }
}

TEST_F(Controller, TheSystemsRequestsToEndTakeTheQuitPath) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        FakePlatform p;
        // Runs while programMain is inside the platform's loop, which is when signals would
        // arrive. The controller belongs to programMain, so the test can judge it only by what it
        // does to the platform.
        p.duringRun = [&] {
            // Inside a lambda an ASSERT leaves only the lambda; programMain still returns and its
            // result is checked below.
            ASSERT_EQ(p.signalHandlers.count(signal), 1u);
            p.files[kFile] = R"({"url":"http://127.0.0.1:8080"})";
            p.tickAt(p.clock + 0.2);
            p.tickAt(p.clock + 0.2);
            p.answerRequests(R"({"busy":true})");
            // Busy: refused with the close-guard alert; the backend and the folder are left.
            p.signalHandlers.at(signal)();
            EXPECT_FALSE(p.ended) << signal;
            ASSERT_EQ(p.alerts.size(), 1u) << signal;
            EXPECT_EQ(p.alerts[0].messageText, "Opération en cours");
            EXPECT_EQ(p.lastTask->terminateRequests, 0);
            EXPECT_TRUE(p.removed.empty());
            // Idle: the quit goes through, with the clean-up.
            p.tickAt(p.clock + 0.2);
            p.answerRequests(R"({"busy":false})");
            p.signalHandlers.at(signal)();
            EXPECT_TRUE(p.ended) << signal;
            EXPECT_EQ(p.alerts.size(), 1u) << signal;
            EXPECT_EQ(p.lastTask->terminateRequests, 1) << signal;
            EXPECT_THAT(p.removed, ElementsAre(kFolder)) << signal;
        };
        EXPECT_EQ(programMain(p, kSites), 0);
        // Together with the check for each signal of the loop, this shows that handlers exist for
        // these three signals and no others.
        EXPECT_EQ(p.signalHandlers.size(), 3u);
    }
}

TEST_F(Controller, QuitDuringDiscoveryIsAllowedWithoutAlert) {
    start();
    // No state has been read yet, so busy still has its initial false and nothing holds the
    // application open.
    EXPECT_EQ(app->applicationShouldTerminate(), TerminateReply::Now);
    EXPECT_TRUE(platform.alerts.empty());
}

TEST_F(Controller, NavigationDecisionsThroughTheDelegate) {
    startRunning();
    auto account = Url::parse("https://relay.test/account");
    // The last two columns are running totals, not per-row counts, so the order of the rows
    // matters. The third row opens the account window that the later rows use as their source
    // view. The same address is judged by where it comes from: the account page is cancelled in
    // the main view and opened apart, but allowed inside the account window.
    struct Case {
        const char* url;
        bool inMain;
        NavigationActionPolicy policy;
        size_t accountWindows;
        size_t browser;
    } cases[] = {
        {"http://127.0.0.1:8080/", true, NavigationActionPolicy::Allow, 0, 0},
        {"http://127.0.0.1:9999/", true, NavigationActionPolicy::Cancel, 0, 0},
        {"https://relay.test/account", true, NavigationActionPolicy::Cancel, 1, 0},
        {"https://brisolt.test/help", true, NavigationActionPolicy::Cancel, 1, 1},
        {"https://evil.example/", true, NavigationActionPolicy::Cancel, 1, 1},
        {nullptr, true, NavigationActionPolicy::Cancel, 1, 1},
        {"", true, NavigationActionPolicy::Cancel, 1, 1},
        {"https://relay.test/account", false, NavigationActionPolicy::Allow, 1, 1},
        {"https://brisolt.test/help", false, NavigationActionPolicy::Cancel, 1, 2},
        {"http://relay.test/", false, NavigationActionPolicy::Cancel, 1, 2},
    };
    for (const auto& c : cases) {
        // View 1 exists only after the row that opens the account window, so rows with inMain
        // false must come after it.
        WebView& view = c.inMain ? *app->web : *platform.views.at(1);
        int calls = 0;
        NavigationActionPolicy decided{};
        std::optional<std::string> url;
        // No address and an empty address are separate cases, and both are cancelled without
        // opening anything.
        if (c.url) url = c.url;
        app->decidePolicyForNavigationAction(view, url, [&](NavigationActionPolicy p) {
            ++calls;
            decided = p;
        });
        // The decision callback must be called exactly once per request, also when the answer is a
        // refusal or the navigation is handed to another window.
        EXPECT_EQ(calls, 1) << (c.url ? c.url : "(none)");
        EXPECT_EQ(decided, c.policy) << (c.url ? c.url : "(none)");
        EXPECT_EQ(app->accountWindows.size(), c.accountWindows) << (c.url ? c.url : "(none)");
        EXPECT_EQ(platform.opened.size(), c.browser) << (c.url ? c.url : "(none)");
    }
    // Only the two brisolt.test rows reached the browser. The foreign host and the plain http
    // address of the account host were dropped without being passed on.
    EXPECT_THAT(platform.opened,
                ElementsAre("https://brisolt.test/help", "https://brisolt.test/help"));
    // The main page stays where it was.
    EXPECT_EQ(mainView().loads.back(), "http://127.0.0.1:8080");
}

TEST_F(Controller, AccountWindowsAreMadeEveryTimeAndKeptAfterClosing) {
    start();
    auto url = *Url::parse("https://relay.test/me");
    const size_t before = platform.log.size();
    app->openAccount(url);
    // This differs from the main window in ways that matter: the view uses the system's proxies
    // where the main one uses none, the window is not released on closing, and it gets no window
    // delegate.
    EXPECT_THAT(
        platform.logFrom(before),
        ElementsAre("makeWindow (0,0,1050,780) 15 2 false", "setTitle Mon compte Brisolt",
                    "setReleasedWhenClosed false", "makeWebView (0,0,0,0) system proxies",
                    "setNavigationDelegate view1", "setUIDelegate view1", "setContentView view1",
                    "center window1", "makeKeyAndOrderFront window1",
                    "loadRequest view1 https://relay.test/me 0 60"));
    // The same address again makes a second window; the controller does not look for an open one
    // to reuse.
    app->openAccount(url);
    ASSERT_EQ(app->accountWindows.size(), 2u);
    EXPECT_EQ(app->accountWindows[0], platform.windows[1]);
    EXPECT_EQ(app->accountWindows[1], platform.windows[2]);
    // With the controller as delegate, closing an account window would go through
    // windowShouldClose and end the whole application.
    for (const auto& w : app->accountWindows)
        EXPECT_FALSE(static_cast<test::FakeWindow&>(*w).hasDelegate);

    // Closing one (a window without delegate, not released) keeps it and its view in the list.
    std::weak_ptr<WebView> view = platform.windows[1]->content;
    platform.windows[1]->visible = false;
    // The fake keeps its own references to windows and views. They are dropped here, or they would
    // hide a controller that had let go of the closed window.
    platform.windows.clear();
    platform.views.clear();
    EXPECT_EQ(app->accountWindows.size(), 2u);
    EXPECT_FALSE(view.expired());
    EXPECT_TRUE(platform.alerts.empty());
    EXPECT_EQ(platform.terminations, 0);

    // openAccount checks the address itself, whoever calls it: only https on the account host gets
    // a window. The same host over http or ftp goes to the browser.
    for (const char* other :
         {"https://brisolt.test/", "http://relay.test/me", "ftp://relay.test/"}) {
        app->openAccount(*Url::parse(other));
        EXPECT_EQ(platform.opened.back(), other);
    }
    EXPECT_EQ(app->accountWindows.size(), 2u);
}

TEST_F(Controller, PopUpsNeverMakeAWebView) {
    start();
    // The expected numbers are again running totals over the rows. The first opens the one account
    // window, the second the one browser page, and the rest must change neither.
    struct Case {
        const char* url;
        size_t accountWindows;
        size_t browser;
    } cases[] = {
        {"https://relay.test/login", 1, 0},
        {"https://brisolt.test/", 1, 1},
        {"https://other.example/", 1, 1},
        {"http://127.0.0.1:8080/", 1, 1},
        {nullptr, 1, 1},
        {"", 1, 1},
    };
    for (const auto& c : cases) {
        std::optional<std::string> url;
        if (c.url) url = c.url;
        // The null result refuses the pop-up. Where the address may be opened at all, that has
        // happened on the side, in an account window or the browser.
        EXPECT_EQ(app->createWebView(*app->web, url), nullptr);
        EXPECT_EQ(app->accountWindows.size(), c.accountWindows) << (c.url ? c.url : "(none)");
        EXPECT_EQ(platform.opened.size(), c.browser) << (c.url ? c.url : "(none)");
    }
    EXPECT_EQ(mainView().loads.size(), 1u);  // the requesting page did not navigate
}

TEST_F(Controller, ConfirmPanelAnswers) {
    start();
    app->openAccount(*Url::parse("https://relay.test/me"));
    // 1000 is the first button, "Continuer", and 1001 the second. Any other response, such as -4,
    // counts as "no". The last row shows that a page in an account window gets the same panel.
    struct Case {
        long response;
        bool answer;
        bool fromAccount;
    } cases[] = {{1000, true, false}, {1001, false, false}, {-4, false, false}, {1000, true, true}};
    for (const auto& c : cases) {
        // Queued beforehand, because the panel is modal: the answer must be ready when the call
        // below runs it.
        platform.modalAnswers.push_back(c.response);
        int calls = 0;
        // Starts as the opposite of what is expected, so a callback that was not called cannot
        // pass by chance.
        bool answer = !c.answer;
        WebView& view = c.fromAccount ? *platform.views.at(1) : *app->web;
        app->runJavaScriptConfirmPanel(view, "Installer l’application ?", [&](bool a) {
            ++calls;
            answer = a;
        });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(answer, c.answer) << c.response;
        const Alert& alert = platform.alerts.back();
        EXPECT_EQ(alert.messageText, "Brisolt");
        EXPECT_EQ(alert.informativeText, "Installer l’application ?");
        EXPECT_THAT(alert.buttons, ElementsAre("Continuer", "Annuler"));
        // Escape presses "Annuler": the page hears "no".
        EXPECT_EQ(alert.cancelButton, std::optional<size_t>(1));
    }
}

TEST_F(Controller, OnlyBlobsOfTheBackendsPageInTheMainWebViewAreSaved) {
    startRunning();
    app->openAccount(*Url::parse("https://relay.test/me"));
    enum From { Main, Account, NoView };
    using P = NavigationActionPolicy;
    // Two checks are made in turn: the navigation policy, then the download itself. The last two
    // rows need the second one, since their navigation is allowed and only what the engine turns
    // into a download is cancelled.
    struct Case {
        const char* url;
        From from;
        P policy;  // asked of the navigation policy first, when a web view asks
        bool kept;
    } cases[] = {
        {kBlob, Main, P::Download, true},
        {kBlob, Account, P::Cancel, false},
        {kBlob, NoView, P::Cancel, false},
        {"blob:http://127.0.0.1:9999/5b0e8c1a", Main, P::Cancel, false},
        {"blob:https://relay.test/5b0e8c1a", Main, P::Cancel, false},
        {"blob:null/5b0e8c1a", Main, P::Cancel, false},
        // What the engine would download by itself, for an answer it cannot show.
        {"http://127.0.0.1:8080/journal.txt", Main, P::Allow, false},
        {"https://relay.test/export.zip", Account, P::Allow, false},
    };
    for (const auto& c : cases) {
        // The NoView rows leave this null: a download whose source view is unknown. There is then
        // nobody to ask the navigation policy for, and the download must be refused.
        WebView* view = c.from == Main      ? app->web.get()
                        : c.from == Account ? platform.views.at(1).get()
                                            : nullptr;
        if (view) {
            std::optional<P> decided;
            app->decidePolicyForNavigationAction(*view, std::string(c.url),
                                                 [&](P p) { decided = p; });
            EXPECT_EQ(decided, c.policy) << c.url << " from " << c.from;
        }
        auto download = platform.makeDownload();
        app->navigationActionDidBecomeDownload(view, std::string(c.url), download);
        EXPECT_EQ(download->delegate, c.kept) << c.url << " from " << c.from;
        EXPECT_EQ(download->cancelled, !c.kept) << c.url << " from " << c.from;

        // A download that was not kept is never written, whatever the system reports of it.
        std::optional<std::string> destination = "(not called)";
        app->decideDestination(*download, "x.txt",
                               [&](std::optional<std::string> path) { destination = path; });
        EXPECT_EQ(destination.has_value(), c.kept) << c.url;
        if (!c.kept) {
            // Late reports about a refused download must find no entry and do nothing. The empty
            // alert list after the loop shows that neither a success nor a failure was announced.
            app->downloadDidFinish(*download);
            app->downloadDidFail(*download, "Annulé");
        }
    }
    // The single kept blob was not reported as finished or failed, so its entry must still be
    // there.
    EXPECT_EQ(app->downloads.size(), 1u);
    EXPECT_TRUE(platform.alerts.empty());
    EXPECT_TRUE(platform.opened.empty());
    EXPECT_EQ(app->accountWindows.size(), 1u);
    EXPECT_EQ(mainView().loads.back(), "http://127.0.0.1:8080");
}

TEST_F(Controller, ADownloadIsWrittenPrivatelyThenMovedToTheDownloadsFolder) {
    startRunning();
    // Set beforehand to show that saving a file does not touch the flag of the running operation.
    setBusy(true);
    auto download = platform.makeDownload();
    const std::string written = writtenDownload(download, "brisolt-journal-2024-05-01.txt");
    // In the shell's private folder, under a name of its own: the final name is not touched
    // until the file is whole.
    EXPECT_TRUE(std::regex_match(written, std::regex(kFolder + "/download-[0-9A-F-]{36}")))
        << written;
    EXPECT_EQ(platform.log.back(), "setDownloadDelegate download0");

    const size_t before = platform.log.size();
    app->downloadDidFinish(*download);
    const std::string saved = kDownloads + "brisolt-journal-2024-05-01.txt";
    // The Downloads folder is created first if need be, then the finished file is moved, and only
    // then is the user told, with the name it really got.
    EXPECT_THAT(platform.logFrom(before),
                ElementsAre("createDirectory /home/op/Downloads intermediates 448",
                            "moveItem " + written + " " + saved,
                            "runModal Fichier enregistré dans " + saved));
    ASSERT_EQ(platform.alerts.size(), 1u);
    EXPECT_EQ(platform.alerts[0].messageText, "Brisolt");
    EXPECT_TRUE(platform.alerts[0].buttons.empty());
    // The private name is gone from the disk, so the file was moved and no copy stays behind.
    EXPECT_THAT(platform.disk, ElementsAre(saved));
    EXPECT_TRUE(app->downloads.empty());
    // Saving leaves the operation's close guard as it was.
    EXPECT_TRUE(app->busy);

    // The name the page suggests is only ever a plain name in that folder.
    auto hostile = platform.makeDownload();
    // The suggestion comes from the page. Its folder parts and the leading dot are dropped, so
    // ../../.bashrc becomes bashrc inside the Downloads folder.
    writtenDownload(hostile, "../../.bashrc");
    app->downloadDidFinish(*hostile);
    EXPECT_EQ(platform.alerts.back().informativeText,
              "Fichier enregistré dans " + kDownloads + "bashrc");
}

TEST_F(Controller, ASavedFileNeverReplacesAnother) {
    startRunning();
    // The plain name and number 2 are taken beforehand, so the first free one is 3.
    platform.disk = {kDownloads + "journal.txt", kDownloads + "journal (2).txt"};
    auto first = platform.makeDownload();
    auto second = platform.makeDownload();
    // Both under way at once, as two quick clicks make them.
    const std::string one = writtenDownload(first, "journal.txt");
    const std::string two = writtenDownload(second, "journal.txt");
    EXPECT_NE(one, two);
    // The later download finishes first. Names are settled at the finish, not at the start: it
    // passes journal.txt and (2) and takes (3), and the other then finds (3) taken and gets (4).
    app->downloadDidFinish(*second);
    app->downloadDidFinish(*first);
    EXPECT_EQ(platform.alerts.at(0).informativeText,
              "Fichier enregistré dans " + kDownloads + "journal (3).txt");
    EXPECT_EQ(platform.alerts.at(1).informativeText,
              "Fichier enregistré dans " + kDownloads + "journal (4).txt");
    // The set is sorted by character, and a space comes before a dot, so the numbered names stand
    // ahead of journal.txt. The two older files are still among them.
    EXPECT_THAT(platform.disk,
                ElementsAre(kDownloads + "journal (2).txt", kDownloads + "journal (3).txt",
                            kDownloads + "journal (4).txt", kDownloads + "journal.txt"));
}

TEST_F(Controller, ASaveThatFailsIsToldAndLeavesNothingBehind) {
    enum Failure { NoFolder, FolderRefused, MoveRefused, EveryNameTaken, DownloadFailed };
    struct Case {
        Failure failure;
        const char* told;
    } cases[] = {
        {NoFolder, "Impossible d’enregistrer le fichier : aucun dossier Téléchargements"},
        {FolderRefused,
         "Impossible d’enregistrer le fichier : /home/op/Downloads : Permission "
         "denied"},
        {MoveRefused, "Impossible d’enregistrer le fichier : Operation not permitted"},
        {EveryNameTaken, "Impossible d’enregistrer le fichier : File exists"},
        {DownloadFailed, "Impossible d’enregistrer le fichier : Lost connection"},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        auto a = std::make_shared<InstallerApp>(p, kSites);
        p.setDelegate(a.get());
        a->applicationDidFinishLaunching();
        p.files[kFile] = R"({"url":"http://127.0.0.1:8080"})";
        p.tickAt(p.clock + 0.2);
        p.tickAt(p.clock + 0.2);
        // An operation is made to run during each failure, so that the checks at the end can show
        // the close guard survived it.
        p.answerRequests(R"({"busy":true})");
        // The files that were there before the save. The disk is compared with this set
        // afterwards, which catches both a leftover private copy and a damaged older file.
        std::set<std::string> others;
        if (c.failure == NoFolder) p.downloads.reset();
        if (c.failure == FolderRefused)
            p.downloadsFailure = "/home/op/Downloads : Permission denied";
        if (c.failure == MoveRefused) p.moveFailure = MoveFailure{false, "Operation not permitted"};
        // Every name from n = 1 to 999 is taken. The search for a free one has to end with an
        // error then, instead of running on or replacing a file.
        if (c.failure == EveryNameTaken)
            for (int n = 1; n <= 999; ++n)
                others.insert(kDownloads + numberedName("journal.txt", n));
        p.disk = others;

        auto download = p.makeDownload();
        a->navigationActionDidBecomeDownload(a->web.get(), kBlob, download);
        std::optional<std::string> written;
        a->decideDestination(*download, "journal.txt",
                             [&](std::optional<std::string> path) { written = path; });
        ASSERT_TRUE(written);
        // The private file exists in every row, also when the download itself fails, so each
        // failure path has something to remove.
        p.disk.insert(*written);
        if (c.failure == DownloadFailed)
            a->downloadDidFail(*download, "Lost connection");
        else
            a->downloadDidFinish(*download);

        ASSERT_EQ(p.alerts.size(), 1u) << c.told;
        EXPECT_EQ(p.alerts[0].messageText, "Brisolt");
        EXPECT_EQ(p.alerts[0].informativeText, c.told);
        // The private copy is gone, every other file is as it was, and the operation under way
        // still holds the window open.
        EXPECT_EQ(p.disk, others) << c.told;
        EXPECT_TRUE(a->downloads.empty());
        EXPECT_TRUE(a->busy) << c.told;
        // Asked last on purpose: the refusal shows the close-guard alert, which would upset the
        // count of one checked above.
        EXPECT_EQ(a->applicationShouldTerminate(), TerminateReply::Cancel) << c.told;
    }
}

}  // namespace
}  // namespace brisolt::shell
