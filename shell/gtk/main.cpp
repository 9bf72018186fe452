// BrisoltInstaller on Linux: the shell's controller on the GTK binding.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "shell/core/NativeApp.h"
#include "shell/core/Texts.h"
#include "shell/gtk/GtkPlatform.h"

namespace {

// The window's icon (_NET_WM_ICON, which window lists and task switchers show) at every size the
// application folder holds, so that no desktop has to scale one picture. The folder's own copies,
// not the icon theme's: a build folder has no theme entry, and an installed one keeps both alike.
void set_window_icons() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return;
    const auto folder = exe.parent_path().parent_path() / "Resources" / "icons";
    GList* icons = nullptr;
    for (int size : {16, 32, 48, 64, 128, 256}) {
        const auto file = folder / ("brisolt-" + std::to_string(size) + ".png");
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) {
            icons = g_list_append(icons, icon);
        }
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before GTK opens a display, so that they work in a terminal without one.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(brisolt::shell::texts::kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("brisolt %s\n", BRISOLT_VERSION);
        return 0;
    }
    gtk_init(&argc, &argv);
    g_set_application_name("Brisolt");
    set_window_icons();
    brisolt::shell::GtkPlatform app;
    return brisolt::shell::programMain(app);
}
