/*
 * Declares the macOS side of the Platform interface, through which shell code drives windows, web
 * views, files, timers and child processes. Windows, views, timers and tasks go out as shared_ptr
 * handles, and the other calls take them back by reference, so the make call comes first. Results
 * that arrive later come back through the std::function blocks given to timers, tasks, signals and
 * requests. No Objective-C type is named here, so plain C++ can include the header.
 */
#pragma once
// The shell's platform on macOS: AppKit (the application, its menu, windows and alerts, the
// workspace), WebKit's WKWebView, and Foundation (files, the bundle, NSTask, NSTimer,
// NSURLSession) with the main dispatch queue. Each operation is the one framework call that
// Platform.h names beside it. Built with ARC. Downloads need macOS 11.3 (WKDownload); on an
// older system a navigation chosen to become a download is cancelled, as every blob's was
// before.
#include "shell/core/Platform.h"

namespace brisolt::shell {

class MacPlatform final : public Platform {
  public:
    // NSApplication sharedApplication.
    MacPlatform();
    ~MacPlatform() override;

    void setDelegate(InstallerApp* delegate) override;
    void run() override;
    void setActivationPolicy(ActivationPolicy policy) override;
    void setMainMenu(const Menu& bar) override;
    void activateIgnoringOtherApps(bool flag) override;
    void terminate() override;

    std::shared_ptr<Window> makeWindow(Rect content, unsigned styleMask, Backing backing,
                                       bool defer) override;
    void setTitle(Window& window, const std::string& title) override;
    void setMinSize(Window& window, Size size) override;
    void setBackgroundColor(Window& window, Color color) override;
    // NSWindow's own default for a window made in code is true, which under ARC releases it once
    // too often if a strong reference outlives the close.
    void setReleasedWhenClosed(Window& window, bool released) override;
    void setContentView(Window& window, std::shared_ptr<WebView> view) override;
    void setWindowDelegate(Window& window) override;
    void center(Window& window) override;
    void makeKeyAndOrderFront(Window& window) override;

    std::shared_ptr<WebView> makeWebView(Rect frame, Proxies proxies) override;
    // WKWebView holds this delegate and the UI delegate weakly: another owner must keep them
    // alive.
    void setNavigationDelegate(WebView& view) override;
    void setUIDelegate(WebView& view) override;
    void setDrawsBackground(WebView& view, bool draws) override;
    void loadHTMLString(WebView& view, const std::string& html,
                        const std::optional<std::string>& baseURL) override;
    void loadRequest(WebView& view, const URLRequest& request) override;
    double pageZoom(WebView& view) override;
    void setPageZoom(WebView& view, double zoom) override;

    void setDownloadDelegate(Download& download) override;
    void cancel(Download& download) override;

    // The interval is in seconds. The run loop retains a scheduled NSTimer, so a repeating one
    // goes on firing until it is invalidated.
    std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats,
                                          std::function<void()> block) override;
    void invalidate(Timer& timer) override;
    double now() override;

    std::string temporaryDirectory() override;
    std::string newUUID() override;
    // With intermediates true, NSFileManager accepts a directory that already exists; with false
    // it reports an error.
    std::optional<std::string> createDirectory(const std::string& path, bool intermediates,
                                               unsigned permissions) override;
    std::optional<std::string> setPermissions(const std::string& path,
                                              unsigned permissions) override;
    std::optional<std::string> resourcePath() override;
    std::optional<std::string> readFile(const std::string& path) override;
    bool removeItem(const std::string& path) override;
    std::optional<std::string> downloadsDirectory() override;
    // NSFileManager does not replace an existing item at the destination: the move fails.
    std::optional<MoveFailure> moveItem(const std::string& from, const std::string& to) override;

    std::shared_ptr<Task> makeTask() override;
    void setExecutable(Task& task, const std::string& path) override;
    void setArguments(Task& task, const std::vector<std::string>& arguments) override;
    void setStandardOutput(Task& task, Output output) override;
    void setStandardError(Task& task, Output output) override;
    void setTerminationHandler(Task& task,
                               std::function<void(std::shared_ptr<Task>)> handler) override;
    // An NSTask runs once, so its executable, arguments and outputs are set before this, and
    // another run needs a new task.
    std::optional<std::string> launch(Task& task) override;
    bool isRunning(Task& task) override;
    // NSTask raises an exception if asked this while the process still runs.
    int terminationStatus(Task& task) override;
    // NSTask sends SIGTERM and does not wait, so the process may still be running on return.
    void terminate(Task& task) override;

    void dispatchMain(std::function<void()> work) override;
    void watchSignal(int signal, std::function<void()> handler) override;
    void dataTask(const std::string& url,
                  std::function<void(std::optional<std::string> body)> completion) override;
    // NSAlert numbers its buttons from 1000 in the order they were added: the second one answers
    // 1001.
    long runModal(const Alert& alert) override;
    void openURL(const std::string& url) override;

    struct State;

  private:
    // State is incomplete in this header, so code that creates, deletes or looks into it belongs
    // where State is defined.
    State* state_;
};

}  // namespace brisolt::shell
