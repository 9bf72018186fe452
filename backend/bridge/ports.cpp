// Serial ports present now, found by name patterns in which only a star is special.
#include <algorithm>
#include <filesystem>
#include <string_view>

#include "backend/bridge/bridge.h"
#include "backend/core/settings.h"

namespace brisolt {

namespace {

namespace fs = std::filesystem;

// A star matches any run of characters (a name component never holds a slash).
bool name_matches(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

bool present(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Every existing path that matches `pattern`, in name order at each level. Paths are built as
// text in the pattern's own form, so that they compare exactly with a port named the same way.
std::vector<std::string> matching_paths(const std::string& pattern) {
    auto parts = components(pattern);
    std::vector<std::string> found{""};
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        std::vector<std::string> next;
        for (const auto& base : found) {
            std::string prefix = i == 0 ? "" : base + "/";
            if (part.find('*') == std::string_view::npos) {
                next.push_back(prefix + std::string(part));
                continue;
            }
            fs::path folder = i == 0         ? fs::path(".")
                              : base.empty() ? fs::path("/")
                                             : fs::path(base);
            std::vector<std::string> names;
            std::error_code ec;
            fs::directory_iterator it(folder, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::string name = it->path().filename().string();
                if (name_matches(part, name)) names.push_back(name);
            }
            std::sort(names.begin(), names.end());
            for (const auto& name : names) next.push_back(prefix + name);
        }
        found = std::move(next);
    }
    std::erase_if(found, [](const std::string& p) { return !present(p); });
    return found;
}

}  // namespace

std::vector<std::string> present_ports() {
    std::vector<std::string> ports;
    for (const auto& pattern : settings::port_patterns()) {
        if (pattern.empty()) continue;
        for (auto& path : matching_paths(pattern)) ports.push_back(std::move(path));
    }
    return ports;
}

}  // namespace brisolt
