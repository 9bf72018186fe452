#pragma once
// File-system helpers shared by the actions: file-name matching with wildcards (the serial ports
// that may hold a bridge board) and private temporary folders.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt {

// True when `name` matches `pattern`, where only '*' is special and matches any run of
// characters other than a slash.
bool star_match(std::string_view pattern, std::string_view name);

// Every existing path that matches one of the patterns, without duplicates, sorted by the code
// points of its characters. Paths keep the pattern's own form, so that they compare exactly
// with a port named the same way.
std::vector<std::string> matching_paths(const std::vector<std::string>& patterns);

// A fresh private folder in the system's temporary folder whose name begins with `prefix`,
// removed with its content when the step that made it ends, whichever way it ends.
class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix);
    // The same in the folder `base` instead of the system's temporary folder.
    TempFolder(const std::string& prefix, const std::filesystem::path& base);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Removal on the success path, whose failure the caller hears of.
    void remove();

  private:
    std::filesystem::path path_;
};

}  // namespace brisolt
