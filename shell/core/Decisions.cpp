#include "shell/core/Decisions.h"

#include <iterator>
#include <nlohmann/json.hpp>

#include "shell/core/Platform.h"

namespace brisolt::shell {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The characters a URL may hold as they stand: unreserved, reserved and the escape sign.
bool urlCharacter(char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    static const std::string allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return allowed.find(c) != std::string::npos;
}

bool validText(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (!urlCharacter(text[i])) return false;
        if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
            return false;
    }
    return true;
}

bool parseAuthority(const std::string& authority, Url& url) {
    std::string hostport = authority;
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        url.user = authority.substr(0, at);
        hostport = authority.substr(at + 1);
    }
    std::string host;
    std::string rest;
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string::npos) return false;
        host = hostport.substr(1, close - 1);
        rest = hostport.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
    } else {
        auto colon = hostport.find(':');
        host = hostport.substr(0, colon);
        if (colon != std::string::npos) rest = hostport.substr(colon);
    }
    if (host.find_first_of("[]") != std::string::npos) return false;
    if (!host.empty()) url.host = host;
    if (rest.size() > 1) {
        std::string digits = rest.substr(1);
        if (digits.size() > 5) return false;
        for (char c : digits)
            if (!isDigit(c)) return false;
        int port = std::stoi(digits);
        if (port > 65535) return false;
        url.port = port;
    }
    return true;
}

// The origin a blob: URL belongs to is that of the URL it wraps: "blob:http://127.0.0.1:8080/…"
// was made by a page of http://127.0.0.1:8080.
std::optional<Url> blobOrigin(const Url& url) {
    if (url.scheme != "blob") return std::nullopt;
    return Url::parse(url.path);
}

// A file name is kept well below the usual 255-byte limit, leaving room for " (n)".
constexpr size_t kMaxNameBytes = 200;
// An extension longer than this is taken as part of the name when the name is cut.
constexpr size_t kMaxKeptExtension = 16;

// Characters a file name does not keep: C0 and C1 controls, DEL, and the invisible marks that
// change the direction of text, with which "txt.exe" can be made to read "exe.txt".
bool droppedFromName(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// The UTF-8 text without the dropped characters; nothing when it is not UTF-8.
std::optional<std::string> keptCharacters(const std::string& text) {
    std::string kept;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
        if (length == 0 || i + length > text.size()) return std::nullopt;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past Unicode's end are not UTF-8.
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kSmallest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return std::nullopt;
        if (!droppedFromName(c)) kept.append(text, i, length);
        i += length;
    }
    return kept;
}

// `text` cut to at most `bytes` bytes, on a character boundary.
std::string cutUtf8(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

}  // namespace

std::optional<Url> Url::parse(const std::string& text) {
    if (!validText(text)) return std::nullopt;
    Url url;
    url.text = text;
    std::string rest = text;

    if (auto hash = rest.find('#'); hash != std::string::npos) {
        url.fragment = rest.substr(hash + 1);
        rest.resize(hash);
    }
    if (auto mark = rest.find('?'); mark != std::string::npos) {
        url.query = rest.substr(mark + 1);
        rest.resize(mark);
    }
    if (auto colon = rest.find(':');
        colon != std::string::npos && colon > 0 && isAlpha(rest[0]) && rest.find('/') > colon) {
        bool scheme = true;
        for (size_t i = 1; i < colon; ++i) {
            char c = rest[i];
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') scheme = false;
        }
        if (scheme) {
            url.scheme = rest.substr(0, colon);
            rest = rest.substr(colon + 1);
        }
    }
    if (rest.rfind("//", 0) == 0) {
        auto slash = rest.find('/', 2);
        std::string authority = rest.substr(2, slash == std::string::npos ? slash : slash - 2);
        if (!parseAuthority(authority, url)) return std::nullopt;
        rest = slash == std::string::npos ? "" : rest.substr(slash);
    }
    url.path = rest;
    return url;
}

Url Url::appendingPathComponent(const std::string& component) const {
    std::string path = this->path;
    if (path.empty() || path.back() != '/') path += '/';
    path += component;

    std::string text;
    if (scheme) text += *scheme + ":";
    if (host || user || port) {
        text += "//";
        if (user) text += *user + "@";
        if (host) text += host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
        if (port) text += ":" + std::to_string(*port);
    }
    text += path;
    if (query) text += "?" + *query;
    if (fragment) text += "#" + *fragment;
    Url result = *this;
    result.text = text;
    result.path = path;
    return result;
}

Sites builtSites() {
    return Sites{BRISOLT_SHELL_HOST, BRISOLT_SHELL_SITE_DOMAIN};
}

std::optional<Url> acceptEndpoint(const std::string& bytes) {
    auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    for (const auto& [key, value] : json.items())
        if (!value.is_string()) return std::nullopt;
    auto member = json.find("url");
    if (member == json.end()) return std::nullopt;
    auto url = Url::parse(member->get<std::string>());
    if (!url || url->host != "127.0.0.1" || url->scheme != "http" || !url->port)
        return std::nullopt;
    return url;
}

namespace {

// Reads the whole answer, as it must to know that it is JSON, but builds nothing of it and keeps
// only the top level's "busy": the shell asks five times a second and needs nothing else.
class BusyReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool object = false;  // the top level is an object
    bool busy = false;    // its last "busy" member is true

    bool null() override { return value(false); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t) override { return value(false); }
    bool number_unsigned(number_unsigned_t) override { return value(false); }
    bool number_float(number_float_t, const string_t&) override { return value(false); }
    bool string(string_t&) override { return value(false); }
    bool binary(binary_t&) override { return value(false); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) object = true;
        return open();
    }
    bool key(string_t& name) override {
        atBusy_ = depth_ == 1 && name == "busy";
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    int depth_ = 0;
    bool atBusy_ = false;  // the next value at depth 1 is the "busy" member's

    bool value(bool v) {
        if (depth_ == 1 && atBusy_) busy = v;
        atBusy_ = false;
        return true;
    }
    bool open() {
        value(false);  // an object or array as "busy" is no boolean
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
};

}  // namespace

std::optional<bool> busyFromAnswer(const std::optional<std::string>& body) {
    if (!body) return std::nullopt;
    BusyReader reader;
    if (!nlohmann::json::sax_parse(*body, &reader) || !reader.object) return std::nullopt;
    return reader.busy;
}

std::optional<Url> requestAddress(const std::optional<std::string>& requestURL) {
    if (!requestURL || requestURL->empty()) return std::nullopt;
    return Url::parse(*requestURL);
}

Navigation navigationPolicy(const std::optional<Url>& address, bool inMainWebView,
                            std::optional<int> endpointPort, const Sites& sites) {
    if (!address) return Navigation::Cancel;
    const Url& url = *address;
    if (!inMainWebView && url.scheme == "https" && url.host == sites.host) return Navigation::Allow;
    if (url.scheme == "about") return Navigation::Allow;
    if (url.host == "127.0.0.1" && url.port == endpointPort && url.scheme == "http")
        return Navigation::Allow;
    if (popupOpensAccount(url, sites)) return Navigation::OpenAccount;
    // What the page offers for saving is a blob of its own. Any other page's blob, or one asked
    // for outside the main web view, is cancelled like every other address.
    if (auto origin = blobOrigin(url); origin && inMainWebView && endpointPort &&
                                       origin->scheme == "http" && origin->host == "127.0.0.1" &&
                                       origin->port == endpointPort)
        return Navigation::Download;
    return Navigation::Cancel;
}

bool opensAccountWindow(const Url& url, const Sites& sites) {
    return url.scheme == "https" && url.host == sites.host;
}

bool popupOpensAccount(const Url& url, const Sites& sites) {
    std::string host = url.host.value_or("");
    return url.scheme == "https" && (host == sites.host || host == sites.siteDomain);
}

bool confirmAnswer(long modalResponse) {
    return modalResponse == kFirstButtonReturn;
}

std::string safeFileName(const std::string& suggested) {
    // Only the last component: the name never leads into another folder.
    const auto separator = suggested.find_last_of("/\\");
    auto name = keptCharacters(separator == std::string::npos ? suggested
                                                              : suggested.substr(separator + 1));
    if (!name) return kFallbackName;
    // No hidden file, no "." or "..": leading dots go, with the spaces around the name (tabs
    // and the other controls are gone already).
    const auto start = name->find_first_not_of(". ");
    if (start == std::string::npos) return kFallbackName;
    std::string text = name->substr(start);
    while (text.back() == ' ') text.pop_back();
    if (text.size() > kMaxNameBytes) {
        const auto dot = text.rfind('.');
        const bool keepExtension =
            dot != std::string::npos && text.size() - dot <= kMaxKeptExtension;
        const std::string extension = keepExtension ? text.substr(dot) : "";
        std::string stem =
            cutUtf8(keepExtension ? text.substr(0, dot) : text, kMaxNameBytes - extension.size());
        while (!stem.empty() && stem.back() == ' ') stem.pop_back();
        text = stem + extension;
    }
    return text;
}

std::string numberedName(const std::string& name, int n) {
    if (n <= 1) return name;
    const auto dot = name.rfind('.');
    const std::string number = " (" + std::to_string(n) + ")";
    if (dot == std::string::npos || dot == 0) return name + number;
    return name.substr(0, dot) + number + name.substr(dot);
}

double nextZoom(double current, ZoomStep step) {
    // A zoom read back from the web view may be off its level by a rounding: it counts as that
    // level, so that one step never lands on the level it came from.
    constexpr double kSameLevel = 0.001;
    switch (step) {
        case ZoomStep::In:
            for (double level : kZoomLevels)
                if (level > current + kSameLevel) return level;
            return current;
        case ZoomStep::Out:
            for (auto level = std::rbegin(kZoomLevels); level != std::rend(kZoomLevels); ++level)
                if (*level < current - kSameLevel) return *level;
            return current;
        case ZoomStep::Actual:
            break;
    }
    return 1.0;
}

}  // namespace brisolt::shell
