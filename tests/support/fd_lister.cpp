// Stands in for adb in a test bundle: appends one line to the file named in BRISOLT_FD_LOG, the
// descriptor numbers this process was started with, space-separated and in order, then what its
// standard input is: "stdin=null-readonly" for the null device opened read-only,
// "stdin=null-writable" for the null device open for writing, "stdin=other" for anything else,
// "stdin=none" when descriptor 0 is not open. It prints nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string standard_input() {
    struct stat in {
    }, null{};
    if (::fstat(0, &in) != 0) return "none";
    if (::stat("/dev/null", &null) != 0 || in.st_dev != null.st_dev || in.st_ino != null.st_ino)
        return "other";
    return (::fcntl(0, F_GETFL) & O_ACCMODE) == O_RDONLY ? "null-readonly" : "null-writable";
}

}  // namespace

int main() {
    const char* log = std::getenv("BRISOLT_FD_LOG");
    if (!log) return 2;
    // Looked at before anything here opens a descriptor of its own.
    const std::string input = standard_input();
    // /dev/fd lists the process's own descriptors on Linux (a link to /proc/self/fd) and macOS.
    DIR* dir = ::opendir("/dev/fd");
    if (!dir) return 2;
    const int own = ::dirfd(dir);
    std::vector<int> fds;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string line;
    for (int fd : fds) line += std::to_string(fd) + ' ';
    line += "stdin=" + input;
    FILE* out = std::fopen(log, "a");
    if (!out) return 2;
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
    return 0;
}
