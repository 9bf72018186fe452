#pragma once
// InstallerApp: the shell's one controller and record of state. It is the application's
// delegate, the main window's delegate and the navigation and UI delegate of every web view;
// the platform calls its operations on the main thread only, and work that the platform does on
// other threads reaches it through the main queue. No field needs a lock.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/Decisions.h"
#include "shell/core/Platform.h"

namespace brisolt::shell {

// A download the shell accepted: the handle it holds, the name the file gets in the Downloads
// folder, and where the system writes it meanwhile, once that is decided.
struct PendingDownload {
    std::shared_ptr<Download> download;
    std::string name;
    std::optional<std::string> file;
};

class InstallerApp : public std::enable_shared_from_this<InstallerApp> {
  public:
    // State polls still open at which a tick starts no new one: a backend that hangs answers
    // none, and without a bound a new request every tick would queue in the HTTP client for as
    // long as it hangs.
    static constexpr int kMaxOpenPolls = 4;

    // init: every field at its initial value; no window, nothing started.
    InstallerApp(Platform& platform, Sites sites);
    InstallerApp(const InstallerApp&) = delete;
    InstallerApp& operator=(const InstallerApp&) = delete;

    // --- Called by the platform -------------------------------------------------------------
    void applicationDidFinishLaunching();
    bool windowShouldClose(Window& window);
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();
    void decidePolicyForNavigationAction(
        WebView& view, const std::optional<std::string>& requestURL,
        const std::function<void(NavigationActionPolicy)>& decisionHandler);
    // Never creates a web view.
    std::shared_ptr<WebView> createWebView(WebView& view,
                                           const std::optional<std::string>& requestURL);
    void runJavaScriptConfirmPanel(WebView& view, const std::string& message,
                                   const std::function<void(bool)>& completionHandler);
    // webView:navigationAction:didBecomeDownload: — `view` is none for a download that no web
    // view of the shell's asked for. A download the navigation policy did not choose is
    // cancelled.
    void navigationActionDidBecomeDownload(WebView* view,
                                           const std::optional<std::string>& requestURL,
                                           std::shared_ptr<Download> download);
    // download:decideDestinationUsingResponse:suggestedFilename:completionHandler: — the handler
    // gets the path to write to, or nothing, which cancels the download.
    void decideDestination(
        Download& download, const std::string& suggestedFilename,
        const std::function<void(std::optional<std::string>)>& completionHandler);
    void downloadDidFinish(Download& download);
    // download:didFailWithError:resumeData:
    void downloadDidFail(Download& download, const std::string& description);

    // --- Its own operations -----------------------------------------------------------------
    void showError(const std::string& message);
    void readBusy();
    bool mayQuit();
    void openAccount(const Url& url);
    // The written file moved into the Downloads folder under `name`, or the next free numbered
    // name; the operator is told where, or why not.
    void saveDownload(const std::string& file, const std::string& name);
    // The zoom menu's items (zoomIn:, zoomOut:, actualSize:): the main web view's zoom one step
    // on, whichever window is in front; the account windows keep theirs.
    void zoom(ZoomStep step);

    // --- Fields, in their declared order ----------------------------------------------------
    std::shared_ptr<Window> window;
    std::shared_ptr<WebView> web;
    std::shared_ptr<Task> worker;
    std::optional<Url> endpoint;
    std::optional<std::string> temporary;  // path of the private temporary folder
    std::shared_ptr<Timer> timer;
    bool busy = false;
    bool starting = true;
    std::vector<std::shared_ptr<Window>> accountWindows;
    std::vector<PendingDownload> downloads;  // accepted and not yet ended, in starting order

  private:
    bool launchBackend();
    void backendEnded(Task& task);
    static void tick(const std::weak_ptr<InstallerApp>& weak, double launchTime);
    std::vector<PendingDownload>::iterator findDownload(Download& download);
    std::optional<PendingDownload> takeDownload(Download& download);
    // The alert of showError, without its changes to the controller's state.
    void showAlert(const std::string& message);

    Platform& platform_;
    const Sites sites_;
    // Whether the folder in `temporary` is the one this run created: a name that was already
    // taken belongs to someone else and is never removed.
    bool madeTemporary_ = false;
    // State requests started and not yet answered (an answer counts once it reaches the main
    // thread).
    int openPolls_ = 0;
};

// Program entry: the controller, made the application's delegate, lives as long as the event
// loop runs. The system's requests to end the process (SIGTERM, SIGINT, SIGHUP) take the way of
// the quit item. Returns the program's exit status.
int programMain(Platform& app, Sites sites = builtSites());

}  // namespace brisolt::shell
