#pragma once
// Build settings (CMake cache variables). A production build reads no environment variable and
// no file for them; only a build with the test seams reads the two overrides below.
#include <string>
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

}  // namespace brisolt::settings
