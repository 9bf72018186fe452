#include "backend/core/paths.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "backend/core/texts.h"

namespace brisolt {

namespace fs = std::filesystem;

bool star_match(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n] && name[n] != '/') {
            ++p;
            ++n;
        } else if (star != std::string_view::npos && name[resume] != '/') {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

// Expands one pattern component by component: a component with a star is matched against the
// entries of the folders reached so far, any other is taken as it stands.
void expand(const std::string& pattern, std::set<std::string>& found) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= pattern.size()) {
        size_t end = pattern.find('/', start);
        if (end == std::string::npos) end = pattern.size();
        if (end > start) parts.push_back(pattern.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> reached = {pattern.starts_with("/") ? "/" : ""};
    for (const auto& part : parts) {
        std::vector<std::string> next;
        for (const auto& base : reached) {
            auto join = [&](const std::string& name) {
                return base.empty() ? name : base.ends_with('/') ? base + name : base + "/" + name;
            };
            if (part.find('*') == std::string::npos) {
                next.push_back(join(part));
                continue;
            }
            std::error_code ec;
            fs::directory_iterator it(base.empty() ? "." : base, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::string name = it->path().filename().string();
                if (star_match(part, name)) next.push_back(join(name));
            }
        }
        reached = std::move(next);
    }
    for (const auto& path : reached) {
        std::error_code ec;
        if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec)
            found.insert(path);
    }
}

}  // namespace

std::vector<std::string> matching_paths(const std::vector<std::string>& patterns) {
    // std::string compares bytes, and UTF-8 byte order is code point order.
    std::set<std::string> found;
    for (const auto& p : patterns) expand(p, found);
    return {found.begin(), found.end()};
}

namespace {

fs::path system_temporary_folder() {
    // The folder is named in every failure: temp_directory_path() itself would only say
    // "temp_directory_path: No such file or directory" for a TMPDIR that does not exist.
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
}

}  // namespace

TempFolder::TempFolder(const std::string& prefix) : TempFolder(prefix, system_temporary_folder()) {}

TempFolder::TempFolder(const std::string& prefix, const fs::path& base) {
    std::string name = (base / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(name.data()))
        throw std::system_error(errno, std::generic_category(),
                                core_texts::kNoTemporaryFolder + base.string());
    path_ = name;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
}

void TempFolder::remove() {
    fs::remove_all(path_);
    path_.clear();
}

}  // namespace brisolt
