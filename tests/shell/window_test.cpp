// The real shell under Xvfb: a real GTK window with a real WebKit view, the real backend (or,
// where a test must hold an operation open, a stand-in that reports busy), closed through the
// window manager protocol and the keyboard like an operator would. The page under test paints
// its whole background in a colour that tells what it has seen; the tests read it from
// screenshots, which are kept in the build's test folder.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "shell/core/NativeApp.h"
#include "tests/support/build_paths.h"
#include "tests/support/process.h"

namespace brisolt::test {

// Xlib helpers (wm_delete.cpp): WM_DELETE_WINDOW to `window`; whether the display accepts a
// client.
bool sendWmDelete(const std::string& display, unsigned long window);
// The width and height of each icon in the window's _NET_WM_ICON, in order.
std::vector<std::pair<long, long>> windowIconSizes(const std::string& display,
                                                   unsigned long window);
bool displayAnswers(const std::string& display);

namespace {

const std::string kBusyAlert = "^Opération en cours$";
const std::string kAlert = "^Brisolt$";
const std::string kMainWindow = "^Brisolt — Installateur USB$";
constexpr int kOpenPollLimit = shell::InstallerApp::kMaxOpenPolls;

// The processes whose parent is `parent`, read from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
}

// --- The X server, one for the whole program ------------------------------------------------

class XServer : public ::testing::Environment {
  public:
    static inline std::string display;
    static inline std::string failure;

    void SetUp() override {
        // Processes that the shell leaves behind when it ends (its backend, the web engine's
        // helpers) become ours, so that a test can see how they ended and reap them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // The server chooses its display itself: with -displayfd it takes the first number whose
        // sockets it can bind (a bind either wins or fails, so servers started together never
        // share one, and no lock file is involved) and, once it accepts clients, writes that
        // number on the descriptor named, here its standard output. So test programs may run
        // side by side, each on a display of its own. Without -noreset the server resets each
        // time its last client leaves (the readiness probe, every xdotool call), and a shell
        // that connects during such a reset is refused: "cannot open display".
        xvfb_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                     "1280x1024x24", "-nolisten", "tcp", "-noreset"});
        std::string number;
        eventually(
            [&] {
                if (xvfb_->wait(0ms).exited) return true;
                const std::string out = xvfb_->out();
                const size_t end = out.find('\n');
                if (end == std::string::npos) return false;
                number = out.substr(0, end);
                return true;
            },
            60s);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
            !xvfb_->wait(0ms).exited && displayAnswers(":" + number)) {
            display = ":" + number;
            return;
        }
        // A failure here would only mark the tests skipped; each test fails on its own instead.
        display.clear();
        failure = "Xvfb did not start: " + xvfb_->err();
    }
    void TearDown() override {
        // Ended gently, so that it removes its sockets.
        if (xvfb_) {
            xvfb_->kill(SIGTERM);
            xvfb_->wait(5s);
        }
        xvfb_.reset();
    }

  private:
    std::unique_ptr<Process> xvfb_;
};

std::string run(const std::vector<std::string>& args) {
    Process p(args, {{"DISPLAY", XServer::display}});
    p.wait(20s);
    return p.out();
}

// The first window whose name matches `pattern`, or 0; by default only a mapped one.
unsigned long findWindow(const std::string& pattern, bool visible = true) {
    std::vector<std::string> args{"/usr/bin/xdotool", "search"};
    if (visible) args.push_back("--onlyvisible");
    args.insert(args.end(), {"--name", pattern});
    std::string out = run(args);
    return out.empty() ? 0 : std::stoul(out);
}

// What the window manager's close button sends.
void sendDelete(unsigned long window) {
    ASSERT_TRUE(sendWmDelete(XServer::display, window));
}

// A click of the operator's at (x, y) in `window`.
void click(unsigned long window, int x, int y) {
    run({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x),
         std::to_string(y), "click", "1"});
}

void pressKey(unsigned long window, const std::string& key) {
    run({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(window), "30", "30"});
    run({"/usr/bin/xdotool", "key", key});
}

fs::path screenshot(const std::string& name) {
    fs::create_directories(SHELL_SCREENSHOT_DIR);
    fs::path file = fs::path(SHELL_SCREENSHOT_DIR) / (name + ".png");
    run({"/usr/bin/import", "-window", "root", file.string()});
    return file;
}

// The colour at the screen's centre, which the centred main window covers.
std::string centrePixel(const std::string& name) {
    fs::path file = screenshot(name);
    std::string pixel =
        run({"/usr/bin/convert", file.string(), "-format", "%[pixel:p{640,600}]", "info:"});
    return pixel;
}

bool showsColour(const std::string& name, const std::string& colour) {
    std::string last;
    return eventually([&] { return (last = centrePixel(name)) == colour; }, 20s);
}

// --- The application folder under test ------------------------------------------------------

std::string page(const std::string& script) {
    return "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>test</title>"
           "</head><body style=\"margin:0;height:100vh;background:rgb(31,111,74);color:#fff;"
           "font:24px sans-serif\"><p style=\"padding:40px\">Page de test</p><script>\n"
           "function paint(c) { document.body.style.background = c; }\n"
           "async function idle() {\n"
           "  for (;;) {\n"
           "    try { const s = await (await fetch('/state', {cache: 'no-store'})).json();\n"
           "          if (!s.busy) return; } catch (e) {}\n"
           "    await new Promise(r => setTimeout(r, 100));\n"
           "  }\n"
           "}\n" +
           script + "\n</script></body></html>";
}

const std::string kLoaded = "srgb(31,111,74)";

// The backend's own page with a journal of one entry, taken up as after a reload, and every click
// of the operator's made into one on "Enregistrer le journal": the save runs the page's own code.
// A shade over the page turns green once the button is there to be clicked.
const std::string kJournalEntry = "Entrée laissée par le test";
std::string journalPage() {
    std::string html = read_file(SHELL_PAGE);
    const std::string seed =
        "<script>sessionStorage.setItem('brisolt-journal', JSON.stringify({entries: [{"
        "action: 'scan', start: Date.now() - 2000, end: Date.now() - 1000, done: true, message: '" +
        kJournalEntry + "'}]}));</script>\n";
    const std::string clicks =
        "<script>\n"
        "const save = document.getElementById('journal-save');\n"
        "const shade = document.createElement('div');\n"
        "shade.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:' +"
        " (save.disabled ? 'rgb(200,0,0)' : 'rgb(31,111,74)');\n"
        "document.body.append(shade);\n"
        "document.addEventListener('click', (e) => {\n"
        "  if (!e.isTrusted) return;\n"
        "  e.preventDefault(); e.stopPropagation();\n"
        "  save.click();\n"
        "}, true);\n"
        "</script>\n";
    html.insert(html.find("<script>"), seed);
    html.insert(html.rfind("</body>"), clicks);
    return html;
}

class ShellApp {
  public:
    enum class Backend { Real, StandIn };

    ShellApp(Backend backend, const std::string& html) {
        fs::path macos = app() / "Contents/MacOS";
        fs::create_directories(macos);
        fs::copy_file(SHELL_EXE, macos / "BrisoltInstaller");
        fs::create_directories(backendDir() / "assets");
        fs::copy(fs::path(SHELL_EXE).parent_path().parent_path() / "Resources" / "icons",
                 app() / "Contents/Resources/icons", fs::copy_options::recursive);
        if (backend == Backend::Real)
            fs::copy_file(BRISOLT_BACKEND_EXE, backendDir() / "BrisoltBackend");
        else
            fs::copy_file(SHELL_STANDIN, backendDir() / "BrisoltBackend");
        write_file(backendDir() / "index.html", html);
        fs::create_directories(tmp());
    }

    fs::path app() const { return dir_.path() / "BrisoltInstaller.app"; }
    fs::path backendDir() const { return app() / "Contents/Resources/backend/BrisoltBackend"; }
    fs::path tmp() const { return dir_.path() / "tmp"; }
    fs::path root() const { return dir_.path(); }

    // `environment` adds to, or replaces, the shell's usual variables.
    Process& start(const std::map<std::string, std::string>& environment = {}) {
        std::map<std::string, std::string> variables{
            {"DISPLAY", XServer::display},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
            {"TMPDIR", tmp().string()},
            {"NO_AT_BRIDGE", "1"},
            {"GDK_BACKEND", "x11"}};
        for (const auto& [name, value] : environment) variables[name] = value;
        shell_ = std::make_unique<Process>(
            std::vector<std::string>{(app() / "Contents/MacOS/BrisoltInstaller").string()},
            variables);
        return *shell_;
    }
    Process& shell() { return *shell_; }

    std::optional<fs::path> privateFolder() const {
        for (const auto& entry : fs::directory_iterator(tmp()))
            if (entry.path().filename().string().rfind("brisolt-ui-", 0) == 0) return entry.path();
        return std::nullopt;
    }

    // The backend's pid, found among the shell's children.
    pid_t backendPid() const {
        for (pid_t pid : childrenOf(shell_->pid()))
            if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("BrisoltBackend") !=
                std::string::npos)
                return pid;
        return -1;
    }

    int stateRequests(const std::string& answer) const {
        std::ifstream log(backendDir() / "state-requests");
        int n = 0;
        for (std::string line; std::getline(log, line);) n += line == answer;
        return n;
    }

    // Ends the shell if it still runs, then every process it left to us.
    ~ShellApp() {
        if (shell_ && ::testing::Test::HasFailure()) {
            screenshot(std::string("failure-") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
            std::cerr << "The shell's standard error:\n" << shell_->err() << "\n";
        }
        shell_.reset();
        reapOrphans();
    }

    static void reapOrphans() {
        for (pid_t pid : childrenOf(::getpid())) {
            if (read_file("/proc/" + std::to_string(pid) + "/comm").rfind("Xvfb", 0) == 0) continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

  private:
    TempDir dir_{"brisolt-shell-test-"};
    std::unique_ptr<Process> shell_;
};

// How a process that the shell left to us ended: its wait status.
std::optional<int> reapedStatus(pid_t pid) {
    std::optional<int> result;
    eventually(
        [&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) return false;
            result = status;
            return true;
        },
        20s);
    return result;
}

// The shell ended with status 0, its backend was stopped with SIGTERM, and its private folder
// is gone.
void expectCleanEnd(ShellApp& app, pid_t backend, const fs::path& folder) {
    Exit exit = app.shell().wait(20s);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    auto status = reapedStatus(backend);
    ASSERT_TRUE(status) << "the backend did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_FALSE(fs::exists(folder));
}

// A listener on another loopback port: a navigation that reached it would be logged.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                char buf[512];
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n > 0) {
                    std::lock_guard lock(mutex_);
                    hits_.emplace_back(buf, static_cast<size_t>(n));
                }
                ::close(c);
            }
        });
    }
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> hits() {
        std::lock_guard lock(mutex_);
        return hits_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> hits_;
};

class ShellWindow : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(XServer::display.empty()) << XServer::failure; }
    unsigned long waitForWindow(const std::string& pattern) {
        unsigned long window = 0;
        eventually([&] { return (window = findWindow(pattern)) != 0; }, 30s);
        return window;
    }
    // Closes the idle shell's main window; a close that races the shell's last busy answer
    // meets the busy alert, which is dismissed before trying again.
    void closeWhenIdle(ShellApp& app, unsigned long main) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            sendDelete(main);
            unsigned long alert = 0;
            bool settled = eventually(
                [&] {
                    return app.shell().wait(0ms).exited || (alert = findWindow(kBusyAlert)) != 0;
                },
                20s);
            ASSERT_TRUE(settled);
            if (!alert) return;
            pressKey(alert, "Return");
            eventually([&] { return findWindow(kBusyAlert) == 0; });
        }
    }
};

TEST_F(ShellWindow, ShowsTheBackendPageAndEndsCleanlyWhenClosedIdle) {
    ShellApp app(ShellApp::Backend::Real, page("idle();"));
    app.start();
    unsigned long main = waitForWindow(kMainWindow);
    ASSERT_NE(main, 0u);
    ASSERT_TRUE(showsColour("backend-page", kLoaded)) << "the backend's page never showed";
    // 1050 points wide, the web view 830 high below the menu bar, centred on the screen.
    std::map<std::string, int> geometry;
    std::istringstream lines(
        run({"/usr/bin/xdotool", "getwindowgeometry", "--shell", std::to_string(main)}));
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            geometry[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    EXPECT_EQ(geometry["WIDTH"], 1050);
    EXPECT_GT(geometry["HEIGHT"], 830);
    EXPECT_LT(geometry["HEIGHT"], 830 + 60);
    EXPECT_EQ(geometry["X"], (1280 - 1050) / 2);
    EXPECT_EQ(geometry["Y"], (1024 - geometry["HEIGHT"]) / 2);
    // The window's icon, at every size the application folder holds, for the window list.
    const std::vector<std::pair<long, long>> icons = {{16, 16}, {32, 32},   {48, 48},
                                                      {64, 64}, {128, 128}, {256, 256}};
    EXPECT_EQ(windowIconSizes(XServer::display, main), icons);

    auto folder = app.privateFolder();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(std::regex_match(
        folder->filename().string(),
        std::regex(
            "brisolt-ui-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_EQ(fs::status(*folder).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(*folder / "endpoint.json"));
    const pid_t backend = app.backendPid();
    ASSERT_GT(backend, 0);
    EXPECT_EQ(read_file("/proc/" + std::to_string(backend) + "/cmdline"),
              (app.backendDir() / "BrisoltBackend").string() + '\0' + "--endpoint-file" + '\0' +
                  (*folder / "endpoint.json").string() + '\0');
    // Both outputs go to the null device.
    for (const char* fd : {"1", "2"})
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(backend) + "/fd/" + fd), "/dev/null");

    closeWhenIdle(app, main);
    expectCleanEnd(app, backend, *folder);
}

TEST_F(ShellWindow, BusyRefusesTheCloseButtonAndCtrlQUntilTheOperationEnds) {
    ShellApp app(ShellApp::Backend::StandIn, page(""));
    app.start();
    unsigned long main = waitForWindow(kMainWindow);
    ASSERT_NE(main, 0u);
    ASSERT_TRUE(showsColour("busy-page", kLoaded));
    // Several busy answers have reached the shell, at five polls a second.
    ASSERT_TRUE(eventually([&] { return app.stateRequests("busy") >= 3; }));
    const pid_t backend = app.backendPid();
    ASSERT_GT(backend, 0);

    for (const char* how : {"close-button", "ctrl-q"}) {
        if (std::string(how) == "close-button")
            sendDelete(main);
        else
            pressKey(main, "ctrl+q");
        unsigned long alert = waitForWindow(kBusyAlert);
        ASSERT_NE(alert, 0u) << how;
        screenshot(std::string("busy-alert-") + how);
        // No poll runs while the alert is open.
        const int polls = app.stateRequests("busy");
        EXPECT_FALSE(eventually([&] { return app.stateRequests("busy") > polls + 1; }, 1500ms))
            << how;
        EXPECT_FALSE(app.shell().wait(0ms).exited) << how;
        EXPECT_EQ(::kill(backend, 0), 0) << how;
        pressKey(alert, "Return");
        ASSERT_TRUE(eventually([&] { return findWindow(kBusyAlert) == 0; })) << how;
        // The polls resume, and the window is still there.
        EXPECT_TRUE(eventually([&] { return app.stateRequests("busy") > polls + 2; })) << how;
        EXPECT_EQ(findWindow(kMainWindow), main) << how;
    }

    // The operation ends: once the shell has read it, the close button ends everything.
    write_file(app.backendDir() / "idle", "");
    ASSERT_TRUE(eventually([&] { return app.stateRequests("idle") >= 3; }));
    auto folder = app.privateFolder();
    ASSERT_TRUE(folder);
    closeWhenIdle(app, main);
    expectCleanEnd(app, backend, *folder);
}

TEST_F(ShellWindow, TheSystemsTerminationRequestTakesTheQuitPath) {
    ShellApp app(ShellApp::Backend::StandIn, page(""));
    app.start();
    ASSERT_NE(waitForWindow(kMainWindow), 0u);
    ASSERT_TRUE(eventually([&] { return app.stateRequests("busy") >= 3; }, 30s));
    const pid_t backend = app.backendPid();
    ASSERT_GT(backend, 0);

    ASSERT_EQ(::kill(app.shell().pid(), SIGTERM), 0);
    unsigned long alert = waitForWindow(kBusyAlert);
    ASSERT_NE(alert, 0u) << "a termination request went through while busy";
    EXPECT_FALSE(app.shell().wait(0ms).exited);
    pressKey(alert, "Return");
    ASSERT_TRUE(eventually([&] { return findWindow(kBusyAlert) == 0; }));

    write_file(app.backendDir() / "idle", "");
    ASSERT_TRUE(eventually([&] { return app.stateRequests("idle") >= 3; }));
    auto folder = app.privateFolder();
    ASSERT_TRUE(folder);
    ASSERT_EQ(::kill(app.shell().pid(), SIGTERM), 0);
    expectCleanEnd(app, backend, *folder);
}

TEST_F(ShellWindow, StatePollsStayFewWhileTheBackendStopsAnswering) {
    ShellApp app(ShellApp::Backend::StandIn, page(""));
    app.start();
    unsigned long main = waitForWindow(kMainWindow);
    ASSERT_NE(main, 0u);
    ASSERT_TRUE(eventually([&] { return app.stateRequests("busy") >= 3; }, 30s));

    // The backend stays alive and answers nothing: the polls open at once reach the limit, and
    // ten ticks later there are still no more.
    write_file(app.backendDir() / "hang", "");
    ASSERT_TRUE(eventually([&] { return app.stateRequests("hung") >= kOpenPollLimit; }));
    EXPECT_FALSE(eventually([&] { return app.stateRequests("hung") > kOpenPollLimit; }, 2s));
    EXPECT_EQ(app.stateRequests("hung"), kOpenPollLimit);
    EXPECT_FALSE(app.shell().wait(0ms).exited);

    // It answers again: the held polls are answered and polling goes on.
    const int answered = app.stateRequests("busy");
    fs::remove(app.backendDir() / "hang");
    EXPECT_TRUE(
        eventually([&] { return app.stateRequests("busy") > answered + kOpenPollLimit + 3; }));

    write_file(app.backendDir() / "idle", "");
    ASSERT_TRUE(eventually([&] { return app.stateRequests("idle") >= 3; }));
    const pid_t backend = app.backendPid();
    auto folder = app.privateFolder();
    ASSERT_TRUE(folder);
    closeWhenIdle(app, main);
    expectCleanEnd(app, backend, *folder);
}

// The page paints its width in CSS pixels as a colour (red and green its two bytes): the zoom
// divides the 1050 pixels of the view. Each zoom holds until the test sends the next key.
TEST_F(ShellWindow, TheZoomKeysStepTheMainPageAndCtrl0ResetsIt) {
    ShellApp app(ShellApp::Backend::StandIn,
                 page("setInterval(() => { const w = innerWidth;"
                      " paint('rgb(' + (w >> 8) + ',' + (w & 255) + ',200)'); }, 50);"));
    write_file(app.backendDir() / "idle", "");
    app.start();
    unsigned long main = waitForWindow(kMainWindow);
    ASSERT_NE(main, 0u);
    auto pageWidth = [](const std::string& name) {
        std::smatch m;
        const std::string pixel = centrePixel(name);
        if (!std::regex_match(pixel, m, std::regex(R"(srgb\((\d+),(\d+),200\))"))) return -1;
        return std::stoi(m[1]) * 256 + std::stoi(m[2]);
    };
    // Within a pixel of the view's width at `zoom`, whichever way the engine rounds.
    auto showsZoom = [&](const std::string& name, double zoom) {
        int width = -1;
        const bool shown =
            eventually([&] { return std::abs((width = pageWidth(name)) - 1050 / zoom) <= 1; }, 20s);
        if (!shown) ADD_FAILURE() << name << ": the page is " << width << " pixels wide";
        return shown;
    };
    ASSERT_TRUE(showsZoom("zoom-100", 1.0));

    const struct {
        const char* key;
        double zoom;
    } steps[] = {{"ctrl+plus", 1.1},        {"ctrl+plus", 1.25},   {"ctrl+0", 1.0},
                 {"ctrl+equal", 1.1},       {"ctrl+KP_Add", 1.25}, {"ctrl+minus", 1.1},
                 {"ctrl+KP_Subtract", 1.0}, {"ctrl+minus", 0.9},   {"ctrl+KP_0", 1.0}};
    int n = 0;
    for (const auto& step : steps) {
        pressKey(main, step.key);
        const std::string name = "zoom-" + std::to_string(++n) + "-" + step.key;
        ASSERT_TRUE(showsZoom(name, step.zoom)) << step.key;
    }

    closeWhenIdle(app, main);
    Exit exit = app.shell().wait(20s);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
}

TEST_F(ShellWindow, ThePagesQuitEndsTheShellWithoutAlert) {
    ShellApp app(ShellApp::Backend::Real,
                 page("idle().then(() => fetch('/', {method: 'POST', headers: {"
                      "'X-Brisolt-Token': '__TOKEN__', 'Content-Type': 'application/json'},"
                      "body: JSON.stringify({action: 'quit'})}));"));
    app.start();
    bool alert = false;
    ASSERT_TRUE(eventually(
        [&] {
            alert = alert || findWindow(kBusyAlert) || findWindow(kAlert);
            return app.shell().wait(0ms).exited;
        },
        30s));
    EXPECT_FALSE(alert);
    EXPECT_EQ(app.shell().wait(0ms).status, 0);
    EXPECT_FALSE(app.privateFolder());
}

TEST_F(ShellWindow, ABackendKilledFromOutsideIsReportedAndTheShellStaysOpen) {
    ShellApp app(ShellApp::Backend::Real, page("idle();"));
    app.start();
    unsigned long main = waitForWindow(kMainWindow);
    ASSERT_TRUE(showsColour("before-kill", kLoaded));
    const pid_t backend = app.backendPid();
    ASSERT_GT(backend, 0);
    ASSERT_EQ(::kill(backend, SIGKILL), 0);

    unsigned long alert = waitForWindow(kAlert);
    ASSERT_NE(alert, 0u) << "no alert for the backend's end";
    screenshot("backend-stopped-alert");
    pressKey(alert, "Return");
    ASSERT_TRUE(eventually([&] { return findWindow(kAlert) == 0; }));
    EXPECT_FALSE(app.shell().wait(0ms).exited);
    EXPECT_EQ(findWindow(kMainWindow), main);

    // Quitting from the menu's shortcut now ends it without a question.
    pressKey(main, "ctrl+q");
    Exit exit = app.shell().wait(20s);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(app.privateFolder());
}

TEST_F(ShellWindow, ThePagesConfirmShowsTheNativeDialog) {
    // Green for "Continuer" then "Annuler" answered in that order; red for anything else.
    ShellApp app(ShellApp::Backend::Real,
                 page("setTimeout(() => {\n"
                      "  const first = confirm('Installer l’application sur la radiocommande ?');\n"
                      "  const second = confirm('Remplacer le micrologiciel ?');\n"
                      "  paint(first === true && second === false ? 'rgb(192,128,32)' :"
                      " 'rgb(200,0,0)');\n"
                      "}, 300);"));
    app.start();
    unsigned long first = waitForWindow(kAlert);
    ASSERT_NE(first, 0u);
    screenshot("confirm-dialog");
    pressKey(first, "Return");  // the first button, "Continuer"
    ASSERT_TRUE(eventually([&] { return findWindow(kAlert) != first && findWindow(kAlert) != 0; }));
    pressKey(findWindow(kAlert), "Escape");
    EXPECT_TRUE(showsColour("confirm-answered", "srgb(192,128,32)"));
}

TEST_F(ShellWindow, ANavigationToAForeignAddressStaysCancelled) {
    Listener foreign;
    const std::string base = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/";
    ShellApp app(ShellApp::Backend::Real,
                 page("const here = location.href;\n"
                      "setTimeout(() => { location.href = '" +
                      base +
                      "top'; }, 200);\n"
                      "setTimeout(() => { window.open('" +
                      base +
                      "popup'); }, 400);\n"
                      "setTimeout(() => { const a = document.createElement('a');"
                      " a.href = '" +
                      base +
                      "blank'; a.target = '_blank';"
                      " document.body.appendChild(a); a.click(); }, 600);\n"
                      "setTimeout(() => paint(location.href === here ? 'rgb(96,64,192)' :"
                      " 'rgb(200,0,0)'), 1500);"));
    app.start();
    ASSERT_TRUE(showsColour("foreign-navigation", "srgb(96,64,192)"));
    EXPECT_TRUE(foreign.hits().empty()) << foreign.hits().front();
    EXPECT_EQ(findWindow("."), findWindow(kMainWindow)) << "another window opened";
}

// A shell started with a proxy in its environment, here a listener on the loopback that records
// what it receives and answers nothing: the backend's page and its polls (which carry the token)
// never reach it, while an account window's page on the relay's host goes through it.
TEST_F(ShellWindow, TheLoopbackNeverGoesThroughAProxyWhileAccountWindowsTakeTheSystems) {
    Listener proxy;
    const std::string account = std::string("https://") + SHELL_RELAY_HOST + "/compte";
    ShellApp app(ShellApp::Backend::Real,
                 page("idle().then(() => { location.href = '" + account + "'; });"));
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
    app.start({{"http_proxy", url},
               {"https_proxy", url},
               {"HTTP_PROXY", url},
               {"HTTPS_PROXY", url},
               {"all_proxy", url},
               {"ALL_PROXY", url},
               {"no_proxy", ""},
               {"NO_PROXY", ""}});
    unsigned long main = waitForWindow(kMainWindow);
    ASSERT_NE(main, 0u);
    // The page asks for the account once it has loaded and its poll has read the state: through
    // the proxy, which answers nothing, it would never have.
    const unsigned long window = waitForWindow("^Mon compte Brisolt$");
    ASSERT_NE(window, 0u) << "the backend's page never loaded, or never read the state";
    const std::string connect = std::string("CONNECT ") + SHELL_RELAY_HOST + ":443 ";
    auto asked = [&] {
        for (const std::string& hit : proxy.hits())
            if (hit.rfind(connect, 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(eventually(asked, 30s)) << "the account window did not take the system's proxy";
    for (const std::string& hit : proxy.hits())
        EXPECT_EQ(hit.rfind(connect, 0), 0u) << "the proxy received: " << hit;

    sendDelete(window);
    ASSERT_TRUE(eventually([&] { return findWindow("^Mon compte Brisolt$") == 0; }));
    closeWhenIdle(app, main);
    Exit exit = app.shell().wait(20s);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
}

TEST_F(ShellWindow, AnAccountWindowClosedIsHiddenAndKept) {
    const std::string account = std::string("https://") + SHELL_RELAY_HOST + "/compte";
    ShellApp app(ShellApp::Backend::Real,
                 page("const here = location.href;\n"
                      "idle().then(() => { location.href = '" +
                      account +
                      "'; });\n"
                      "setTimeout(() => paint(location.href === here ? 'rgb(96,64,192)' :"
                      " 'rgb(200,0,0)'), 1500);"));
    app.start();
    unsigned long main = waitForWindow(kMainWindow);
    unsigned long window = waitForWindow("^Mon compte Brisolt$");
    ASSERT_NE(window, 0u) << "no account window";
    screenshot("account-window");

    sendDelete(window);
    ASSERT_TRUE(eventually([&] { return findWindow("^Mon compte Brisolt$") == 0; }));
    EXPECT_EQ(findWindow("^Mon compte Brisolt$", false), window) << "destroyed, not hidden";
    EXPECT_FALSE(app.shell().wait(0ms).exited);
    EXPECT_EQ(findWindow(kBusyAlert), 0u);
    EXPECT_EQ(findWindow(kMainWindow), main);
    // The main page stayed where it was.
    EXPECT_TRUE(showsColour("account-window-closed", "srgb(96,64,192)"));

    closeWhenIdle(app, main);
    Exit exit = app.shell().wait(20s);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
}

TEST_F(ShellWindow, APopUpAskedForFromATimerReachesTheShell) {
    // Scripts open windows from timers and promises, without the operator's gesture: the request
    // must reach the shell's pop-up rule, which opens an account window and makes no web view.
    const std::string account = std::string("https://") + SHELL_RELAY_HOST + "/compte";
    ShellApp app(ShellApp::Backend::Real,
                 page("idle().then(() => setTimeout(() => {\n"
                      "  const made = window.open('" +
                      account +
                      "');\n"
                      "  paint(made === null ? 'rgb(96,64,192)' : 'rgb(200,0,0)');\n"
                      "}, 0));"));
    app.start();
    unsigned long main = waitForWindow(kMainWindow);
    ASSERT_NE(main, 0u);
    unsigned long window = waitForWindow("^Mon compte Brisolt$");
    ASSERT_NE(window, 0u) << "the pop-up never reached the shell";
    // The main page, under the account window, learnt that no window was made for it.
    sendDelete(window);
    ASSERT_TRUE(eventually([&] { return findWindow("^Mon compte Brisolt$") == 0; }));
    EXPECT_TRUE(showsColour("popup-from-timer", "srgb(96,64,192)"));

    closeWhenIdle(app, main);
    Exit exit = app.shell().wait(20s);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
}

TEST_F(ShellWindow, TheJournalIsSavedInTheDownloadsFolderAndNoFileIsReplaced) {
    struct Case {
        const char* what;
        bool namedFolder;      // user-dirs.dirs names the Downloads folder
        bool otherFileSystem;  // the private folder is on another file system than the home
    } cases[] = {
        {"the folder user-dirs.dirs names", true, false},
        {"~/Downloads, written in memory", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherFileSystem && !fs::is_directory("/dev/shm")) continue;
        ShellApp app(ShellApp::Backend::Real, journalPage());
        // A home of the test's own: nothing reaches the real one.
        const fs::path home = app.root() / "home";
        fs::create_directories(home / ".config");
        fs::path downloads = home / "Downloads";
        if (c.namedFolder) {
            write_file(home / ".config/user-dirs.dirs",
                       "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
            downloads = home / "Téléchargements";
        }
        std::map<std::string, std::string> environment{
            {"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}};
        std::optional<TempDir> memory;
        if (c.otherFileSystem) {
            memory.emplace("brisolt-shell-test-", "/dev/shm");
            environment["TMPDIR"] = memory->path().string();
        }
        const fs::path privateParent = memory ? memory->path() : app.tmp();
        app.start(environment);
        unsigned long main = waitForWindow(kMainWindow);
        ASSERT_NE(main, 0u);
        ASSERT_TRUE(showsColour("journal-page", kLoaded)) << "no journal to save";

        // Each save is told with an alert, and lands beside the earlier one, never over it.
        std::map<std::string, std::string> saved;  // name: content
        std::string first;
        for (int save = 1; save <= 2; ++save) {
            click(main, 500, 400);
            unsigned long alert = waitForWindow(kAlert);
            ASSERT_NE(alert, 0u) << "save " << save << ": no alert";
            if (save == 1) screenshot("journal-saved-alert");
            std::map<std::string, std::string> files;
            for (const auto& entry : fs::directory_iterator(downloads))
                files[entry.path().filename().string()] = read_file(entry.path());
            ASSERT_EQ(files.size(), static_cast<size_t>(save));
            std::string name;
            if (save == 1) {
                name = first = files.begin()->first;
                EXPECT_TRUE(std::regex_match(
                    name, std::regex("brisolt-journal-\\d{4}-\\d{2}-\\d{2}\\.txt")))
                    << name;
            } else {
                EXPECT_EQ(files[first], saved[first]) << "the first file changed";
                name = first.substr(0, first.size() - 4) + " (2).txt";
                ASSERT_EQ(files.count(name), 1u) << "no " << name << " beside the first";
            }
            const std::string& text = files[name];
            EXPECT_EQ(text.rfind("Journal Brisolt\n", 0), 0u) << text;
            EXPECT_NE(text.find(kJournalEntry), std::string::npos) << text;
            saved = files;
            // Nothing is left in the private folder but the endpoint file.
            for (const auto& entry : fs::directory_iterator(privateParent)) {
                if (entry.path().filename().string().rfind("brisolt-ui-", 0) != 0) continue;
                for (const auto& inside : fs::directory_iterator(entry.path()))
                    EXPECT_EQ(inside.path().filename(), "endpoint.json");
            }
            pressKey(alert, "Return");
            ASSERT_TRUE(eventually([&] { return findWindow(kAlert) == 0; }));
        }

        closeWhenIdle(app, main);
        Exit exit = app.shell().wait(20s);
        ASSERT_TRUE(exit.exited);
        EXPECT_EQ(exit.status, 0);
    }
}

}  // namespace
}  // namespace brisolt::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new brisolt::test::XServer);
    return RUN_ALL_TESTS();
}
