#include "backend/core/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/http.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace brisolt {

namespace {

// Writes the endpoint file through a private temporary file in the same folder, renamed into
// place: the file never exists with wider permissions than 0600, and a reader never sees it
// half written.
void write_endpoint_file(const std::filesystem::path& path, const std::string& content) {
    std::string tmp = path.string() + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Cannot write the endpoint file " + path.string() + ": " +
                                 std::strerror(errno));
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("Cannot write the endpoint file " + path.string() + ": " +
                                 std::strerror(err));
    }
}

// Opens the page in the default browser; the outcome is ignored.
void open_browser(const std::string& url) {
#ifdef __APPLE__
    const char* opener = "/usr/bin/open";
#else
    const char* opener = "xdg-open";
#endif
    char* argv[] = {const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    if (::posix_spawnp(&pid, opener, &actions, &attr, argv, environ) == 0)
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

int flash_tool(const std::filesystem::path& assets, int argc, char** argv) {
    const std::string tool = (assets / "flash-tool" / "esptool").string();
    std::vector<char*> args{const_cast<char*>(tool.c_str())};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    // Replace this process, so that a time-out kill of the command reaches the tool itself.
    ::execv(tool.c_str(), args.data());
    std::cerr << "Cannot run the flashing tool " << tool << ": " << std::strerror(errno) << "\n";
    return 127;
}

int service(Backend& backend, int argc, char** argv, const DispatchTable& table) {
    std::optional<std::filesystem::path> endpoint_file;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--endpoint-file") == 0) {
            if (i + 1 >= argc) {
                std::cerr << "--endpoint-file needs a path\n";
                return 1;
            }
            endpoint_file = argv[i + 1];
            break;
        }
    }
    // Writing to a client that went away must not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    static Server* server = nullptr;  // lives until the process ends; threads may outlive main
    server = new Server(backend, table);
    try {
        int port = server->listen();
        backend.endpoint = "127.0.0.1:" + std::to_string(port);
        const std::string url = "http://" + backend.endpoint;
        if (endpoint_file) {
            write_endpoint_file(*endpoint_file, to_json(Json{{"url", url}}));
        } else {
            std::cout << "Brisolt: the page is at " << url << "/" << std::endl;
            open_browser(url);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    backend.update({{"busy", true}});
    std::thread([&backend, &table] { job(backend, table, JobRequest{"scan", "", ""}); }).detach();
    server->serve();
    return 0;
}

}  // namespace

std::filesystem::path executable_path() {
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    _NSGetExecutablePath(buf.data(), &size);
    return std::filesystem::canonical(buf.c_str());
#else
    return std::filesystem::canonical("/proc/self/exe");
#endif
}

int backend_main(int argc, char** argv, const Modes& modes) {
    std::filesystem::path root;
    try {
        root = executable_path().parent_path();
    } catch (const std::exception& e) {
        std::cerr << "Cannot find the backend's folder: " << e.what() << "\n";
        return 1;
    }
    std::string first = argc > 1 ? argv[1] : "";
    if (first == "--flash-tool") return flash_tool(root / "assets", argc, argv);

    // The service's objects live until the process ends: request and worker threads are not
    // waited for and may still hold them.
    static Backend* backend = nullptr;
    try {
        backend = new Backend(root);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    if (first == "--check-release") {
        if (!modes.check_release) {
            std::cerr << "The release check is not available in this build\n";
            return 1;
        }
        return modes.check_release(*backend);
    }
    return service(*backend, argc, argv, modes.table);
}

}  // namespace brisolt
