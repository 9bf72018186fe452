// The release manifest: which download addresses it may name, its rules, and reading it.
#include <algorithm>
#include <limits>
#include <regex>
#include <stdexcept>

#include "backend/core/errors.h"
#include "backend/core/settings.h"
#include "backend/release/release.h"
#include "backend/release/texts.h"

namespace brisolt {

namespace {

constexpr const char* kReleasesPath = "/zavevuri-demo/releases/";

bool lower_hex_64(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool whole_number_in(const Json& v, long long low, long long high) {
    if (!is_whole_number(v)) return false;
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        return u >= static_cast<unsigned long long>(low) &&
               u <= static_cast<unsigned long long>(high);
    }
    auto i = v.get<long long>();
    return i >= low && i <= high;
}

// A path segment "." or "..", also percent-encoded: it would move the request out of the
// releases folder once the client or the server resolves it.
bool has_dot_segment(const std::string& path) {
    static const std::regex dot(R"((^|/)(\.|%2[eE]){1,2}(/|$))");
    return std::regex_search(path, dot);
}

}  // namespace

std::string safe_url(const std::string& url) {
    // The generic URL split: scheme, authority, path, query, fragment.
    static const std::regex parts(R"(^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?$)");
    std::smatch m;
    const bool allowed = std::regex_match(url, m, parts) && m[2].matched &&
                         std::regex_match(m[2].str(), std::regex("https", std::regex::icase)) &&
                         m[3].matched && m[4].str() == settings::HOST &&
                         m[5].str().starts_with(kReleasesPath) && !has_dot_segment(m[5].str()) &&
                         m[7].str().empty() && m[9].str().empty();
    if (!allowed) throw CheckError(release_texts::kAddressNotAllowed);
    return url;
}

const Json& validate_manifest(const Json& m) {
    if (!m.is_object()) throw std::runtime_error(release_texts::kManifestNotObject);
    auto value = [&](const char* key) -> const Json& {
        static const Json missing;  // null: fails every rule below
        auto it = m.find(key);
        return it == m.end() ? missing : *it;
    };

    const Json& v = value("v");
    const Json& signer = value("certificate_sha256");
    // An empty SIGNER (a build without one) matches no manifest.
    if (!v.is_number() || v.is_boolean() || v != 1 || value("package") != settings::PACKAGE ||
        !lower_hex_64(signer) || signer != settings::SIGNER || value("artifact_format") != "zip")
        throw CheckError(release_texts::kUnsupported);

    // A version code is compared and stored as a signed 64-bit number everywhere after this.
    if (!whole_number_in(value("version_code"), 1, std::numeric_limits<long long>::max()))
        throw CheckError(release_texts::kInvalidVersion);

    for (const char* key : {"apk_sha256", "artifact_sha256"})
        if (!lower_hex_64(value(key))) throw CheckError(release_texts::kInvalidFingerprint);

    for (const char* key : {"apk_bytes", "artifact_bytes"})
        if (!whole_number_in(value(key), 1024, settings::LIMIT))
            throw CheckError(release_texts::kInvalidSize);

    const Json& url = value("artifact_url");
    if (!url.is_string()) throw std::runtime_error(release_texts::kManifestNoUrl);
    safe_url(url.get<std::string>());
    return m;
}

Json release(Backend& backend) {
    const std::string bytes = fetch(backend, settings::MANIFEST, detail::kManifestLimit);
    Json manifest;
    try {
        manifest = parse_json(bytes);
    } catch (const std::exception& e) {
        throw std::runtime_error(release_texts::kManifestNotJson + std::string(e.what()));
    }
    validate_manifest(manifest);
    return manifest;
}

}  // namespace brisolt
