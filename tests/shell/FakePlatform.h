/*
 * Implements Platform in memory, so the controller can go through start-up, downloads and quitting
 * without a real window or process. A test fills in the input fields, then calls run(), which
 * calls the delegate and then duringRun on the same stack. From there the test drives events
 * itself: tickAt() fires the timer, while endBackend() and answerRequests() deliver results and
 * then drain the main queue. The factories keep a shared pointer to what they hand out, and the
 * setters write to those objects, to the log, or to both, so a test can check state as well as
 * order.
 */
#pragma once
// A platform that records every call the controller makes, in order, and lets a test fire the
// timer, end the backend, answer state requests and alerts, and run the main queue at chosen
// times.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell/core/NativeApp.h"
#include "shell/core/Platform.h"

namespace brisolt::shell::test {

struct FakeWindow : Window {
    int id = 0;
    bool visible = false;
    // Starts true, as an NSWindow made in code does, so a test reads false only after the
    // controller has called setReleasedWhenClosed.
    bool releasedWhenClosed = true;
    bool hasDelegate = false;
    std::string title;
    std::shared_ptr<WebView> content;
};
struct FakeWebView : WebView {
    int id = 0;
    // Holds both kinds of load in order: markup is stored with an "html:" prefix and a request as
    // its bare URL.
    std::vector<std::string> loads;
    double zoom = 1.0;
};
struct FakeTimer : Timer {
    double interval = 0;
    // Cleared by invalidate(); tickAt() then skips the timer although its block is still stored.
    bool valid = true;
    std::function<void()> block;
};
struct FakeDownload : Download {
    int id = 0;
    bool delegate = false;
    bool cancelled = false;
};
struct FakeTask : Task {
    std::string executable;
    std::vector<std::string> arguments;
    Output out = Output::Inherit, err = Output::Inherit;
    std::function<void(std::shared_ptr<Task>)> handler;
    // A successful launch sets both. endBackend() clears only running, so launched still tells
    // afterwards that the task had started.
    bool launched = false, running = false;
    int status = 0;
    int terminateRequests = 0;
};

class FakePlatform : public Platform {
  public:
    // --- What the test sets up --------------------------------------------------------------
    double clock = 100.0;
    std::string tmp = "/tmp/";
    std::string uuid = "0b6f6c3e-1d2a-4c8e-9f10-a1b2c3d4e5f6";
    // Applies to every path given to createDirectory and is checked before downloadsFailure.
    std::optional<std::string> folderFailure;
    std::optional<std::string> permissionsFailure;  // the folder is made, but not made private
    std::optional<std::string> launchFailure;
    std::optional<std::string> resources = "/Apps/BrisoltInstaller.app/Contents/Resources";
    // Contents that readFile returns, by exact path. This is separate from disk: a file listed
    // here is not seen by moves or removals.
    std::map<std::string, std::string> files;
    // Each runModal takes one answer from the front. With one answer queued and two alerts shown,
    // the first gets that answer and the second gets the first button.
    std::deque<long> modalAnswers;  // default: the first button
    std::optional<std::string> downloads = "/home/op/Downloads";
    std::optional<std::string> downloadsFailure;  // making the Downloads folder fails
    std::optional<MoveFailure> moveFailure;       // a move fails, and not for a taken name
    std::set<std::string> disk;                   // the files that moves and removals see
    // Runs inside the event loop, once start-up is done: what the test does while the program
    // runs.
    std::function<void()> duringRun;

    // --- What the test reads ----------------------------------------------------------------
    std::vector<std::string> log;
    std::vector<Alert> alerts;
    std::vector<std::string> opened;  // system browser
    // In this list and the next two, an object's id is its index, so "window0" in the log is
    // windows[0].
    std::vector<std::shared_ptr<FakeWindow>> windows;
    std::vector<std::shared_ptr<FakeWebView>> views;
    std::vector<std::shared_ptr<FakeDownload>> madeDownloads;
    // Only the newest timer is kept here; scheduling another replaces it without invalidating the
    // earlier one.
    std::shared_ptr<FakeTimer> lastTimer;
    std::shared_ptr<FakeTask> lastTask;
    // State requests still waiting, each a URL with its completion. They stay here until
    // answerRequests() is called.
    std::vector<std::pair<std::string, std::function<void(std::optional<std::string>)>>> requests;
    // Permission bits by path: setPermissions updates an entry and removeItem erases it.
    std::map<std::string, unsigned> createdFolders;
    // Every path asked to be removed, including those where nothing was found.
    std::vector<std::string> removed;
    std::deque<std::function<void()>> mainQueue;
    std::map<int, std::function<void()>> signalHandlers;
    // Not owned: the test must keep the controller alive for as long as the platform may call it.
    InstallerApp* delegate = nullptr;
    int terminations = 0;  // terminate: requests
    int uuids = 0;         // newUUID calls
    bool ended = false;    // the quit went through to the end of the process

    // --- Driving ----------------------------------------------------------------------------
    // Advances the clock to `at` and fires the timer once, as the run loop would.
    void tickAt(double at) {
        // The clock moves first, so a block that calls now() reads `at`. The timer's interval is
        // not compared with the time: each call fires a valid timer once.
        clock = at;
        if (lastTimer && lastTimer->valid) lastTimer->block();
    }
    void drain() {
        while (!mainQueue.empty()) {
            // The item leaves the queue before it runs, so a nested drain() cannot run it twice.
            // Work queued meanwhile is run by this same loop: if A queues B, both are done on
            // return.
            auto work = std::move(mainQueue.front());
            mainQueue.pop_front();
            work();
        }
    }
    // Ends the backend with `status`; the handler runs as the platform would, then the main
    // queue.
    void endBackend(int status) {
        // State is updated before the handler runs, so isRunning() and terminationStatus() already
        // describe an ended task inside it. A task must have been made first.
        lastTask->running = false;
        lastTask->status = status;
        if (lastTask->handler) lastTask->handler(lastTask);
        drain();
    }
    // Answers every open state request with `body` (nothing: a transport failure).
    void answerRequests(const std::optional<std::string>& body) {
        // The list is taken out before any completion runs, because a completion may call
        // dataTask() and add to requests. Such a new request stays open for the next call instead
        // of getting this answer.
        auto open = std::move(requests);
        requests.clear();
        for (auto& [url, completion] : open) completion(body);
        drain();
    }
    // A test notes log.size() before a step and passes it here to get only what the step added.
    // With five entries and a start of 3, it returns the entries at indexes 3 and 4. The start
    // must not exceed the log's size.
    std::vector<std::string> logFrom(size_t start) const {
        return {log.begin() + static_cast<long>(start), log.end()};
    }
    // A download as the web view hands it over.
    std::shared_ptr<FakeDownload> makeDownload() {
        auto d = std::make_shared<FakeDownload>();
        d->id = static_cast<int>(madeDownloads.size());
        madeDownloads.push_back(d);
        return d;
    }

    // --- Platform ---------------------------------------------------------------------------
    void setDelegate(InstallerApp* d) override { delegate = d; }
    // Returns as soon as duringRun does instead of blocking. The main queue is not drained here,
    // so duringRun has to do that itself when queued work matters.
    void run() override {
        log.push_back("run");
        if (delegate) delegate->applicationDidFinishLaunching();
        if (duringRun) duringRun();
    }
    void setActivationPolicy(ActivationPolicy p) override {
        log.push_back("setActivationPolicy " + std::to_string(static_cast<int>(p)));
    }
    void setMainMenu(const Menu& bar) override {
        mainMenu = bar;
        log.push_back("setMainMenu");
    }
    void activateIgnoringOtherApps(bool flag) override {
        log.push_back(std::string("activateIgnoringOtherApps ") + (flag ? "true" : "false"));
    }
    void terminate() override {
        ++terminations;
        log.push_back("terminate");
        // Any reply other than Now leaves the program running, with the request counted and
        // logged. A later terminate() asks the delegate again.
        if (!delegate || delegate->applicationShouldTerminate() != TerminateReply::Now) return;
        // Called before ended is set, so the delegate's last clean-up still sees ended as false.
        delegate->applicationWillTerminate();
        ended = true;
    }
    std::shared_ptr<Window> makeWindow(Rect r, unsigned style, Backing b, bool defer) override {
        auto w = std::make_shared<FakeWindow>();
        w->id = static_cast<int>(windows.size());
        windows.push_back(w);
        log.push_back("makeWindow " + fmt(r) + " " + std::to_string(style) + " " +
                      std::to_string(static_cast<int>(b)) + " " + (defer ? "true" : "false"));
        return w;
    }
    void setTitle(Window& w, const std::string& t) override {
        win(w).title = t;
        log.push_back("setTitle " + t);
    }
    void setMinSize(Window&, Size s) override {
        log.push_back("setMinSize " + num(s.width) + "x" + num(s.height));
    }
    void setBackgroundColor(Window&, Color c) override {
        log.push_back("setBackgroundColor " + num(c.red) + " " + num(c.green) + " " + num(c.blue) +
                      " " + num(c.alpha));
    }
    void setReleasedWhenClosed(Window& w, bool r) override {
        win(w).releasedWhenClosed = r;
        log.push_back(std::string("setReleasedWhenClosed ") + (r ? "true" : "false"));
    }
    void setContentView(Window& w, std::shared_ptr<WebView> v) override {
        win(w).content = v;
        // The view is dereferenced for its id, so it must not be null.
        log.push_back("setContentView view" + std::to_string(view(*v).id));
    }
    void setWindowDelegate(Window& w) override {
        win(w).hasDelegate = true;
        log.push_back("setWindowDelegate window" + std::to_string(win(w).id));
    }
    void center(Window& w) override { log.push_back("center window" + std::to_string(win(w).id)); }
    void makeKeyAndOrderFront(Window& w) override {
        win(w).visible = true;
        log.push_back("makeKeyAndOrderFront window" + std::to_string(win(w).id));
    }
    std::shared_ptr<WebView> makeWebView(Rect r, Proxies proxies) override {
        auto v = std::make_shared<FakeWebView>();
        v->id = static_cast<int>(views.size());
        views.push_back(v);
        log.push_back("makeWebView " + fmt(r) +
                      (proxies == Proxies::None ? " no proxy" : " system proxies"));
        return v;
    }
    void setNavigationDelegate(WebView& v) override {
        log.push_back("setNavigationDelegate view" + std::to_string(view(v).id));
    }
    void setUIDelegate(WebView& v) override {
        log.push_back("setUIDelegate view" + std::to_string(view(v).id));
    }
    void setDrawsBackground(WebView&, bool d) override {
        log.push_back(std::string("setDrawsBackground ") + (d ? "true" : "false"));
    }
    void loadHTMLString(WebView& v, const std::string& html,
                        const std::optional<std::string>& base) override {
        view(v).loads.push_back("html:" + html);
        log.push_back(std::string("loadHTMLString ") + (base ? *base : "(no base)"));
    }
    void loadRequest(WebView& v, const URLRequest& r) override {
        view(v).loads.push_back(r.url);
        log.push_back("loadRequest view" + std::to_string(view(v).id) + " " + r.url + " " +
                      std::to_string(r.cachePolicy) + " " + num(r.timeoutInterval));
    }
    double pageZoom(WebView& v) override { return view(v).zoom; }
    void setPageZoom(WebView& v, double zoom) override {
        view(v).zoom = zoom;
        log.push_back("setPageZoom view" + std::to_string(view(v).id) + " " + num(zoom));
    }
    void setDownloadDelegate(Download& d) override {
        download(d).delegate = true;
        log.push_back("setDownloadDelegate download" + std::to_string(download(d).id));
    }
    void cancel(Download& d) override {
        download(d).cancelled = true;
        log.push_back("cancel download" + std::to_string(download(d).id));
    }
    std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats,
                                          std::function<void()> block) override {
        // Whether the timer repeats goes only to the log; tickAt() treats both kinds alike.
        lastTimer = std::make_shared<FakeTimer>();
        lastTimer->interval = interval;
        lastTimer->block = std::move(block);
        log.push_back("scheduledTimer " + num(interval) + (repeats ? " repeats" : " once"));
        return lastTimer;
    }
    void invalidate(Timer& t) override {
        static_cast<FakeTimer&>(t).valid = false;
        log.push_back("invalidate");
    }
    double now() override { return clock; }
    std::string temporaryDirectory() override { return tmp; }
    // `uuid` first, for the private folder; then new ones.
    std::string newUUID() override {
        // The first call returns the fixed uuid. The second finds the counter at 2 and pads it to
        // twelve digits, giving 00000000-0000-4000-8000-000000000002, so later names are distinct
        // and predictable.
        if (uuids++ == 0) return uuid;
        const std::string n = std::to_string(uuids);
        return "00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
    }
    std::optional<std::string> createDirectory(const std::string& path, bool intermediates,
                                               unsigned permissions) override {
        // Logged before the failure checks, so a failed attempt shows too. Permissions appear in
        // decimal: octal 0700 is logged as 448.
        log.push_back("createDirectory " + path + (intermediates ? " intermediates " : " ") +
                      std::to_string(permissions));
        if (folderFailure) return folderFailure;
        if (path == downloads && downloadsFailure) return downloadsFailure;
        createdFolders[path] = permissions;
        return std::nullopt;
    }
    std::optional<std::string> setPermissions(const std::string& path,
                                              unsigned permissions) override {
        log.push_back("setPermissions " + path + " " + std::to_string(permissions));
        if (permissionsFailure) return permissionsFailure;
        // at() throws if the folder was never created, so setting permissions before
        // createDirectory succeeds stops the test.
        createdFolders.at(path) = permissions;
        return std::nullopt;
    }
    std::optional<std::string> resourcePath() override { return resources; }
    std::optional<std::string> readFile(const std::string& path) override {
        auto f = files.find(path);
        if (f == files.end()) return std::nullopt;
        return f->second;
    }
    bool removeItem(const std::string& path) override {
        removed.push_back(path);
        log.push_back("removeItem " + path);
        // Both erasures run, and true means at least one found the exact path. Entries below a
        // removed folder stay in place.
        return createdFolders.erase(path) + disk.erase(path) > 0;
    }
    std::optional<std::string> downloadsDirectory() override { return downloads; }
    std::optional<MoveFailure> moveItem(const std::string& from, const std::string& to) override {
        log.push_back("moveItem " + from + " " + to);
        // A set failure comes first and leaves disk untouched. Next a taken destination is
        // reported with true, before the source is looked up: with a and b on disk, moving a to b
        // fails and keeps both.
        if (moveFailure) return moveFailure;
        if (disk.count(to)) return MoveFailure{true, "File exists"};
        if (!disk.erase(from)) return MoveFailure{false, "No such file or directory"};
        disk.insert(to);
        return std::nullopt;
    }
    std::shared_ptr<Task> makeTask() override {
        lastTask = std::make_shared<FakeTask>();
        log.push_back("makeTask");
        return lastTask;
    }
    void setExecutable(Task& t, const std::string& p) override {
        task(t).executable = p;
        log.push_back("setExecutable " + p);
    }
    void setArguments(Task& t, const std::vector<std::string>& a) override {
        task(t).arguments = a;
        log.push_back("setArguments");
    }
    void setStandardOutput(Task& t, Output o) override {
        task(t).out = o;
        log.push_back("setStandardOutput");
    }
    void setStandardError(Task& t, Output o) override {
        task(t).err = o;
        log.push_back("setStandardError");
    }
    void setTerminationHandler(Task& t, std::function<void(std::shared_ptr<Task>)> h) override {
        // The log line is written before the move, since h can no longer be tested reliably once
        // moved from. An empty h clears the handler, and endBackend() then skips it.
        log.push_back(h ? "setTerminationHandler" : "setTerminationHandler (none)");
        task(t).handler = std::move(h);
    }
    std::optional<std::string> launch(Task& t) override {
        log.push_back("launch");
        // On failure the task keeps launched and running false, as if it had never started.
        if (launchFailure) return launchFailure;
        task(t).launched = task(t).running = true;
        return std::nullopt;
    }
    bool isRunning(Task& t) override { return task(t).running; }
    int terminationStatus(Task& t) override { return task(t).status; }
    void terminate(Task& t) override {
        // Only counts the request. The task goes on running until the test calls endBackend(), so
        // a test can examine the time between asking and ending.
        ++task(t).terminateRequests;
        log.push_back("terminate task");
    }
    // Work is never run inline; it waits for drain(), so a test can check the state before and
    // after it.
    void dispatchMain(std::function<void()> work) override { mainQueue.push_back(std::move(work)); }
    void watchSignal(int signal, std::function<void()> handler) override {
        signalHandlers[signal] = std::move(handler);
    }
    void dataTask(const std::string& url,
                  std::function<void(std::optional<std::string>)> completion) override {
        requests.emplace_back(url, std::move(completion));
    }
    long runModal(const Alert& alert) override {
        alerts.push_back(alert);
        log.push_back("runModal " + alert.informativeText);
        if (modalAnswers.empty()) return kFirstButtonReturn;
        long answer = modalAnswers.front();
        modalAnswers.pop_front();
        return answer;
    }
    void openURL(const std::string& url) override {
        opened.push_back(url);
        log.push_back("openURL " + url);
    }

    std::optional<Menu> mainMenu;

  private:
    // These four casts are unchecked, so only objects made by this platform's own factories and
    // makeDownload() may be passed in.
    static FakeWindow& win(Window& w) { return static_cast<FakeWindow&>(w); }
    static FakeWebView& view(WebView& v) { return static_cast<FakeWebView&>(v); }
    static FakeTask& task(Task& t) { return static_cast<FakeTask&>(t); }
    static FakeDownload& download(Download& d) { return static_cast<FakeDownload&>(d); }
    static std::string num(double v) {
        std::string s = std::to_string(v);
        // to_string gives six decimals, and the trailing zeros go first: 0.250000 becomes 0.25,
        // while 100.000000 becomes "100." and then loses its point. The point stops the erasure,
        // so the zeros of 100 survive.
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
        return s;
    }
    static std::string fmt(Rect r) {
        return "(" + num(r.x) + "," + num(r.y) + "," + num(r.width) + "," + num(r.height) + ")";
    }
};

}  // namespace brisolt::shell::test
