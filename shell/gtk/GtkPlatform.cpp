#include "shell/gtk/GtkPlatform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "shell/core/HttpAnswer.h"
#include "shell/core/NativeApp.h"

namespace brisolt::shell {

namespace {

class GWebView;

class GWindow final : public Window {
  public:
    GtkWidget* widget = nullptr;
    GtkWidget* box = nullptr;
    std::shared_ptr<WebView> content;  // the window keeps its content view, as AppKit does
    bool hasDelegate = false;
    bool releasedWhenClosed = true;
    GtkCssProvider* css = nullptr;
    ~GWindow() override {
        if (css) g_object_unref(css);
        if (widget) gtk_widget_destroy(widget);
    }
};

class GWebView final : public WebView {
  public:
    GtkWidget* widget = nullptr;  // a WebKitWebView, owned by this object
    bool navigationDelegate = false;
    bool uiDelegate = false;
    ~GWebView() override {
        if (widget) g_object_unref(widget);
    }
};

class GTimer final : public Timer {
  public:
    guint source = 0;
    bool repeats = true;
    bool overdue = false;
    std::function<void()> block;
    ~GTimer() override {
        if (source) g_source_remove(source);
    }
};

class GTask final : public Task {
  public:
    std::weak_ptr<GTask> self;
    std::string executable;
    std::vector<std::string> arguments;
    Output out = Output::Inherit;
    Output err = Output::Inherit;
    std::function<void(std::shared_ptr<Task>)> handler;
    GPid pid = 0;
    bool launched = false;
    bool ended = false;
    int status = 0;
};

class GDownload final : public Download {
  public:
    std::weak_ptr<GDownload> self;
    WebKitDownload* download = nullptr;  // a reference of this object's own
    bool failed = false;
    ~GDownload() override {
        g_signal_handlers_disconnect_by_data(download, this);
        g_object_unref(download);
    }
};

GWindow& asWindow(Window& w) {
    return static_cast<GWindow&>(w);
}
GWebView& asView(WebView& v) {
    return static_cast<GWebView&>(v);
}
GTimer& asTimer(Timer& t) {
    return static_cast<GTimer&>(t);
}
GTask& asTask(Task& t) {
    return static_cast<GTask&>(t);
}
GDownload& asDownload(Download& d) {
    return static_cast<GDownload&>(d);
}

constexpr const char* kViewKey = "brisolt-web-view";

}  // namespace

struct GtkPlatform::State {
    InstallerApp* delegate = nullptr;
    std::optional<Menu> mainMenu;
    GtkWidget* mainWindow = nullptr;  // the window whose delegate is the controller
    int modalDepth = 0;
    std::vector<std::weak_ptr<GTimer>> timers;
    GtkPlatform* platform = nullptr;
    std::vector<WebKitWebContext*> downloadContexts;  // whose downloads reach the controller
    WebKitWebContext* direct = nullptr;  // the web views that take no proxy, made on first use
};

namespace {

GtkPlatform::State* state = nullptr;  // the one platform of the process, for GLib callbacks

GWebView* viewOf(WebKitWebView* widget) {
    return static_cast<GWebView*>(g_object_get_data(G_OBJECT(widget), kViewKey));
}

void runLater(std::function<void()> work) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Timers belong to the main loop's default mode on macOS, so no tick runs inside a modal alert;
// GTK's modal dialogs run a nested loop that would dispatch them. Ticks that fall due while an
// alert is open are held back, and one overdue tick runs when the last alert closes.
void runOverdueTicks() {
    for (auto& weak : state->timers) {
        auto timer = weak.lock();
        if (!timer || !timer->overdue) continue;
        timer->overdue = false;
        runLater([weak] {
            if (auto t = weak.lock(); t && t->source) t->block();
        });
    }
}

// The keypad's key that types the same character, or 0: a key equivalent names a character, and
// GTK tells the keypad's keys from the main keyboard's.
guint keypadTwin(char key) {
    if (key >= '0' && key <= '9') return GDK_KEY_KP_0 + static_cast<guint>(key - '0');
    if (key == '+') return GDK_KEY_KP_Add;
    if (key == '-') return GDK_KEY_KP_Subtract;
    return 0;
}

// An accelerator for each key that sends the item's action, with the platform's command
// modifier; only the item's own key equivalent is shown beside its title.
void addAccelerators(GtkWidget* item, const MenuItem& entry, GtkAccelGroup* accel) {
    std::vector<std::string> keys{entry.keyEquivalent};
    keys.insert(keys.end(), entry.alternateKeyEquivalents.begin(),
                entry.alternateKeyEquivalents.end());
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].empty()) continue;
        const char key = keys[i][0];
        gtk_widget_add_accelerator(item, "activate", accel,
                                   gdk_unicode_to_keyval(static_cast<guchar>(key)),
                                   GDK_CONTROL_MASK, i == 0 ? GTK_ACCEL_VISIBLE : GtkAccelFlags{});
        if (guint twin = keypadTwin(key))
            gtk_widget_add_accelerator(item, "activate", accel, twin, GDK_CONTROL_MASK,
                                       GtkAccelFlags{});
    }
}

void onMenuItemActivate(GtkMenuItem*, gpointer data) {
    const auto action = static_cast<MenuAction>(GPOINTER_TO_INT(data));
    // Sent after the menu has closed, like an action.
    runLater([action] {
        switch (action) {
            case MenuAction::Terminate:
                state->platform->terminate();
                break;
            case MenuAction::ZoomIn:
                if (state->delegate) state->delegate->zoom(ZoomStep::In);
                break;
            case MenuAction::ZoomOut:
                if (state->delegate) state->delegate->zoom(ZoomStep::Out);
                break;
            case MenuAction::ActualSize:
                if (state->delegate) state->delegate->zoom(ZoomStep::Actual);
                break;
            case MenuAction::None:
                break;
        }
    });
}

GtkWidget* buildMenuBar(const Menu& bar, GtkAccelGroup* accel) {
    GtkWidget* menuBar = gtk_menu_bar_new();
    for (const MenuItem& place : bar.items) {
        // AppKit titles the application menu with the application's name whatever its item
        // says; GTK shows the item's own label.
        const char* label = place.title.empty() ? g_get_application_name() : place.title.c_str();
        GtkWidget* top = gtk_menu_item_new_with_label(label);
        if (place.submenu) {
            GtkWidget* menu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(menu), accel);
            for (const MenuItem& entry : place.submenu->items) {
                GtkWidget* item = gtk_menu_item_new_with_label(entry.title.c_str());
                addAccelerators(item, entry, accel);
                if (entry.action != MenuAction::None)
                    g_signal_connect(item, "activate", G_CALLBACK(onMenuItemActivate),
                                     GINT_TO_POINTER(static_cast<int>(entry.action)));
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
            }
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menuBar), top);
    }
    return menuBar;
}

gboolean onDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* window = static_cast<GWindow*>(data);
    if (window->hasDelegate) {
        if (state->delegate && state->delegate->windowShouldClose(*window)) gtk_widget_hide(widget);
        return TRUE;
    }
    if (window->releasedWhenClosed) return FALSE;
    // Closed but kept: the window and its web view stay alive for the controller's list.
    gtk_widget_hide(widget);
    return TRUE;
}

gboolean onDecidePolicy(WebKitWebView* widget, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    GWebView* view = viewOf(widget);
    if (!view || !state->delegate) return FALSE;
    // A link that targets a new window is put to the policy first, as on macOS.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::optional<std::string> url;
    if (uri) url = uri;
    g_object_ref(decision);
    state->delegate->decidePolicyForNavigationAction(
        *view, url, [decision](NavigationActionPolicy policy) {
            switch (policy) {
                case NavigationActionPolicy::Allow:
                    webkit_policy_decision_use(decision);
                    break;
                case NavigationActionPolicy::Download:
                    webkit_policy_decision_download(decision);
                    break;
                case NavigationActionPolicy::Cancel:
                    webkit_policy_decision_ignore(decision);
                    break;
            }
            g_object_unref(decision);
        });
    return TRUE;
}

GtkWidget* onCreate(WebKitWebView* widget, WebKitNavigationAction* action, gpointer) {
    GWebView* view = viewOf(widget);
    if (!view || !state->delegate) return nullptr;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::optional<std::string> url;
    if (uri) url = uri;
    state->delegate->createWebView(*view, url);
    return nullptr;
}

gboolean onScriptDialog(WebKitWebView* widget, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM)
        return FALSE;  // the other panels keep the web view's own behaviour
    GWebView* view = viewOf(widget);
    if (!view || !state->delegate) return FALSE;
    state->delegate->runJavaScriptConfirmPanel(
        *view, webkit_script_dialog_get_message(dialog), [dialog](bool confirmed) {
            webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
        });
    return TRUE;
}

// Every download of a web context starts here: those the navigation policy chose, and those the
// engine starts by itself for an answer it cannot show. The controller keeps the first kind
// and cancels the rest.
void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    if (!state->delegate) {
        webkit_download_cancel(download);
        return;
    }
    auto handle = std::make_shared<GDownload>();
    handle->self = handle;
    handle->download = WEBKIT_DOWNLOAD(g_object_ref(download));
    WebKitWebView* widget = webkit_download_get_web_view(download);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::optional<std::string> url;
    if (uri) url = uri;
    state->delegate->navigationActionDidBecomeDownload(widget ? viewOf(widget) : nullptr, url,
                                                       handle);
}

gboolean onDecideDestination(WebKitDownload* download, const gchar* suggested, gpointer data) {
    auto* handle = static_cast<GDownload*>(data);
    auto keep = handle->self.lock();  // the controller may let go of it meanwhile
    state->delegate->decideDestination(
        *handle, suggested ? suggested : "", [download](std::optional<std::string> path) {
            // A path, in the 4.1 API (a URI before it).
            if (path)
                webkit_download_set_destination(download, path->c_str());
            else
                webkit_download_cancel(download);
        });
    return TRUE;
}

void onDownloadFailed(WebKitDownload*, GError* error, gpointer data) {
    auto* handle = static_cast<GDownload*>(data);
    auto keep = handle->self.lock();
    handle->failed = true;
    state->delegate->downloadDidFail(*handle, error ? error->message : "");
}

void onDownloadFinished(WebKitDownload*, gpointer data) {
    auto* handle = static_cast<GDownload*>(data);
    auto keep = handle->self.lock();
    // WebKitGTK ends a failed download with "finished" too; the controller hears of one end.
    if (!handle->failed) state->delegate->downloadDidFinish(*handle);
}

// 0, or the errno of giving the file at `from` the name `to` without ever replacing `to`.
int placeWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without that flag: a second name, which link() refuses when it is taken,
    // then the first name removed.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// From one file system to another: a copy under a hidden name of its own beside `to`, placed
// as above, so that `to` only ever names the whole file; the original goes once it is placed.
int copyThenPlace(const std::string& from, const std::string& to) {
    const std::filesystem::path target(to);
    gchar* uuid = g_uuid_string_random();
    const std::filesystem::path copy =
        target.parent_path() / ("." + target.filename().string() + "." + uuid + ".part");
    g_free(uuid);
    // copy_file refuses an existing target (O_EXCL): a name that is taken is not ours to remove.
    std::error_code ec;
    if (!std::filesystem::copy_file(from, copy, ec)) {
        if (ec != std::errc::file_exists) ::unlink(copy.c_str());
        return ec.value();
    }
    if (int placed = placeWithoutReplacing(copy, to)) {
        ::unlink(copy.c_str());
        return placed;
    }
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

GtkPlatform::GtkPlatform() : state_(new State) {
    state_->platform = this;
    state = state_;
    // The dark variant keeps the menu bar and dialogs readable next to the dark window.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

GtkPlatform::~GtkPlatform() {
    state = nullptr;
    delete state_;
}

void GtkPlatform::setDelegate(InstallerApp* delegate) {
    state_->delegate = delegate;
}

void GtkPlatform::run() {
    runLater([] {
        if (state->delegate) state->delegate->applicationDidFinishLaunching();
    });
    gtk_main();
}

// Every GTK application is an ordinary one, with its windows in the task bar.
void GtkPlatform::setActivationPolicy(ActivationPolicy) {}

void GtkPlatform::setMainMenu(const Menu& bar) {
    state_->mainMenu = bar;
}

// Presenting a window already asks the window manager to activate the application.
void GtkPlatform::activateIgnoringOtherApps(bool) {}

void GtkPlatform::terminate() {
    if (!state_->delegate) std::exit(0);
    if (state_->delegate->applicationShouldTerminate() != TerminateReply::Now) return;
    state_->delegate->applicationWillTerminate();
    // As AppKit does after applicationWillTerminate:, the process ends here, from whatever
    // loop (a modal alert's included) asked for it.
    std::exit(0);
}

std::shared_ptr<Window> GtkPlatform::makeWindow(Rect content, unsigned styleMask, Backing, bool) {
    auto window = std::make_shared<GWindow>();
    window->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(window->widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<GWindow*>(data)->widget = nullptr;
                     }),
                     window.get());
    gtk_window_set_decorated(GTK_WINDOW(window->widget), (styleMask & Titled) != 0);
    gtk_window_set_deletable(GTK_WINDOW(window->widget), (styleMask & Closable) != 0);
    gtk_window_set_resizable(GTK_WINDOW(window->widget), (styleMask & Resizable) != 0);
    window->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window->widget), window->box);

    // The menu bar lives in each window here, where macOS shows it at the top of the screen;
    // the content area keeps its size below it.
    int menuHeight = 0;
    if (state_->mainMenu) {
        GtkAccelGroup* accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window->widget), accel);
        GtkWidget* menuBar = buildMenuBar(*state_->mainMenu, accel);
        g_object_unref(accel);
        gtk_box_pack_start(GTK_BOX(window->box), menuBar, FALSE, FALSE, 0);
        gtk_widget_show_all(menuBar);
        gtk_widget_get_preferred_height(menuBar, nullptr, &menuHeight);
    }
    gtk_window_set_default_size(GTK_WINDOW(window->widget), static_cast<int>(content.width),
                                static_cast<int>(content.height) + menuHeight);
    g_signal_connect(window->widget, "delete-event", G_CALLBACK(onDeleteEvent), window.get());
    return window;
}

void GtkPlatform::setTitle(Window& window, const std::string& title) {
    if (auto* w = asWindow(window).widget) gtk_window_set_title(GTK_WINDOW(w), title.c_str());
}

void GtkPlatform::setMinSize(Window& window, Size size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(size.width);
    hints.min_height = static_cast<int>(size.height);
    if (auto* w = asWindow(window).widget)
        gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void GtkPlatform::setBackgroundColor(Window& window, Color color) {
    GWindow& w = asWindow(window);
    if (!w.widget) return;
    auto channel = [](double c) { return static_cast<int>(std::lround(c * 255.0)); };
    gchar* css =
        g_strdup_printf("window { background-color: rgba(%d, %d, %d, %.3f); }", channel(color.red),
                        channel(color.green), channel(color.blue), color.alpha);
    if (!w.css) {
        w.css = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(w.widget),
                                       GTK_STYLE_PROVIDER(w.css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_css_provider_load_from_data(w.css, css, -1, nullptr);
    g_free(css);
}

void GtkPlatform::setReleasedWhenClosed(Window& window, bool released) {
    asWindow(window).releasedWhenClosed = released;
}

void GtkPlatform::setContentView(Window& window, std::shared_ptr<WebView> view) {
    GWindow& w = asWindow(window);
    if (w.content) gtk_container_remove(GTK_CONTAINER(w.box), asView(*w.content).widget);
    w.content = std::move(view);
    if (w.content) gtk_box_pack_start(GTK_BOX(w.box), asView(*w.content).widget, TRUE, TRUE, 0);
}

void GtkPlatform::setWindowDelegate(Window& window) {
    GWindow& w = asWindow(window);
    w.hasDelegate = true;
    state_->mainWindow = w.widget;
}

void GtkPlatform::center(Window& window) {
    if (auto* w = asWindow(window).widget)
        gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
}

void GtkPlatform::makeKeyAndOrderFront(Window& window) {
    if (auto* w = asWindow(window).widget) {
        gtk_widget_show_all(w);
        gtk_window_present(GTK_WINDOW(w));
    }
}

std::shared_ptr<WebView> GtkPlatform::makeWebView(Rect, Proxies proxies) {
    auto view = std::make_shared<GWebView>();
    if (proxies == Proxies::None) {
        // Proxies are a setting of a web context's network session, which its web views share:
        // the views that take none have a context of their own, and the others keep the
        // default one with the system's settings (the environment's http_proxy and the
        // desktop's, which may send the loopback to a proxy too). Ephemeral: the backend's page
        // keeps nothing on disk; its journal lives in its session storage.
        if (!state_->direct) {
            state_->direct = webkit_web_context_new_ephemeral();
            webkit_website_data_manager_set_network_proxy_settings(
                webkit_web_context_get_website_data_manager(state_->direct),
                WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        }
        view->widget = webkit_web_view_new_with_context(state_->direct);
    } else {
        view->widget = webkit_web_view_new();
    }
    g_object_ref_sink(view->widget);
    // Off by default here (on by default in macOS's WKWebView): WebKitGTK would drop a script's
    // window.open without a user gesture before the "create" signal, so the shell's pop-up rule
    // would never see it.
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view->widget));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
#ifdef BRISOLT_SHELL_TEST_SEAMS
    // Lab builds only: the page's console messages on the shell's standard output, where the
    // launch bench reads the timings its copy of the page reports.
    if (g_getenv("BRISOLT_PAGE_CONSOLE"))
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    g_object_set_data(G_OBJECT(view->widget), kViewKey, view.get());
    return view;
}

void GtkPlatform::setNavigationDelegate(WebView& view) {
    GWebView& v = asView(view);
    if (v.navigationDelegate) return;
    v.navigationDelegate = true;
    g_signal_connect(v.widget, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    // WKWebView tells its navigation delegate of the downloads its navigations become;
    // WebKitGTK tells the web context, which the web views share.
    WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(v.widget));
    auto& contexts = state_->downloadContexts;
    if (std::find(contexts.begin(), contexts.end(), context) != contexts.end()) return;
    contexts.push_back(context);
    g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
}

void GtkPlatform::setUIDelegate(WebView& view) {
    GWebView& v = asView(view);
    if (v.uiDelegate) return;
    v.uiDelegate = true;
    g_signal_connect(v.widget, "create", G_CALLBACK(onCreate), nullptr);
    g_signal_connect(v.widget, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
}

void GtkPlatform::setDrawsBackground(WebView& view, bool draws) {
    GdkRGBA color{1, 1, 1, draws ? 1.0 : 0.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(asView(view).widget), &color);
}

void GtkPlatform::loadHTMLString(WebView& view, const std::string& html,
                                 const std::optional<std::string>& baseURL) {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(asView(view).widget), html.c_str(),
                              baseURL ? baseURL->c_str() : nullptr);
}

// WebKitGTK's requests carry neither a cache policy nor a time-out: the engine's own apply.
void GtkPlatform::loadRequest(WebView& view, const URLRequest& request) {
    WebKitURIRequest* uri = webkit_uri_request_new(request.url.c_str());
    webkit_web_view_load_request(WEBKIT_WEB_VIEW(asView(view).widget), uri);
    g_object_unref(uri);
}

// The zoom of the whole page, as on macOS: text and everything else (zoom-text-only stays off).
double GtkPlatform::pageZoom(WebView& view) {
    return webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(asView(view).widget));
}

void GtkPlatform::setPageZoom(WebView& view, double zoom) {
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(asView(view).widget), zoom);
}

void GtkPlatform::setDownloadDelegate(Download& download) {
    GDownload& d = asDownload(download);
    g_signal_connect(d.download, "decide-destination", G_CALLBACK(onDecideDestination), &d);
    g_signal_connect(d.download, "failed", G_CALLBACK(onDownloadFailed), &d);
    g_signal_connect(d.download, "finished", G_CALLBACK(onDownloadFinished), &d);
}

void GtkPlatform::cancel(Download& download) {
    webkit_download_cancel(asDownload(download).download);
}

std::shared_ptr<Timer> GtkPlatform::scheduledTimer(double interval, bool repeats,
                                                   std::function<void()> block) {
    auto timer = std::make_shared<GTimer>();
    timer->repeats = repeats;
    timer->block = std::move(block);
    timer->source = g_timeout_add(
        static_cast<guint>(std::lround(interval * 1000.0)),
        [](gpointer data) -> gboolean {
            auto* t = static_cast<GTimer*>(data);
            if (state->modalDepth > 0) {
                t->overdue = true;
                return G_SOURCE_CONTINUE;
            }
            if (!t->repeats) t->source = 0;
            const bool again = t->repeats;
            // The block may invalidate this timer, or even release it.
            t->block();
            return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        timer.get());
    state_->timers.push_back(timer);
    return timer;
}

void GtkPlatform::invalidate(Timer& timer) {
    GTimer& t = asTimer(timer);
    if (t.source) g_source_remove(t.source);
    t.source = 0;
    t.overdue = false;
}

double GtkPlatform::now() {
    return static_cast<double>(g_get_monotonic_time()) / 1e6;
}

std::string GtkPlatform::temporaryDirectory() {
    return g_get_tmp_dir();
}

std::string GtkPlatform::newUUID() {
    gchar* text = g_uuid_string_random();
    std::string uuid = text;
    g_free(text);
    return uuid;
}

std::optional<std::string> GtkPlatform::createDirectory(const std::string& path, bool intermediates,
                                                        unsigned permissions) {
    int rc = intermediates ? g_mkdir_with_parents(path.c_str(), static_cast<int>(permissions))
                           : ::mkdir(path.c_str(), permissions);
    if (rc != 0) return path + " : " + std::strerror(errno);
    return std::nullopt;
}

std::optional<std::string> GtkPlatform::setPermissions(const std::string& path,
                                                       unsigned permissions) {
    if (::chmod(path.c_str(), permissions) != 0) return path + " : " + std::strerror(errno);
    return std::nullopt;
}

std::optional<std::string> GtkPlatform::resourcePath() {
    std::error_code ec;
    auto executable = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return (executable.parent_path().parent_path() / "Resources").string();
}

std::optional<std::string> GtkPlatform::readFile(const std::string& path) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
    std::string bytes(contents, length);
    g_free(contents);
    return bytes;
}

bool GtkPlatform::removeItem(const std::string& path) {
    std::error_code ec;
    return std::filesystem::remove_all(path, ec) > 0 && !ec;
}

std::optional<std::string> GtkPlatform::downloadsDirectory() {
    // The user's folder as user-dirs.dirs names it; where it names none, the usual one in the
    // home folder.
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return folder;
    return (std::filesystem::path(g_get_home_dir()) / "Downloads").string();
}

std::optional<MoveFailure> GtkPlatform::moveItem(const std::string& from, const std::string& to) {
    int result = placeWithoutReplacing(from, to);
    // The private folder is often on a file system of its own (a /tmp in memory).
    if (result == EXDEV) result = copyThenPlace(from, to);
    if (result == 0) return std::nullopt;
    return MoveFailure{result == EEXIST, to + " : " + std::strerror(result)};
}

std::shared_ptr<Task> GtkPlatform::makeTask() {
    auto task = std::make_shared<GTask>();
    task->self = task;
    return task;
}

void GtkPlatform::setExecutable(Task& task, const std::string& path) {
    asTask(task).executable = path;
}

void GtkPlatform::setArguments(Task& task, const std::vector<std::string>& arguments) {
    asTask(task).arguments = arguments;
}

void GtkPlatform::setStandardOutput(Task& task, Output output) {
    asTask(task).out = output;
}

void GtkPlatform::setStandardError(Task& task, Output output) {
    asTask(task).err = output;
}

void GtkPlatform::setTerminationHandler(Task& task,
                                        std::function<void(std::shared_ptr<Task>)> handler) {
    asTask(task).handler = std::move(handler);
}

std::optional<std::string> GtkPlatform::launch(Task& task) {
    GTask& t = asTask(task);
    std::vector<gchar*> argv{const_cast<gchar*>(t.executable.c_str())};
    for (auto& a : t.arguments) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    int flags = G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN;
    if (t.out == Output::NullDevice) flags |= G_SPAWN_STDOUT_TO_DEV_NULL;
    if (t.err == Output::NullDevice) flags |= G_SPAWN_STDERR_TO_DEV_NULL;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(flags), nullptr,
                       nullptr, &t.pid, &error)) {
        std::string description = error->message;
        g_error_free(error);
        return description;
    }
    t.launched = true;
    // The end of the child is seen on the main loop, without blocking it.
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, t.pid,
        [](GPid pid, gint wait, gpointer data) {
            auto task = *static_cast<std::shared_ptr<GTask>*>(data);
            task->ended = true;
            task->status = WIFEXITED(wait)     ? WEXITSTATUS(wait)
                           : WIFSIGNALED(wait) ? WTERMSIG(wait)
                                               : 1;
            g_spawn_close_pid(pid);
            if (task->handler) task->handler(task);
        },
        new std::shared_ptr<GTask>(t.self.lock()),
        [](gpointer data) { delete static_cast<std::shared_ptr<GTask>*>(data); });
    return std::nullopt;
}

bool GtkPlatform::isRunning(Task& task) {
    GTask& t = asTask(task);
    return t.launched && !t.ended;
}

int GtkPlatform::terminationStatus(Task& task) {
    return asTask(task).status;
}

// The child stays unreaped until its watch runs, so its pid cannot have been reused here.
void GtkPlatform::terminate(Task& task) {
    GTask& t = asTask(task);
    if (t.launched && !t.ended) ::kill(t.pid, SIGTERM);
}

void GtkPlatform::dispatchMain(std::function<void()> work) {
    runLater(std::move(work));
}

void GtkPlatform::watchSignal(int signal, std::function<void()> handler) {
    // The source keeps the handler for the rest of the run.
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        },
        new std::function<void()>(std::move(handler)));
}

namespace {

// One GET over a plain non-blocking socket, driven by one file-descriptor source at a time on the
// main loop: the shell's only request is its state poll to the backend on the loopback, five
// times a second for the whole run, and a general HTTP client's machinery (a task and several
// main-loop dispatches per step) cost more than the request itself. Speaks HTTP/1.1 with
// "Connection: close" and reads the answer to its end; its body is returned whatever the status,
// as NSURLSession's data task does.
class LoopbackGet {
  public:
    using Completion = std::function<void(std::optional<std::string>)>;

    static void start(const std::string& url, Completion completion) {
        auto* get = new LoopbackGet(std::move(completion));
        if (!get->connectTo(url)) get->finish(std::nullopt);
    }

  private:
    static constexpr guint kTimeoutSeconds = 60;  // the system HTTP client's default
    static constexpr size_t kMaxAnswer = 16 << 20;

    int fd_ = -1;
    std::string request_;
    size_t sent_ = 0;
    std::string answer_;
    guint watch_ = 0;
    guint timeout_ = 0;
    Completion completion_;

    explicit LoopbackGet(Completion completion) : completion_(std::move(completion)) {}

    ~LoopbackGet() {
        if (watch_) g_source_remove(watch_);
        if (timeout_) g_source_remove(timeout_);
        if (fd_ >= 0) ::close(fd_);
    }

    void finish(std::optional<std::string> body) {
        Completion done = std::move(completion_);
        delete this;
        done(std::move(body));
    }

    // Only http: URLs whose host is an IPv4 address literal; anything else fails as a transport
    // failure would.
    bool connectTo(const std::string& url) {
        GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
        if (!uri) return false;
        const char* scheme = g_uri_get_scheme(uri);
        const char* host = g_uri_get_host(uri);
        const int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 80;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool usable = scheme && std::strcmp(scheme, "http") == 0 && host &&
                            ::inet_pton(AF_INET, host, &address.sin_addr) == 1;
        if (usable) {
            std::string target = *g_uri_get_path(uri) ? g_uri_get_path(uri) : "/";
            if (const char* query = g_uri_get_query(uri)) target += std::string("?") + query;
            request_ = "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                       "\r\nConnection: close\r\n\r\n";
        }
        g_uri_unref(uri);
        if (!usable) return false;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS)
            return false;
        watch_ = g_unix_fd_add(fd_, G_IO_OUT, &LoopbackGet::writable, this);
        timeout_ = g_timeout_add_seconds(kTimeoutSeconds, &LoopbackGet::timedOut, this);
        return true;
    }

    static gboolean writable(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<LoopbackGet*>(data);
        int error = 0;
        socklen_t length = sizeof error;
        if (self->sent_ == 0 &&
            (::getsockopt(self->fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0))
            return self->fail();
        while (self->sent_ < self->request_.size()) {
            const ssize_t n = ::send(self->fd_, self->request_.data() + self->sent_,
                                     self->request_.size() - self->sent_, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
            if (n < 0) return self->fail();
            self->sent_ += static_cast<size_t>(n);
        }
        self->watch_ = g_unix_fd_add(self->fd_, G_IO_IN, &LoopbackGet::readable, self);
        return G_SOURCE_REMOVE;
    }

    static gboolean readable(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<LoopbackGet*>(data);
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(self->fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
            if (n < 0) return self->fail();
            if (n == 0) break;
            self->answer_.append(buffer, static_cast<size_t>(n));
            if (self->answer_.size() > kMaxAnswer) return self->fail();
        }
        self->watch_ = 0;  // removed by the return below
        self->finish(httpAnswerBody(self->answer_));
        return G_SOURCE_REMOVE;
    }

    static gboolean timedOut(gpointer data) {
        auto* self = static_cast<LoopbackGet*>(data);
        self->timeout_ = 0;
        self->finish(std::nullopt);
        return G_SOURCE_REMOVE;
    }

    // Called from the dispatch of watch_, which the return value removes.
    gboolean fail() {
        watch_ = 0;
        finish(std::nullopt);
        return G_SOURCE_REMOVE;
    }
};

}  // namespace

void GtkPlatform::dataTask(const std::string& url,
                           std::function<void(std::optional<std::string>)> completion) {
    LoopbackGet::start(url, std::move(completion));
}

long GtkPlatform::runModal(const Alert& alert) {
    GtkWidget* parent = state_->mainWindow && gtk_widget_get_visible(state_->mainWindow)
                            ? state_->mainWindow
                            : nullptr;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                               GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informativeText.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), alert.messageText.c_str());
    if (alert.buttons.empty()) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", kFirstButtonReturn);
    } else {
        long response = kFirstButtonReturn;
        for (const auto& title : alert.buttons)
            gtk_dialog_add_button(GTK_DIALOG(dialog), title.c_str(), static_cast<int>(response++));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButtonReturn);
    ++state_->modalDepth;
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (--state_->modalDepth == 0) runOverdueTicks();
    return response;
}

void GtkPlatform::openURL(const std::string& url) {
    g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
}

}  // namespace brisolt::shell
