#include "shell/macos/MacPlatform.h"

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>
#include <dispatch/dispatch.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "shell/core/NativeApp.h"
#include "shell/core/Texts.h"

#if !__has_feature(objc_arc)
#error "The macOS binding is built with ARC (-fobjc-arc)"
#endif

namespace brisolt::shell {

namespace {

NSString* ns(const std::string& text) {
    return [NSString stringWithUTF8String:text.c_str()];
}

// A string that UTF-8 cannot carry whole (a lone surrogate, from a page's text) has no
// UTF8String; its convertible part is kept, the rest replaced.
std::string text(NSString* string) {
    if (!string) return std::string();
    if (const char* utf8 = string.UTF8String) return std::string(utf8);
    NSData* lossy = [string dataUsingEncoding:NSUTF8StringEncoding allowLossyConversion:YES];
    return std::string(static_cast<const char*>(lossy.bytes), lossy.length);
}

// The framework objects behind the controller's handles, and the way back: the framework
// names an NSWindow, a WKWebView, an NSTask or an NSTimer in its callbacks, and the controller
// must receive the very handle it holds, since it tells its windows and web views apart by
// identity. NSTask's termination handler looks up on a thread of its own, hence the lock.
template <typename Handle>
class Registry {
  public:
    void add(id object, const std::shared_ptr<Handle>& handle) {
        std::lock_guard lock(mutex_);
        handles_[(__bridge const void*)object] = handle;
    }
    void remove(id object) {
        std::lock_guard lock(mutex_);
        handles_.erase((__bridge const void*)object);
    }
    std::shared_ptr<Handle> find(id object) {
        std::lock_guard lock(mutex_);
        auto found = handles_.find((__bridge const void*)object);
        return found == handles_.end() ? nullptr : found->second.lock();
    }

  private:
    std::mutex mutex_;
    std::unordered_map<const void*, std::weak_ptr<Handle>> handles_;
};

class MWindow;
class MWebView;
class MTimer;
class MTask;
class MDownload;
struct Registries {
    Registry<MWindow> windows;
    Registry<MWebView> views;
    Registry<MTimer> timers;
    Registry<MTask> tasks;
    Registry<MDownload> downloads;
};
Registries registries;

class MWindow final : public Window {
  public:
    NSWindow* window = nil;
    // The window keeps its content view, and with it the view's handle.
    std::shared_ptr<WebView> content;
    ~MWindow() override { registries.windows.remove(window); }
};

class MWebView final : public WebView {
  public:
    WKWebView* view = nil;
    ~MWebView() override { registries.views.remove(view); }
};

class MTimer final : public Timer {
  public:
    NSTimer* timer = nil;
    std::function<void()> block;
    ~MTimer() override {
        registries.timers.remove(timer);
        [timer invalidate];
    }
};

class MTask final : public Task {
  public:
    NSTask* task = nil;
    ~MTask() override { registries.tasks.remove(task); }
};

// A WKDownload, held untyped: the class exists from macOS 11.3, later than the oldest system the
// application runs on, and is named only where @available has been checked.
class MDownload final : public Download {
  public:
    id download = nil;
    ~MDownload() override { registries.downloads.remove(download); }
};

NSWindow* asWindow(Window& window) {
    return static_cast<MWindow&>(window).window;
}
WKWebView* asView(WebView& view) {
    return static_cast<MWebView&>(view).view;
}
NSTask* asTask(Task& task) {
    return static_cast<MTask&>(task).task;
}

SEL selectorOf(MenuAction action) {
    switch (action) {
        case MenuAction::Terminate:
            return @selector(terminate:);
        case MenuAction::ZoomIn:
            return @selector(zoomIn:);
        case MenuAction::ZoomOut:
            return @selector(zoomOut:);
        case MenuAction::ActualSize:
            return @selector(actualSize:);
        case MenuAction::None:
            break;
    }
    return nullptr;
}

// terminate: has no target and goes up the responder chain to the application. The zoom items
// have `controller` as their target: they zoom the main web view whichever window is key, and
// nothing on the responder chain (a web view, a window) takes their selectors first.
NSMenu* makeMenu(const Menu& menu, id controller) {
    NSMenu* made = [[NSMenu alloc] init];
    if (!menu.title.empty()) [made setTitle:ns(menu.title)];
    for (const MenuItem& item : menu.items) {
        if (item.submenu) {
            NSMenuItem* place = [[NSMenuItem alloc] init];
            if (!item.title.empty()) [place setTitle:ns(item.title)];
            [place setSubmenu:makeMenu(*item.submenu, controller)];
            [made addItem:place];
            continue;
        }
        const SEL action = selectorOf(item.action);
        if (item.action == MenuAction::Terminate || item.action == MenuAction::None) {
            [made addItemWithTitle:ns(item.title)
                            action:action
                     keyEquivalent:ns(item.keyEquivalent)];
            continue;
        }
        NSMenuItem* shown = [[NSMenuItem alloc] initWithTitle:ns(item.title)
                                                       action:action
                                                keyEquivalent:ns(item.keyEquivalent)];
        [shown setTarget:controller];
        [made addItem:shown];
        // A hidden item takes part in key matching only with allowsKeyEquivalentWhenHidden.
        for (const std::string& key : item.alternateKeyEquivalents) {
            NSMenuItem* alternate = [[NSMenuItem alloc] initWithTitle:ns(item.title)
                                                               action:action
                                                        keyEquivalent:ns(key)];
            [alternate setTarget:controller];
            [alternate setHidden:YES];
            [alternate setAllowsKeyEquivalentWhenHidden:YES];
            [made addItem:alternate];
        }
    }
    return made;
}

// The standard Edit menu: Command-C, V, X, A and Z reach a web view only as these items' actions,
// sent down the responder chain to the first responder (the page's focused field).
NSMenuItem* makeEditMenu() {
    NSMenu* edit = [[NSMenu alloc] initWithTitle:ns(texts::kEditMenu)];
    [edit addItemWithTitle:ns(texts::kUndo) action:@selector(undo:) keyEquivalent:@"z"];
    // An upper-case key equivalent carries Shift: Shift-Command-Z.
    [edit addItemWithTitle:ns(texts::kRedo) action:@selector(redo:) keyEquivalent:@"Z"];
    [edit addItem:[NSMenuItem separatorItem]];
    [edit addItemWithTitle:ns(texts::kCut) action:@selector(cut:) keyEquivalent:@"x"];
    [edit addItemWithTitle:ns(texts::kCopy) action:@selector(copy:) keyEquivalent:@"c"];
    [edit addItemWithTitle:ns(texts::kPaste) action:@selector(paste:) keyEquivalent:@"v"];
    [edit addItemWithTitle:ns(texts::kSelectAll) action:@selector(selectAll:) keyEquivalent:@"a"];
    NSMenuItem* place = [[NSMenuItem alloc] init];
    [place setSubmenu:edit];
    return place;
}

std::optional<std::string> requestURL(WKNavigationAction* action) {
    NSURL* url = action.request.URL;
    if (!url) return std::nullopt;
    return text(url.absoluteString);
}

}  // namespace

}  // namespace brisolt::shell

namespace shell = brisolt::shell;

// The application's delegate, the main window's delegate and the navigation and UI delegate of
// every web view: each call goes to the controller, with the handles of the objects it
// concerns. Every web view and delegated window is made through the platform, so each has a
// handle while the controller holds it.
@interface BrisoltDelegate
    : NSObject <NSApplicationDelegate, NSWindowDelegate, WKNavigationDelegate, WKUIDelegate>
- (instancetype)initWithController:(shell::InstallerApp*)controller;
- (void)zoomIn:(id)sender;
- (void)zoomOut:(id)sender;
- (void)actualSize:(id)sender;
- (void)webView:(WKWebView*)webView
     navigationAction:(WKNavigationAction*)navigationAction
    didBecomeDownload:(WKDownload*)download API_AVAILABLE(macos(11.3));
@end

// The delegate of every download the controller keeps: each call goes to the controller with the
// download's handle.
API_AVAILABLE(macos(11.3))
@interface BrisoltDownloadDelegate : NSObject <WKDownloadDelegate>
- (instancetype)initWithController:(shell::InstallerApp*)controller;
@end

@implementation BrisoltDelegate {
    shell::InstallerApp* _controller;
}

- (instancetype)initWithController:(shell::InstallerApp*)controller {
    if ((self = [super init])) _controller = controller;
    return self;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    _controller->applicationDidFinishLaunching();
}

// The zoom menu's actions, with the menu item as sender.
- (void)zoomIn:(id)sender {
    _controller->zoom(shell::ZoomStep::In);
}

- (void)zoomOut:(id)sender {
    _controller->zoom(shell::ZoomStep::Out);
}

- (void)actualSize:(id)sender {
    _controller->zoom(shell::ZoomStep::Actual);
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    return static_cast<NSApplicationTerminateReply>(_controller->applicationShouldTerminate());
}

- (void)applicationWillTerminate:(NSNotification*)notification {
    _controller->applicationWillTerminate();
}

- (BOOL)windowShouldClose:(NSWindow*)sender {
    auto window = shell::registries.windows.find(sender);
    // A window the shell no longer holds closes as one without a delegate would.
    if (!window) return YES;
    return _controller->windowShouldClose(*window);
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
    auto view = shell::registries.views.find(webView);
    // A web view the shell no longer holds loads nothing.
    if (!view) {
        decisionHandler(WKNavigationActionPolicyCancel);
        return;
    }
    _controller->decidePolicyForNavigationAction(
        *view, shell::requestURL(navigationAction),
        [decisionHandler](shell::NavigationActionPolicy policy) {
            if (policy != shell::NavigationActionPolicy::Download) {
                decisionHandler(static_cast<WKNavigationActionPolicy>(policy));
                return;
            }
            if (@available(macOS 11.3, *)) {
                decisionHandler(WKNavigationActionPolicyDownload);
                return;
            }
            decisionHandler(WKNavigationActionPolicyCancel);
        });
}

// Only for a navigation answered with WKNavigationActionPolicyDownload. The controller sets the
// download's delegate before this returns, or cancels it.
- (void)webView:(WKWebView*)webView
     navigationAction:(WKNavigationAction*)navigationAction
    didBecomeDownload:(WKDownload*)download {
    auto handle = std::make_shared<shell::MDownload>();
    handle->download = download;
    shell::registries.downloads.add(download, handle);
    auto view = shell::registries.views.find(webView);
    _controller->navigationActionDidBecomeDownload(view.get(), shell::requestURL(navigationAction),
                                                   handle);
}

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures {
    if (auto view = shell::registries.views.find(webView))
        _controller->createWebView(*view, shell::requestURL(navigationAction));
    // The controller never makes a web view for a pop-up.
    return nil;
}

- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL result))completionHandler {
    auto view = shell::registries.views.find(webView);
    if (!view) {
        completionHandler(NO);
        return;
    }
    _controller->runJavaScriptConfirmPanel(
        *view, shell::text(message),
        [completionHandler](bool confirmed) { completionHandler(confirmed ? YES : NO); });
}

@end

@implementation BrisoltDownloadDelegate {
    shell::InstallerApp* _controller;
}

- (instancetype)initWithController:(shell::InstallerApp*)controller {
    if ((self = [super init])) _controller = controller;
    return self;
}

// A nil destination cancels the download.
- (void)download:(WKDownload*)download
    decideDestinationUsingResponse:(NSURLResponse*)response
                 suggestedFilename:(NSString*)suggestedFilename
                 completionHandler:(void (^)(NSURL* destination))completionHandler {
    auto handle = shell::registries.downloads.find(download);
    if (!handle) {
        completionHandler(nil);
        return;
    }
    _controller->decideDestination(
        *handle, shell::text(suggestedFilename),
        [completionHandler](std::optional<std::string> path) {
            completionHandler(path ? [NSURL fileURLWithPath:shell::ns(*path) isDirectory:NO] : nil);
        });
}

- (void)downloadDidFinish:(WKDownload*)download {
    if (auto handle = shell::registries.downloads.find(download))
        _controller->downloadDidFinish(*handle);
}

- (void)download:(WKDownload*)download
    didFailWithError:(NSError*)error
          resumeData:(NSData*)resumeData {
    if (auto handle = shell::registries.downloads.find(download))
        _controller->downloadDidFail(*handle, shell::text(error.localizedDescription));
}

@end

namespace brisolt::shell {

struct MacPlatform::State {
    NSApplication* app = nil;
    // The application, the windows and the web views refer to their delegate without owning
    // it; this reference keeps it. So for the downloads' delegate, a BrisoltDownloadDelegate from
    // macOS 11.3 (held untyped, like the downloads).
    BrisoltDelegate* delegate = nil;
    id downloadDelegate = nil;
    std::vector<dispatch_source_t> signalSources;
};

MacPlatform::MacPlatform() : state_(new State) {
    state_->app = [NSApplication sharedApplication];
}

MacPlatform::~MacPlatform() {
    delete state_;
}

// --- NSApplication ------------------------------------------------------------------------

void MacPlatform::setDelegate(InstallerApp* delegate) {
    state_->delegate = [[BrisoltDelegate alloc] initWithController:delegate];
    [state_->app setDelegate:state_->delegate];
    if (@available(macOS 11.3, *))
        state_->downloadDelegate = [[BrisoltDownloadDelegate alloc] initWithController:delegate];
}

void MacPlatform::run() {
    [state_->app run];
}

void MacPlatform::setActivationPolicy(ActivationPolicy policy) {
    [state_->app setActivationPolicy:static_cast<NSApplicationActivationPolicy>(policy)];
}

// The controller's menu bar, with the Edit menu that the platform's copy and paste need beside
// the application menu.
void MacPlatform::setMainMenu(const Menu& bar) {
    NSMenu* made = makeMenu(bar, state_->delegate);
    [made insertItem:makeEditMenu() atIndex:(made.numberOfItems > 0 ? 1 : 0)];
    [state_->app setMainMenu:made];
}

void MacPlatform::activateIgnoringOtherApps(bool flag) {
    [state_->app activateIgnoringOtherApps:flag];
}

void MacPlatform::terminate() {
    [state_->app terminate:nil];
}

// --- NSWindow -----------------------------------------------------------------------------

std::shared_ptr<Window> MacPlatform::makeWindow(Rect content, unsigned styleMask, Backing backing,
                                                bool defer) {
    auto window = std::make_shared<MWindow>();
    window->window = [[NSWindow alloc]
        initWithContentRect:NSMakeRect(content.x, content.y, content.width, content.height)
                  styleMask:styleMask
                    backing:static_cast<NSBackingStoreType>(backing)
                      defer:defer];
    // Under ARC the handle owns the window: AppKit must not release it again when it closes.
    [window->window setReleasedWhenClosed:NO];
    registries.windows.add(window->window, window);
    return window;
}

void MacPlatform::setTitle(Window& window, const std::string& title) {
    [asWindow(window) setTitle:ns(title)];
}

void MacPlatform::setMinSize(Window& window, Size size) {
    [asWindow(window) setMinSize:NSMakeSize(size.width, size.height)];
}

void MacPlatform::setBackgroundColor(Window& window, Color color) {
    [asWindow(window) setBackgroundColor:[NSColor colorWithCalibratedRed:color.red
                                                                   green:color.green
                                                                    blue:color.blue
                                                                   alpha:color.alpha]];
}

void MacPlatform::setReleasedWhenClosed(Window& window, bool released) {
    [asWindow(window) setReleasedWhenClosed:released];
}

void MacPlatform::setContentView(Window& window, std::shared_ptr<WebView> view) {
    [asWindow(window) setContentView:view ? asView(*view) : nil];
    static_cast<MWindow&>(window).content = std::move(view);
}

void MacPlatform::setWindowDelegate(Window& window) {
    [asWindow(window) setDelegate:state_->delegate];
}

void MacPlatform::center(Window& window) {
    [asWindow(window) center];
}

void MacPlatform::makeKeyAndOrderFront(Window& window) {
    [asWindow(window) makeKeyAndOrderFront:nil];
}

// --- WKWebView ----------------------------------------------------------------------------

std::shared_ptr<WebView> MacPlatform::makeWebView(Rect frame, Proxies) {
    // The configuration initWithFrame: makes, with the one preference stated explicitly: the
    // shell's pop-up rule, not the engine, decides about a script's window requests.
    // Proxies: WebKit here reads the system's settings only, never the environment's http_proxy;
    // and Apple documents no setting that turns them off for a web view (a data store's
    // proxyConfigurations, macOS 14, adds proxies, with no "direct" entry), so both kinds of
    // view take the system's settings. What that leaves open is said in the README.
    WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
    configuration.preferences.javaScriptCanOpenWindowsAutomatically = YES;
    auto view = std::make_shared<MWebView>();
    view->view =
        [[WKWebView alloc] initWithFrame:NSMakeRect(frame.x, frame.y, frame.width, frame.height)
                           configuration:configuration];
    registries.views.add(view->view, view);
    return view;
}

void MacPlatform::setNavigationDelegate(WebView& view) {
    [asView(view) setNavigationDelegate:state_->delegate];
}

void MacPlatform::setUIDelegate(WebView& view) {
    [asView(view) setUIDelegate:state_->delegate];
}

void MacPlatform::setDrawsBackground(WebView& view, bool draws) {
    [asView(view) setValue:@(draws) forKey:@"drawsBackground"];
}

void MacPlatform::loadHTMLString(WebView& view, const std::string& html,
                                 const std::optional<std::string>& baseURL) {
    [asView(view) loadHTMLString:ns(html)
                         baseURL:baseURL ? [NSURL URLWithString:ns(*baseURL)] : nil];
}

void MacPlatform::loadRequest(WebView& view, const URLRequest& request) {
    NSURL* url = [NSURL URLWithString:ns(request.url)];
    if (!url) return;
    [asView(view) loadRequest:[NSURLRequest requestWithURL:url
                                               cachePolicy:static_cast<NSURLRequestCachePolicy>(
                                                               request.cachePolicy)
                                           timeoutInterval:request.timeoutInterval]];
}

// macOS 11.0, the oldest system the application runs on: no availability check.
double MacPlatform::pageZoom(WebView& view) {
    return asView(view).pageZoom;
}

void MacPlatform::setPageZoom(WebView& view, double zoom) {
    asView(view).pageZoom = zoom;
}

// --- WKDownload ---------------------------------------------------------------------------

// The handle exists only from webView:navigationAction:didBecomeDownload:, itself from 11.3.
void MacPlatform::setDownloadDelegate(Download& download) {
    if (@available(macOS 11.3, *)) {
        WKDownload* made = static_cast<MDownload&>(download).download;
        made.delegate = state_->downloadDelegate;
    }
}

void MacPlatform::cancel(Download& download) {
    if (@available(macOS 11.3, *)) {
        WKDownload* made = static_cast<MDownload&>(download).download;
        [made cancel:nil];
    }
}

// --- NSTimer and dates --------------------------------------------------------------------

std::shared_ptr<Timer> MacPlatform::scheduledTimer(double interval, bool repeats,
                                                   std::function<void()> block) {
    auto timer = std::make_shared<MTimer>();
    timer->block = std::move(block);
    timer->timer =
        [NSTimer scheduledTimerWithTimeInterval:interval
                                        repeats:repeats
                                          block:^(NSTimer* fired) {
                                            if (auto handle = registries.timers.find(fired))
                                                handle->block();
                                          }];
    registries.timers.add(timer->timer, timer);
    return timer;
}

void MacPlatform::invalidate(Timer& timer) {
    [static_cast<MTimer&>(timer).timer invalidate];
}

// A monotonic clock: the start deadline must not move with the wall clock.
double MacPlatform::now() {
    return [[NSProcessInfo processInfo] systemUptime];
}

// --- Files, bundle, UUIDs -----------------------------------------------------------------

std::string MacPlatform::temporaryDirectory() {
    return text([[NSFileManager defaultManager] temporaryDirectory].path);
}

std::string MacPlatform::newUUID() {
    return text([[NSUUID UUID] UUIDString]);
}

std::optional<std::string> MacPlatform::createDirectory(const std::string& path, bool intermediates,
                                                        unsigned permissions) {
    NSError* error = nil;
    if ([[NSFileManager defaultManager] createDirectoryAtURL:[NSURL fileURLWithPath:ns(path)
                                                                        isDirectory:YES]
                                 withIntermediateDirectories:intermediates
                                                  attributes:@{
                                                      NSFilePosixPermissions : @(permissions)
                                                  }
                                                       error:&error])
        return std::nullopt;
    return text(error.localizedDescription);
}

std::optional<std::string> MacPlatform::setPermissions(const std::string& path,
                                                       unsigned permissions) {
    NSError* error = nil;
    if ([[NSFileManager defaultManager] setAttributes:@{
            NSFilePosixPermissions : @(permissions)
        }
                                         ofItemAtPath:ns(path)
                                                error:&error])
        return std::nullopt;
    return text(error.localizedDescription);
}

std::optional<std::string> MacPlatform::resourcePath() {
    NSURL* resources = [[NSBundle mainBundle] resourceURL];
    if (!resources) return std::nullopt;
    return text(resources.path);
}

std::optional<std::string> MacPlatform::readFile(const std::string& path) {
    NSData* data = [NSData dataWithContentsOfURL:[NSURL fileURLWithPath:ns(path)]];
    if (!data) return std::nullopt;
    return std::string(static_cast<const char*>(data.bytes), data.length);
}

// The URL is made without saying whether it names a folder: Foundation looks, since the item may
// be a file.
bool MacPlatform::removeItem(const std::string& path) {
    return [[NSFileManager defaultManager] removeItemAtURL:[NSURL fileURLWithPath:ns(path)]
                                                     error:nullptr];
}

std::optional<std::string> MacPlatform::downloadsDirectory() {
    NSURL* folder = [[NSFileManager defaultManager] URLsForDirectory:NSDownloadsDirectory
                                                           inDomains:NSUserDomainMask]
                        .firstObject;
    if (!folder) return std::nullopt;
    return text(folder.path);
}

// The name is taken atomically: renamex_np with RENAME_EXCL fails with EEXIST rather than replace
// what is there. Only where it cannot serve (another volume, or a file system without the flag)
// does NSFileManager copy, after its own check that the destination is free.
std::optional<MoveFailure> MacPlatform::moveItem(const std::string& from, const std::string& to) {
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return std::nullopt;
    const int failed = errno;
    if (failed != EXDEV && failed != ENOTSUP)
        return MoveFailure{failed == EEXIST, to + " : " + std::strerror(failed)};
    NSError* error = nil;
    if ([[NSFileManager defaultManager] moveItemAtURL:[NSURL fileURLWithPath:ns(from)
                                                                 isDirectory:NO]
                                                toURL:[NSURL fileURLWithPath:ns(to) isDirectory:NO]
                                                error:&error])
        return std::nullopt;
    const bool exists = [error.domain isEqualToString:NSCocoaErrorDomain] &&
                        error.code == NSFileWriteFileExistsError;
    return MoveFailure{exists, text(error.localizedDescription)};
}

// --- NSTask -------------------------------------------------------------------------------

std::shared_ptr<Task> MacPlatform::makeTask() {
    auto task = std::make_shared<MTask>();
    task->task = [[NSTask alloc] init];
    registries.tasks.add(task->task, task);
    return task;
}

void MacPlatform::setExecutable(Task& task, const std::string& path) {
    [asTask(task) setExecutableURL:[NSURL fileURLWithPath:ns(path)]];
}

void MacPlatform::setArguments(Task& task, const std::vector<std::string>& arguments) {
    NSMutableArray<NSString*>* list = [NSMutableArray arrayWithCapacity:arguments.size()];
    for (const auto& argument : arguments) [list addObject:ns(argument)];
    [asTask(task) setArguments:list];
}

void MacPlatform::setStandardOutput(Task& task, Output output) {
    [asTask(task) setStandardOutput:output == Output::NullDevice
                                        ? [NSFileHandle fileHandleWithNullDevice]
                                        : [NSFileHandle fileHandleWithStandardOutput]];
}

void MacPlatform::setStandardError(Task& task, Output output) {
    [asTask(task) setStandardError:output == Output::NullDevice
                                       ? [NSFileHandle fileHandleWithNullDevice]
                                       : [NSFileHandle fileHandleWithStandardError]];
}

void MacPlatform::setTerminationHandler(Task& task,
                                        std::function<void(std::shared_ptr<Task>)> handler) {
    if (!handler) {
        [asTask(task) setTerminationHandler:nil];
        return;
    }
    // Called on a thread of the framework's; the handler hands its work to the main queue.
    [asTask(task) setTerminationHandler:^(NSTask* ended) {
      if (auto handle = registries.tasks.find(ended)) handler(handle);
    }];
}

std::optional<std::string> MacPlatform::launch(Task& task) {
    NSError* error = nil;
    if ([asTask(task) launchAndReturnError:&error]) return std::nullopt;
    return text(error.localizedDescription);
}

bool MacPlatform::isRunning(Task& task) {
    return [asTask(task) isRunning];
}

int MacPlatform::terminationStatus(Task& task) {
    return [asTask(task) terminationStatus];
}

void MacPlatform::terminate(Task& task) {
    [asTask(task) terminate];
}

// --- Main queue, signals, HTTP, alerts, workspace -----------------------------------------

void MacPlatform::dispatchMain(std::function<void()> work) {
    dispatch_async(dispatch_get_main_queue(), ^{
      work();
    });
}

void MacPlatform::watchSignal(int signal, std::function<void()> handler) {
    // The source sees the signal only once its default action (ending the process) is off. A
    // handler that does nothing, rather than SIG_IGN: an ignored signal stays ignored across
    // exec, in the backend too, which would then not end on the shell's own SIGTERM at quit.
    // Calls it interrupts are restarted.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    dispatch_source_t source = dispatch_source_create(
        DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(signal), 0, dispatch_get_main_queue());
    dispatch_source_set_event_handler(source, ^{
      handler();
    });
    dispatch_resume(source);
    state_->signalSources.push_back(source);
}

void MacPlatform::dataTask(const std::string& url,
                           std::function<void(std::optional<std::string>)> completion) {
    NSURL* address = [NSURL URLWithString:ns(url)];
    if (!address) {
        completion(std::nullopt);
        return;
    }
    NSURLSessionDataTask* task = [[NSURLSession sharedSession]
          dataTaskWithURL:address
        completionHandler:^(NSData* data, NSURLResponse*, NSError*) {
          if (!data) {
              completion(std::nullopt);
              return;
          }
          completion(std::string(static_cast<const char*>(data.bytes), data.length));
        }];
    [task resume];
}

long MacPlatform::runModal(const Alert& alert) {
    NSAlert* panel = [[NSAlert alloc] init];
    [panel setMessageText:ns(alert.messageText)];
    [panel setInformativeText:ns(alert.informativeText)];
    for (const auto& title : alert.buttons) [panel addButtonWithTitle:ns(title)];
    // AppKit gives Escape only to a button titled exactly "Cancel".
    if (alert.cancelButton && *alert.cancelButton < alert.buttons.size()) {
        NSButton* cancel = panel.buttons[*alert.cancelButton];
        cancel.keyEquivalent = @"\033";
    }
    // A modal window stops terminate: before it asks the delegate; a quit request (the backend's
    // own end, a signal) would be lost while an alert is up. As with GTK, the termination path
    // runs from inside the alert: applicationShouldTerminate: decides, and a busy backend still
    // refuses.
    NSWindow* window = panel.window;
    window.preventsApplicationTerminationWhenModal = NO;
    return [panel runModal];
}

void MacPlatform::openURL(const std::string& url) {
    if (NSURL* address = [NSURL URLWithString:ns(url)])
        [[NSWorkspace sharedWorkspace] openURL:address];
}

}  // namespace brisolt::shell
