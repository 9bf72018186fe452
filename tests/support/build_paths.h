#pragma once
// Where this build's programs and the lab's files are. Their values are compiled into one file
// of the test support (build_paths.cpp) and nowhere else, so that every other test file compiles
// to the same bytes in any clone of the sources, and the compiler cache serves a build in a new
// clone (CI's) from what an earlier build on the same machine compiled. The names stay those the
// tests have always used.

namespace brisolt::test::build_paths {
extern const char* const build_dir;       // CMake's binary folder
extern const char* const source_dir;      // the repository
extern const char* const backend_exe;     // the application folder's BrisoltBackend
extern const char* const lab_adb;         // the lab's adb program (empty where there is none)
extern const char* const fd_lister;       // tests/support/fd_lister.cpp, built
extern const char* const relay_script;    // lab/relay/relay.py
extern const char* const relay_make_release;  // lab/relay/make-release.py
extern const char* const relay_pki;       // the lab relay's certificates, made at configure time
extern const char* const apk_keys;        // tests/fixtures
extern const char* const shell_exe;       // BrisoltInstaller (empty without the shell)
extern const char* const shell_standin;   // tests/shell/standin_backend.py
extern const char* const shell_page;      // backend/page/index.html
extern const char* const shell_screenshot_dir;
}  // namespace brisolt::test::build_paths

#define BRISOLT_BUILD_DIR (::brisolt::test::build_paths::build_dir)
#define BRISOLT_SOURCE_DIR (::brisolt::test::build_paths::source_dir)
#define BRISOLT_BACKEND_EXE (::brisolt::test::build_paths::backend_exe)
#define BRISOLT_LAB_ADB_PROGRAM (::brisolt::test::build_paths::lab_adb)
#define BRISOLT_FD_LISTER (::brisolt::test::build_paths::fd_lister)
#define BRISOLT_RELAY_SCRIPT (::brisolt::test::build_paths::relay_script)
#define BRISOLT_RELAY_MAKE_RELEASE (::brisolt::test::build_paths::relay_make_release)
#define BRISOLT_RELAY_PKI (::brisolt::test::build_paths::relay_pki)
#define BRISOLT_APK_KEYS (::brisolt::test::build_paths::apk_keys)
#define SHELL_EXE (::brisolt::test::build_paths::shell_exe)
#define SHELL_STANDIN (::brisolt::test::build_paths::shell_standin)
#define SHELL_PAGE (::brisolt::test::build_paths::shell_page)
#define SHELL_SCREENSHOT_DIR (::brisolt::test::build_paths::shell_screenshot_dir)
