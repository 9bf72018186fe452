// BrisoltInstaller on Linux: the shell's controller on the GTK binding.
#include <gtk/gtk.h>

#include "shell/core/NativeApp.h"
#include "shell/gtk/GtkPlatform.h"

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    g_set_application_name("Brisolt");
    brisolt::shell::GtkPlatform app;
    return brisolt::shell::programMain(app);
}
