#pragma once
// Every text the shell shows the operator, in one place.

namespace brisolt::shell::texts {

inline constexpr const char* kQuit = "Quitter Brisolt";
// The zoom menu, in the system's own French titles for the View menu and its zoom items.
inline constexpr const char* kViewMenu = "Présentation";
inline constexpr const char* kZoomIn = "Agrandir";
inline constexpr const char* kZoomOut = "Réduire";
inline constexpr const char* kActualSize = "Taille réelle";
// `brisolt --help` (and the shell's), in the terminal's language of the command line.
inline constexpr const char* kUsage =
    "Usage: brisolt                 open the utility's window\n"
    "       brisolt --backend [--endpoint-file PATH] [--check-release]\n"
    "                               the backend alone, for a machine without a display\n"
    "       brisolt --help | --version\n"
    "\n"
    "Prepares the field equipment over USB: installs the companion app on a remote\n"
    "controller, prepares its cloud profile and flashes the USB bridge board.\n"
    "See brisolt(1).\n";
inline constexpr const char* kWindowTitle = "Brisolt — Installateur USB";
inline constexpr const char* kAccountTitle = "Mon compte Brisolt";
inline constexpr const char* kPlaceholder =
    "<body style='background:#101216;color:#eee;font:20px system-ui;padding:40px'>Brisolt<br>"
    "<small>Ouverture de l’installateur…</small></body>";

// Alerts: the message text, then the informative texts.
inline constexpr const char* kAlertTitle = "Brisolt";
inline constexpr const char* kCannotOpen = "Impossible d’ouvrir l’utilitaire : ";
inline constexpr const char* kBackendStopped =
    "L’utilitaire s’est arrêté. Fermez puis rouvrez l’application.";
inline constexpr const char* kCannotStart =
    "Impossible de démarrer l’utilitaire. Rouvrez l’application.";
inline constexpr const char* kBusyTitle = "Opération en cours";
inline constexpr const char* kBusyText =
    "Attendez la fin de l’opération avant de fermer l’utilitaire.";
// A file the page offered, saved (followed by its path) or not (followed by the cause).
inline constexpr const char* kSaved = "Fichier enregistré dans ";
inline constexpr const char* kCannotSave = "Impossible d’enregistrer le fichier : ";
inline constexpr const char* kNoDownloadsFolder = "aucun dossier Téléchargements";
inline constexpr const char* kContinue = "Continuer";
inline constexpr const char* kCancel = "Annuler";

// The Edit menu the macOS binding adds for copy and paste in the page, in the system's own French
// titles.
inline constexpr const char* kEditMenu = "Édition";
inline constexpr const char* kUndo = "Annuler";
inline constexpr const char* kRedo = "Rétablir";
inline constexpr const char* kCut = "Couper";
inline constexpr const char* kCopy = "Copier";
inline constexpr const char* kPaste = "Coller";
inline constexpr const char* kSelectAll = "Tout sélectionner";

}  // namespace brisolt::shell::texts
