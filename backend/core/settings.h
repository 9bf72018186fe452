#pragma once
// Build settings (CMake cache variables). A production build reads no environment variable and
// no file for them; only a build with the test seams reads the overrides below.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/limits.h"

namespace brisolt::settings {

inline const std::string PACKAGE = "fr.velmor.skyvane.alerts";
inline constexpr long long LIMIT = 16777216;  // largest accepted archive or APK

extern const std::string HOST;         // the update relay
extern const std::string SITE_DOMAIN;  // the product's web site (shell)
extern const std::string SIGNER;       // SHA-256 of the signing certificate, lower-case hex
extern const std::string CA_FILE;      // the one trusted-certificate file
extern const std::string MANIFEST;     // https://HOST/zavevuri-demo/updates/companion.json
extern const bool TEST_SEAMS;

// libcurl CONNECT_TO entry ("HOST:443:127.0.0.1:PORT"); empty unless a test build sets
// BRISOLT_CONNECT_TO.
std::string connect_to();
// Serial port name patterns of this platform (BRISOLT_PORT_PATTERNS in a test build).
std::vector<std::string> port_patterns();
// The HTTP service's limits. A test build reads BRISOLT_REQUEST_DEADLINE_MS and
// BRISOLT_DRAIN_MS, so that the time limits are tested in a fraction of their product values.
ServerLimits server_limits();
// How long the outside tool call named `name` may run: `product`, the value its caller states
// ("bridge" 180 s, "bridge-reset" 60 s, "adb" 25 s, "adb-install" 180 s). A test build takes the
// value that BRISOLT_TOOL_TIMEOUTS gives the name ("bridge=3;bridge-reset=2", seconds as a
// decimal number such as 2 or 0.5), so that a time-out is reached in seconds; a malformed
// setting throws a runtime_error naming it.
std::chrono::milliseconds tool_timeout(std::string_view name, std::chrono::milliseconds product);
// Where the command runner notes each command it ran: when it started it and when it killed it at
// its time-out, on its own steady clock (run.h). Empty, nowhere: always in a production build; a
// test build reads BRISOLT_RUN_LOG, so that a test judges a time-out from what the runner did
// rather than from a wall clock of its own.
std::string run_log();

}  // namespace brisolt::settings
