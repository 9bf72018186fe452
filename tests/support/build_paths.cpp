/*
 * Turns each PATH_ macro into a constant that the macros of the header read.
 */
#include "tests/support/build_paths.h"

// The values come from CMake as definitions of this one file (tests/CMakeLists.txt).
namespace brisolt::test::build_paths {
// The header must stay included: its extern declarations give these constants external linkage,
// which a const pointer at namespace scope would otherwise lack, and other files could not link to
// them.
const char* const build_dir = PATH_BUILD_DIR;
const char* const source_dir = PATH_SOURCE_DIR;
const char* const backend_exe = PATH_BACKEND_EXE;
const char* const lab_adb = PATH_LAB_ADB;
const char* const fd_lister = PATH_FD_LISTER;
const char* const relay_script = PATH_RELAY_SCRIPT;
const char* const relay_make_release = PATH_RELAY_MAKE_RELEASE;
const char* const relay_pki = PATH_RELAY_PKI;
const char* const apk_keys = PATH_APK_KEYS;
const char* const shell_exe = PATH_SHELL_EXE;
const char* const shell_standin = PATH_SHELL_STANDIN;
const char* const shell_page = PATH_SHELL_PAGE;
const char* const shell_screenshot_dir = PATH_SHELL_SCREENSHOT_DIR;
}  // namespace brisolt::test::build_paths
