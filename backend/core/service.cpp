#include "backend/core/service.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/core/files.h"
#include "backend/core/http_api.h"
#include "backend/core/os.h"
#include "backend/core/run.h"
#include "backend/core/settings.h"
#include "backend/core/texts.h"

namespace brisolt {

namespace {

// Opens the page in the default browser; the outcome is ignored.
void open_browser(const std::string& url) {
    try {
        run({os::url_opener(), url}, {.out = RunOptions::Output::Discard,
                                      .err = RunOptions::Output::Discard,
                                      .wait = false,
                                      .search_path = true});
    } catch (const std::exception&) {
    }
}

int flash_tool(const std::filesystem::path& assets, int argc, char** argv) {
    const std::string tool = (assets / "flash-tool" / "esptool").string();
    std::vector<char*> args{const_cast<char*>(tool.c_str())};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    // The backend follows the write's percentage as the tool prints it: a Python tool on a pipe
    // would otherwise hold back what it prints without flushing until its buffer fills.
    ::setenv("PYTHONUNBUFFERED", "1", 1);
    // Replace this process, so that a time-out kill of the command reaches the tool itself.
    ::execv(tool.c_str(), args.data());
    std::cerr << core_texts::kNoFlashTool << tool << ": " << std::strerror(errno) << "\n";
    return 127;
}

int service(Backend& backend, pid_t parent, int argc, char** argv, const Modes& modes) {
    std::optional<std::filesystem::path> endpoint_file;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--endpoint-file") == 0) {
            if (i + 1 >= argc) {
                std::cerr << core_texts::kEndpointNeedsPath;
                return 1;
            }
            endpoint_file = argv[i + 1];
            break;
        }
    }
    // Started by a program that reads the endpoint file, which was gone before this process could
    // read its parent (the system handed it to init): nobody is left to read the address or to
    // say "quit", so the service ends as after "quit", before it serves or starts a job.
    if (endpoint_file && parent == 1) return 0;
    // Writing to a client that went away must not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    // The server lives until the process ends: the job thread is not waited for, and the
    // process ends when the loop does.
    static Server* server = nullptr;
    server = new Server(backend, modes.table, settings::server_limits());
    try {
        int port = server->listen();
        backend.endpoint = "127.0.0.1:" + std::to_string(port);
        const std::string url = "http://" + backend.endpoint;
        if (endpoint_file) {
            backend.session_folder = endpoint_file->parent_path();
            try {
                write_private_file(*endpoint_file, to_json(Json{{"url", url}}));
            } catch (const std::system_error& e) {
                throw std::runtime_error(core_texts::kCannotWriteEndpoint +
                                         endpoint_file->string() + ": " + e.code().message());
            }
        } else {
            std::cout << core_texts::kPageIsAt << url << "/" << std::endl;
            open_browser(url);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    // Started by a program that reads the endpoint file (the shell): when that program is gone,
    // nobody can reach the service or stop it, and the next run would start another. One started
    // by hand prints its address and runs until it is told to quit.
    if (endpoint_file) server->watch_parent(parent);
    if (modes.service_starting) modes.service_starting(backend);
    // Like the server, it lives until the process ends: a job thread may still use it when the
    // loop ends on a failure. It rests until the first scan has ended.
    static Watch* watch = nullptr;
    try {
        watch = new Watch(backend, modes.tracking, settings::port_patterns());
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    server->around_jobs([] { watch->pause(); }, [] { watch->resume(); });
    backend.update({{"busy", true}});
    server->start_job(JobRequest{"scan", "", ""});
    try {
        server->serve();
        // The loop ends after "quit", which is accepted only when no job runs: the last job
        // thread has ended and is only collected here.
        server->join_job();
        watch->stop();
        if (modes.service_ended) modes.service_ended(backend);
        // Its reader is gone: the address it names leads nowhere now.
        if (server->orphaned()) {
            std::error_code ignored;
            std::filesystem::remove(*endpoint_file, ignored);
        }
    } catch (const std::exception& e) {
        // Not a quit: the shell must not take this end for a normal one.
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int backend_main(int argc, char** argv, const Modes& modes) {
    // Read first: the parent may end while the service starts.
    const pid_t parent = ::getppid();
    std::filesystem::path root;
    try {
        root = os::executable_path().parent_path();
    } catch (const std::exception& e) {
        std::cerr << core_texts::kNoBackendFolder << e.what() << "\n";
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
            std::cerr << core_texts::kNoReleaseCheck;
            return 1;
        }
        return modes.check_release(*backend);
    }
    return service(*backend, parent, argc, argv, modes);
}

}  // namespace brisolt
