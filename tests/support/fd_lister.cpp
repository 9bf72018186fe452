// Stands in for adb in a test bundle: appends the descriptor numbers this process was started
// with, space-separated on one line, to the file named in BRISOLT_FD_LOG, and prints nothing.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    const char* log = std::getenv("BRISOLT_FD_LOG");
    if (!log) return 2;
    std::string line;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 2;
    const int own = ::dirfd(dir);
    // Sorted by number: /proc lists them in order.
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == own) continue;
        if (!line.empty()) line += ' ';
        line += entry->d_name;
    }
    ::closedir(dir);
    FILE* out = std::fopen(log, "ae");
    if (!out) return 2;
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
    return 0;
}
