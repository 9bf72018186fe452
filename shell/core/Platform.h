#pragma once
// The shell's view of the application framework, the web view and the system services. Each
// operation stands for one call of the macOS frameworks (named beside it) and takes the values
// that call takes, so that a binding is a thin translation; the Linux binding maps the same
// operations onto GTK, WebKitGTK and GLib. Nothing here includes a platform header.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisolt::shell {

class InstallerApp;

// Opaque platform objects. The controller holds them by shared ownership, like the strong
// references of the framework objects they stand for.
class Window {
  public:
    virtual ~Window() = default;
};
class WebView {
  public:
    virtual ~WebView() = default;
};
class Task {
  public:
    virtual ~Task() = default;
};
class Timer {
  public:
    virtual ~Timer() = default;
};
class Download {
  public:
    virtual ~Download() = default;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};
struct Size {
    double width = 0, height = 0;
};
// A colour in the calibrated RGB space, components from 0 to 1.
struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
};

// NSWindowStyleMask bits and NSBackingStoreType values.
enum StyleMask : unsigned { Titled = 1, Closable = 2, Miniaturizable = 4, Resizable = 8 };
enum class Backing { Buffered = 2 };
// NSApplicationActivationPolicy.
enum class ActivationPolicy { Regular = 0 };
// NSApplicationTerminateReply.
enum class TerminateReply { Cancel = 0, Now = 1 };
// WKNavigationActionPolicy. Download (macOS 11.3) turns the navigation into a download, which
// reaches webView:navigationAction:didBecomeDownload:; where the system cannot download, the
// navigation is cancelled, as before.
enum class NavigationActionPolicy { Cancel = 0, Allow = 1, Download = 2 };
// The response of an alert's first button (NSAlertFirstButtonReturn); the n-th button answers
// this value plus n - 1.
constexpr long kFirstButtonReturn = 1000;

// The menu actions the shell uses: NSApplication terminate: sent up the responder chain, and
// the zoom of the main web view, sent to the controller (zoomIn:, zoomOut:, actualSize:) whichever
// window is in front.
enum class MenuAction { None, Terminate, ZoomIn, ZoomOut, ActualSize };
struct MenuItem;
struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};
struct MenuItem {
    std::string title;
    MenuAction action = MenuAction::None;
    std::string keyEquivalent;  // with the platform's default command modifier
    std::optional<Menu> submenu;
    // Further keys that send the same action, not shown in the menu (on macOS a hidden item each,
    // with allowsKeyEquivalentWhenHidden): "=" beside "+", the same key unshifted.
    std::vector<std::string> alternateKeyEquivalents = {};
};

// NSURLRequest: URL, cache policy (0: the protocol's own cache rules) and time-out in seconds.
struct URLRequest {
    std::string url;
    int cachePolicy = 0;
    double timeoutInterval = 60.0;
};

// NSAlert: message text, informative text and the buttons added, in order; none added gives the
// platform's single default button. Escape presses `cancelButton` (an index into `buttons`), as
// it closes a GTK dialog with a response no button has; AppKit would give it only to a button
// titled "Cancel".
struct Alert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;
    std::optional<size_t> cancelButton;
};

// Why moveItemAtURL:toURL:error: failed: `destinationExists` for NSFileWriteFileExistsError (the
// destination was left as it was), with the failure's description.
struct MoveFailure {
    bool destinationExists = false;
    std::string description;
};

// NSTask's standard output and error targets the shell uses.
enum class Output { Inherit, NullDevice };

class Platform {
  public:
    virtual ~Platform() = default;

    // --- NSApplication ---------------------------------------------------------------------
    // setDelegate: the application refers to its delegate without owning it.
    virtual void setDelegate(InstallerApp* delegate) = 0;
    // run: the event loop; calls applicationDidFinishLaunching: once it has started.
    virtual void run() = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    virtual void setMainMenu(const Menu& bar) = 0;
    virtual void activateIgnoringOtherApps(bool flag) = 0;
    // terminate: with no sender: asks applicationShouldTerminate: and, when it answers Now,
    // calls applicationWillTerminate: and ends the process.
    virtual void terminate() = 0;

    // --- NSWindow ---------------------------------------------------------------------------
    // initWithContentRect:styleMask:backing:defer: — a new, hidden window.
    virtual std::shared_ptr<Window> makeWindow(Rect content, unsigned styleMask, Backing backing,
                                               bool defer) = 0;
    virtual void setTitle(Window& window, const std::string& title) = 0;
    // setMinSize: the minimum of the window's frame.
    virtual void setMinSize(Window& window, Size size) = 0;
    // setBackgroundColor: with colorWithCalibratedRed:green:blue:alpha:.
    virtual void setBackgroundColor(Window& window, Color color) = 0;
    virtual void setReleasedWhenClosed(Window& window, bool released) = 0;
    // setContentView: the window keeps the view and sizes it to its content area.
    virtual void setContentView(Window& window, std::shared_ptr<WebView> view) = 0;
    // setDelegate: on a window, with the controller: windowShouldClose: is asked before it
    // closes. A window without a delegate closes freely.
    virtual void setWindowDelegate(Window& window) = 0;
    virtual void center(Window& window) = 0;
    virtual void makeKeyAndOrderFront(Window& window) = 0;

    // --- WKWebView --------------------------------------------------------------------------
    // Which proxies a web view's requests may go through.
    enum class Proxies {
        None,    // none, whatever the environment or the system's settings say: the backend's
                 // page is on the loopback, which no proxy can reach and none may see (the page
                 // carries the run's token)
        System,  // the system's settings: the account windows show the relay's pages
    };
    // initWithFrame: with the default configuration, except that scripts may ask for a window
    // without a user gesture (WKPreferences javaScriptCanOpenWindowsAutomatically): every pop-up
    // request a page makes, one from a timer included, reaches createWebView and the shell's
    // pop-up rule, not the engine's own blocker; and the proxies it may use.
    virtual std::shared_ptr<WebView> makeWebView(Rect frame, Proxies proxies) = 0;
    // setNavigationDelegate: / setUIDelegate: with the controller.
    virtual void setNavigationDelegate(WebView& view) = 0;
    virtual void setUIDelegate(WebView& view) = 0;
    // setValue:forKey: with the key "drawsBackground".
    virtual void setDrawsBackground(WebView& view, bool draws) = 0;
    virtual void loadHTMLString(WebView& view, const std::string& html,
                                const std::optional<std::string>& baseURL) = 0;
    virtual void loadRequest(WebView& view, const URLRequest& request) = 0;
    // pageZoom (macOS 11): the factor by which the view scales its content, the CSS zoom of the
    // whole page; 1 shows it unscaled. It stays with the view from one page to the next.
    virtual double pageZoom(WebView& view) = 0;
    virtual void setPageZoom(WebView& view, double zoom) = 0;

    // --- WKDownload (macOS 11.3) ------------------------------------------------------------
    // setDelegate: with the controller: the download asks decideDestination where to write and
    // reports downloadDidFinish or downloadDidFail, once.
    virtual void setDownloadDelegate(Download& download) = 0;
    // cancel: with no completion handler, on a download that has no delegate yet: it stops and
    // reports nothing.
    virtual void cancel(Download& download) = 0;

    // --- NSTimer and dates ------------------------------------------------------------------
    // scheduledTimerWithTimeInterval:repeats:block: on the main run loop's default mode: no
    // tick runs while a modal alert is open; one overdue tick runs when it closes.
    virtual std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats,
                                                  std::function<void()> block) = 0;
    virtual void invalidate(Timer& timer) = 0;
    // The current time in seconds; only differences are used.
    virtual double now() = 0;

    // --- Files, bundle, UUIDs ---------------------------------------------------------------
    // NSFileManager temporaryDirectory: the user's temporary folder, as a path.
    virtual std::string temporaryDirectory() = 0;
    // NSUUID UUIDString: a new random (version 4) UUID in its 36-character text form.
    virtual std::string newUUID() = 0;
    // createDirectoryAtURL:withIntermediateDirectories:attributes:error: with the attribute
    // NSFilePosixPermissions; returns the failure's description, or nothing on success. The
    // process's file-creation mask may leave fewer permission bits than asked for.
    virtual std::optional<std::string> createDirectory(const std::string& path, bool intermediates,
                                                       unsigned permissions) = 0;
    // setAttributes:ofItemAtPath:error: with the attribute NSFilePosixPermissions: exactly these
    // bits; returns the failure's description, or nothing on success.
    virtual std::optional<std::string> setPermissions(const std::string& path,
                                                      unsigned permissions) = 0;
    // NSBundle mainBundle resourceURL, as a path.
    virtual std::optional<std::string> resourcePath() = 0;
    // A whole file read into memory; nothing when it cannot be read.
    virtual std::optional<std::string> readFile(const std::string& path) = 0;
    // removeItemAtURL:error: — a file, or a folder with everything in it; false on failure.
    virtual bool removeItem(const std::string& path) = 0;
    // URLsForDirectory:inDomains: with NSDownloadsDirectory and NSUserDomainMask, the first, as a
    // path: the user's Downloads folder; nothing when the system names none.
    virtual std::optional<std::string> downloadsDirectory() = 0;
    // moveItemAtURL:toURL:error: — the file at `from` to `to`, from one volume to another too;
    // something already at `to` is never replaced. Nothing on success.
    virtual std::optional<MoveFailure> moveItem(const std::string& from, const std::string& to) = 0;

    // --- NSTask -----------------------------------------------------------------------------
    virtual std::shared_ptr<Task> makeTask() = 0;
    virtual void setExecutable(Task& task, const std::string& path) = 0;
    virtual void setArguments(Task& task, const std::vector<std::string>& arguments) = 0;
    virtual void setStandardOutput(Task& task, Output output) = 0;
    virtual void setStandardError(Task& task, Output output) = 0;
    // setTerminationHandler: called once the process has ended, on any thread; an empty handler
    // removes it.
    virtual void setTerminationHandler(Task& task,
                                       std::function<void(std::shared_ptr<Task>)> handler) = 0;
    // launchAndReturnError: — the failure's description, or nothing when the process runs.
    virtual std::optional<std::string> launch(Task& task) = 0;
    virtual bool isRunning(Task& task) = 0;
    // terminationStatus: the exit code, or the signal's number for a process a signal ended.
    virtual int terminationStatus(Task& task) = 0;
    // terminate: the polite termination request (SIGTERM).
    virtual void terminate(Task& task) = 0;

    // --- Main queue, signals, HTTP, alerts, workspace ---------------------------------------
    // dispatch_async to the main queue.
    virtual void dispatchMain(std::function<void()> work) = 0;
    // dispatch_source_create with DISPATCH_SOURCE_TYPE_SIGNAL on the main queue, the signal's
    // default action switched off: `handler` runs on the main thread each time the process
    // receives `signal` (a <csignal> number) instead of the process ending.
    virtual void watchSignal(int signal, std::function<void()> handler) = 0;
    // NSURLSession sharedSession dataTaskWithURL:completionHandler: resume — a GET with the
    // client's defaults. The completion gets the body, or nothing on a transport failure, and
    // may run on any thread. The Linux binding takes only what the shell asks: http: to an IPv4
    // address literal (the backend on the loopback); anything else fails as a transport failure.
    virtual void dataTask(const std::string& url,
                          std::function<void(std::optional<std::string> body)> completion) = 0;
    // NSAlert runModal: application-modal; returns the NSModalResponse.
    virtual long runModal(const Alert& alert) = 0;
    // NSWorkspace sharedWorkspace openURL: — the default browser; the result is not used.
    virtual void openURL(const std::string& url) = 0;
};

}  // namespace brisolt::shell
