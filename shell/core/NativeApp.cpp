#include "shell/core/NativeApp.h"

#include <algorithm>
#include <cctype>
#include <csignal>

#include "shell/core/Texts.h"

namespace brisolt::shell {

namespace {

constexpr double kTickInterval = 0.2;
constexpr double kStartDeadline = 20.0;
constexpr double kPageTimeout = 60.0;
constexpr unsigned kFolderPermissions = 0700;
// A Downloads folder the shell has to make is the user's alone, like the private folder.
constexpr unsigned kDownloadsPermissions = 0700;
// Numbered names tried before giving up on a crowded Downloads folder.
constexpr int kMaxCopies = 999;
constexpr unsigned kWindowStyle = Titled | Closable | Miniaturizable | Resizable;
// A session ending, a kill, Ctrl+C in a terminal.
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

InstallerApp::InstallerApp(Platform& platform, Sites sites)
    : platform_(platform), sites_(std::move(sites)) {}

int programMain(Platform& app, Sites sites) {
    // The application object does not own its delegate: this reference keeps it alive.
    auto delegate = std::make_shared<InstallerApp>(app, std::move(sites));
    app.setDelegate(delegate.get());
    // Left to their default, these signals would end the shell at once, leaving the backend
    // running and the private folder behind. As a quit they are refused while busy, and
    // otherwise stop the backend and remove the folder.
    for (int signal : kQuitSignals) app.watchSignal(signal, [&app] { app.terminate(); });
    app.run();
    return 0;
}

void InstallerApp::applicationDidFinishLaunching() {
    platform_.setActivationPolicy(ActivationPolicy::Regular);

    Menu appMenu;
    appMenu.items.push_back(MenuItem{texts::kQuit, MenuAction::Terminate, "q", std::nullopt});
    MenuItem place;
    place.submenu = appMenu;
    // Larger text for an operator who reads the page from a distance.
    Menu viewMenu{texts::kViewMenu, {}};
    viewMenu.items.push_back(
        MenuItem{texts::kZoomIn, MenuAction::ZoomIn, "+", std::nullopt, {"="}});
    viewMenu.items.push_back(MenuItem{texts::kZoomOut, MenuAction::ZoomOut, "-", std::nullopt});
    viewMenu.items.push_back(
        MenuItem{texts::kActualSize, MenuAction::ActualSize, "0", std::nullopt});
    MenuItem viewPlace{texts::kViewMenu, MenuAction::None, "", viewMenu};
    Menu bar;
    bar.items.push_back(place);
    bar.items.push_back(viewPlace);
    platform_.setMainMenu(bar);

    window = platform_.makeWindow(Rect{0, 0, 1050, 830}, kWindowStyle, Backing::Buffered, false);
    platform_.setTitle(*window, texts::kWindowTitle);
    platform_.setMinSize(*window, Size{760, 580});
    platform_.setBackgroundColor(*window, Color{0.063, 0.071, 0.086, 1.0});
    web = platform_.makeWebView(Rect{}, Platform::Proxies::None);
    platform_.setNavigationDelegate(*web);
    platform_.setUIDelegate(*web);
    // Until a page paints, the window's dark colour shows through rather than white.
    platform_.setDrawsBackground(*web, false);
    platform_.setContentView(*window, web);
    platform_.setWindowDelegate(*window);
    platform_.center(*window);
    platform_.makeKeyAndOrderFront(*window);
    platform_.activateIgnoringOtherApps(true);
    platform_.loadHTMLString(*web, texts::kPlaceholder, std::nullopt);

    // The window is up before the backend starts, so a launch failure shows over it.
    if (!launchBackend()) return;
    const double launchTime = platform_.now();
    std::weak_ptr<InstallerApp> weak = weak_from_this();
    timer = platform_.scheduledTimer(kTickInterval, true,
                                     [weak, launchTime] { tick(weak, launchTime); });
}

bool InstallerApp::launchBackend() {
    temporary =
        joinPath(platform_.temporaryDirectory(), "brisolt-ui-" + upper(platform_.newUUID()));
    if (auto failure = platform_.createDirectory(*temporary, false, kFolderPermissions)) {
        showError(texts::kCannotOpen + *failure);
        return false;
    }
    // The mode asked for at creation passes through the process's file-creation mask; this sets
    // it exactly. A folder that cannot be made private is not used, and not left behind either.
    if (auto failure = platform_.setPermissions(*temporary, kFolderPermissions)) {
        platform_.removeItem(*temporary);
        showError(texts::kCannotOpen + *failure);
        return false;
    }
    madeTemporary_ = true;
    worker = platform_.makeTask();
    platform_.setExecutable(*worker, joinPath(platform_.resourcePath().value_or(""),
                                              "backend/BrisoltBackend/BrisoltBackend"));
    platform_.setArguments(*worker, {"--endpoint-file", joinPath(*temporary, "endpoint.json")});
    platform_.setStandardOutput(*worker, Output::NullDevice);
    platform_.setStandardError(*worker, Output::NullDevice);
    // The platform may call the handler on any thread: it only hands the work to the main queue.
    std::weak_ptr<InstallerApp> weak = weak_from_this();
    Platform* platform = &platform_;
    platform_.setTerminationHandler(*worker, [weak, platform](std::shared_ptr<Task> ended) {
        platform->dispatchMain([weak, ended] {
            if (auto self = weak.lock()) self->backendEnded(*ended);
        });
    });
    if (auto failure = platform_.launch(*worker)) {
        showError(texts::kCannotOpen + *failure);
        return false;
    }
    return true;
}

void InstallerApp::backendEnded(Task& task) {
    const int status = platform_.terminationStatus(task);
    if (status == 0 && !starting) {
        // The backend's own quit: the close guard must not hold it back on a stale busy state.
        busy = false;
        platform_.terminate();
        return;
    }
    showError(texts::kBackendStopped);
}

void InstallerApp::showError(const std::string& message) {
    busy = false;
    starting = false;
    showAlert(message);
}

void InstallerApp::showAlert(const std::string& message) {
    platform_.runModal(Alert{texts::kAlertTitle, message, {}, std::nullopt});
}

void InstallerApp::tick(const std::weak_ptr<InstallerApp>& weak, double launchTime) {
    auto self = weak.lock();
    if (!self) return;
    if (self->endpoint) {
        self->readBusy();
        return;
    }
    Platform& platform = self->platform_;
    // The backend writes the file once it listens; until then, and while it is incomplete,
    // every read fails quietly and the next tick tries again.
    if (auto bytes = platform.readFile(joinPath(*self->temporary, "endpoint.json"))) {
        if (auto url = acceptEndpoint(*bytes)) {
            // Set before the load: the navigation policy is asked about this very load.
            self->endpoint = url;
            self->starting = false;
            platform.loadRequest(*self->web, URLRequest{url->text, 0, kPageTimeout});
            return;
        }
    }
    if (platform.now() - launchTime > kStartDeadline) {
        if (self->timer) platform.invalidate(*self->timer);
        self->showError(texts::kCannotStart);
    }
}

void InstallerApp::readBusy() {
    if (!endpoint) return;
    if (openPolls_ >= kMaxOpenPolls) return;
    ++openPolls_;
    std::weak_ptr<InstallerApp> weak = weak_from_this();
    Platform* platform = &platform_;
    // The completion runs on the HTTP client's thread: the answer is read there, and everything
    // that touches the controller, the count of open polls included, on the main thread.
    platform_.dataTask(endpoint->appendingPathComponent("state").text,
                       [weak, platform](std::optional<std::string> body) {
                           platform->dispatchMain([weak, value = busyFromAnswer(body)] {
                               auto self = weak.lock();
                               if (!self) return;
                               --self->openPolls_;
                               if (value) self->busy = *value;
                           });
                       });
}

bool InstallerApp::mayQuit() {
    if (!busy) return true;
    platform_.runModal(Alert{texts::kBusyTitle, texts::kBusyText, {}, std::nullopt});
    return false;
}

bool InstallerApp::windowShouldClose(Window&) {
    // The main window never closes by itself: closing it ends the whole application.
    if (mayQuit()) platform_.terminate();
    return false;
}

TerminateReply InstallerApp::applicationShouldTerminate() {
    return mayQuit() ? TerminateReply::Now : TerminateReply::Cancel;
}

void InstallerApp::applicationWillTerminate() {
    if (timer) platform_.invalidate(*timer);
    if (worker) {
        // Our own stop of the backend must not read as a crash.
        platform_.setTerminationHandler(*worker, nullptr);
        if (platform_.isRunning(*worker)) platform_.terminate(*worker);
    }
    if (temporary && madeTemporary_) platform_.removeItem(*temporary);
}

void InstallerApp::decidePolicyForNavigationAction(
    WebView& view, const std::optional<std::string>& requestURL,
    const std::function<void(NavigationActionPolicy)>& decisionHandler) {
    const std::optional<Url> address = requestAddress(requestURL);
    const bool inMain = web && &view == web.get();
    std::optional<int> endpointPort = endpoint ? endpoint->port : std::nullopt;
    switch (navigationPolicy(address, inMain, endpointPort, sites_)) {
        case Navigation::Allow:
            decisionHandler(NavigationActionPolicy::Allow);
            break;
        case Navigation::OpenAccount:
            openAccount(*address);
            decisionHandler(NavigationActionPolicy::Cancel);
            break;
        case Navigation::Download:
            decisionHandler(NavigationActionPolicy::Download);
            break;
        case Navigation::Cancel:
            decisionHandler(NavigationActionPolicy::Cancel);
            break;
    }
}

std::shared_ptr<WebView> InstallerApp::createWebView(WebView&,
                                                     const std::optional<std::string>& requestURL) {
    if (auto url = requestAddress(requestURL); url && popupOpensAccount(*url, sites_))
        openAccount(*url);
    return nullptr;
}

void InstallerApp::runJavaScriptConfirmPanel(WebView&, const std::string& message,
                                             const std::function<void(bool)>& completionHandler) {
    // Escape answers "no", as "Annuler" does.
    long response = platform_.runModal(
        Alert{texts::kAlertTitle, message, {texts::kContinue, texts::kCancel}, 1});
    completionHandler(confirmAnswer(response));
}

void InstallerApp::openAccount(const Url& url) {
    if (!opensAccountWindow(url, sites_)) {
        platform_.openURL(url.text);
        return;
    }
    auto account =
        platform_.makeWindow(Rect{0, 0, 1050, 780}, kWindowStyle, Backing::Buffered, false);
    platform_.setTitle(*account, texts::kAccountTitle);
    platform_.setReleasedWhenClosed(*account, false);
    auto view = platform_.makeWebView(Rect{}, Platform::Proxies::System);
    platform_.setNavigationDelegate(*view);
    platform_.setUIDelegate(*view);
    platform_.setContentView(*account, view);
    accountWindows.push_back(account);
    platform_.center(*account);
    platform_.makeKeyAndOrderFront(*account);
    platform_.loadRequest(*view, URLRequest{url.text, 0, kPageTimeout});
}

void InstallerApp::navigationActionDidBecomeDownload(WebView* view,
                                                     const std::optional<std::string>& requestURL,
                                                     std::shared_ptr<Download> download) {
    // The same rule that chose the download: the system may start downloads the shell did not
    // ask for (an answer it cannot show), and those are not saved.
    const bool inMain = view && web && view == web.get();
    std::optional<int> endpointPort = endpoint ? endpoint->port : std::nullopt;
    if (navigationPolicy(requestAddress(requestURL), inMain, endpointPort, sites_) !=
        Navigation::Download) {
        platform_.cancel(*download);
        return;
    }
    downloads.push_back(PendingDownload{download, {}, std::nullopt});
    platform_.setDownloadDelegate(*download);
}

void InstallerApp::decideDestination(
    Download& download, const std::string& suggestedFilename,
    const std::function<void(std::optional<std::string>)>& completionHandler) {
    auto pending = findDownload(download);
    if (pending == downloads.end() || !temporary) {
        if (pending != downloads.end()) downloads.erase(pending);
        completionHandler(std::nullopt);
        return;
    }
    // Written in the private folder first: nobody else sees it before it is whole, and nothing
    // under the final name is touched until the move.
    pending->name = safeFileName(suggestedFilename);
    pending->file = joinPath(*temporary, "download-" + upper(platform_.newUUID()));
    completionHandler(pending->file);
}

void InstallerApp::downloadDidFinish(Download& download) {
    auto pending = takeDownload(download);
    if (pending && pending->file) saveDownload(*pending->file, pending->name);
}

void InstallerApp::downloadDidFail(Download& download, const std::string& description) {
    auto pending = takeDownload(download);
    if (!pending) return;
    if (pending->file) platform_.removeItem(*pending->file);
    showAlert(texts::kCannotSave + description);
}

std::vector<PendingDownload>::iterator InstallerApp::findDownload(Download& download) {
    return std::find_if(downloads.begin(), downloads.end(),
                        [&](const PendingDownload& p) { return p.download.get() == &download; });
}

std::optional<PendingDownload> InstallerApp::takeDownload(Download& download) {
    auto found = findDownload(download);
    if (found == downloads.end()) return std::nullopt;
    PendingDownload pending = std::move(*found);
    downloads.erase(found);
    return pending;
}

void InstallerApp::zoom(ZoomStep step) {
    if (!web) return;
    platform_.setPageZoom(*web, nextZoom(platform_.pageZoom(*web), step));
}

void InstallerApp::saveDownload(const std::string& file, const std::string& name) {
    // A failure is told with showError's alert but leaves `busy` alone: saving a file has
    // nothing to do with the backend, and the close guard must hold through an operation.
    auto fail = [&](const std::string& cause) {
        platform_.removeItem(file);
        showAlert(texts::kCannotSave + cause);
    };
    const std::optional<std::string> folder = platform_.downloadsDirectory();
    if (!folder) return fail(texts::kNoDownloadsFolder);
    if (auto failure = platform_.createDirectory(*folder, true, kDownloadsPermissions))
        return fail(*failure);
    // The move itself refuses a taken name, so no other file is ever replaced, even one that
    // appears meanwhile; the next number is tried instead.
    for (int n = 1;; ++n) {
        const std::string path = joinPath(*folder, numberedName(name, n));
        auto failure = platform_.moveItem(file, path);
        if (!failure) return showAlert(texts::kSaved + path);
        if (!failure->destinationExists || n == kMaxCopies) return fail(failure->description);
    }
}

}  // namespace brisolt::shell
