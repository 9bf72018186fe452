#include "backend/core/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "backend/core/errors.h"
#include "backend/core/json.h"
#include "backend/core/os.h"
#include "backend/core/settings.h"
#include "backend/core/text.h"
#include "backend/core/texts.h"

extern char** environ;

namespace brisolt {

namespace {

using Clock = std::chrono::steady_clock;

std::string command_text(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    std::ostringstream s;
    if (ms.count() % 1000 == 0)
        s << ms.count() / 1000;
    else
        s << static_cast<double>(ms.count()) / 1000.0;
    return s.str();
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd = std::exchange(other.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
    Pipe() {
        int fds[2];
        os::make_pipe(fds);
        read = Fd(fds[0]);
        write = Fd(fds[1]);
    }
};

struct Child {
    pid_t pid = -1;
    Fd out, err;  // read ends of the captured outputs
};

// Starts the program in a process group of its own, its outputs captured or discarded.
Child spawn(const std::vector<std::string>& args, const RunOptions& options) {
    std::optional<Pipe> out_pipe, err_pipe;
    if (options.out == RunOptions::Output::Capture) out_pipe.emplace();
    if (options.err == RunOptions::Output::Capture) err_pipe.emplace();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto route = [&](std::optional<Pipe>& pipe, int target) {
        if (pipe)
            posix_spawn_file_actions_adddup2(&actions, pipe->write.fd, target);
        else
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    };
    // Standard input is the null device, read-only, for every child: with
    // POSIX_SPAWN_CLOEXEC_DEFAULT a descriptor no action names does not survive, and the first
    // file the program opened would become its standard input; elsewhere the backend's own
    // input would be inherited, and `adb shell` forwards whatever it reads to the device.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    route(out_pipe, STDOUT_FILENO);
    route(err_pipe, STDERR_FILENO);

    posix_spawnattr_t attr;
    os::init_spawn_attributes(&attr);

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    Child child;
    int rc;
    {
        std::unique_lock<std::shared_mutex> no_creation_under_way(os::descriptor_creation());
        rc = options.search_path
                 ? ::posix_spawnp(&child.pid, argv[0], &actions, &attr, argv.data(), environ)
                 : ::posix_spawn(&child.pid, argv[0], &actions, &attr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error(core_texts::kCannotStart + args[0] + ": " + std::strerror(rc));
    if (out_pipe) child.out = std::move(out_pipe->read);
    if (err_pipe) child.err = std::move(err_pipe->read);
    return child;
}

struct Drained {
    std::string out, err;
    bool timed_out = false;
};

// Following the output is a courtesy to the operator: its failure must not leave the program
// unreaped.
void follow(const std::function<void(std::string_view)>& on_output, std::string_view piece) {
    try {
        on_output(piece);
    } catch (...) {
    }
}

// Reads both outputs until both are closed or the deadline passes.
Drained drain(Child& child, Clock::time_point deadline,
              const std::function<void(std::string_view)>& on_output) {
    Drained got;
    char buf[65536];
    while (child.out.fd >= 0 || child.err.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            got.timed_out = true;
            break;
        }
        pollfd fds[2] = {{child.out.fd, POLLIN, 0}, {child.err.fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        if (ready < 0 && errno != EINTR) break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                (k == 0 ? got.out : got.err).append(buf, static_cast<size_t>(n));
                if (k == 0 && on_output) follow(on_output, {buf, static_cast<size_t>(n)});
            } else if (n == 0 || errno != EINTR)
                (k == 0 ? child.out : child.err).reset();
        }
    }
    return got;
}

// Waits for the program until the deadline; returns its status, or nullopt at the deadline.
// The outputs may close before the program ends (it closed them itself, or handed them to a
// daemon that keeps them open).
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    while (true) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return status;
        if (Clock::now() >= deadline) return std::nullopt;
        ::usleep(2000);
    }
}

// Kills the program's whole process group, then waits for the program itself.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it left its group
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The output as text, without terminal control sequences (they would reach the page as raw
// escapes in a message or a diagnostic), line ends as LF. What a program prints on success is
// read by parsers and must be strict UTF-8; what it prints on failure only tells the operator
// why, so a stray byte becomes U+FFFD rather than hiding the reason.
std::string decode(const std::string& bytes, const std::string& command) {
    if (!valid_utf8(bytes))
        throw CheckError(core_texts::kOutputOf + command + core_texts::kNotUtf8);
    return normalize_newlines(strip_terminal_escapes(bytes));
}
std::string decode_failure(const std::string& bytes) {
    return normalize_newlines(strip_terminal_escapes(replace_invalid_utf8(bytes)));
}

// A test build's record of one command (settings::run_log): its command line, its process and
// limit, when the runner started it and when it killed it at its time-out (null: not killed),
// in nanoseconds of the runner's steady clock, the clock its deadline runs on. One line appended
// in one write, so that the lines of commands run side by side never mix.
void note_run(const std::vector<std::string>& args, pid_t pid, std::chrono::milliseconds limit,
              Clock::time_point started, std::optional<Clock::time_point> killed) {
    const std::string path = settings::run_log();
    if (path.empty()) return;
    auto ns = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    const Json entry = {{"argv", args},
                        {"pid", pid},
                        {"limit_ms", limit.count()},
                        {"started_ns", ns(started)},
                        {"killed_ns", killed ? Json(ns(*killed)) : Json(nullptr)}};
    const std::string line = to_json(entry) + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the test that reads the record finds the command missing
    // A write that fails leaves the command out of the record, which the reading test reports.
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

std::string run(const std::vector<std::string>& args, const RunOptions& options) {
    if (args.empty()) throw std::runtime_error(core_texts::kNoProgram);
    const std::string command = command_text(args);
    const auto started = Clock::now();
    const auto deadline = started + options.timeout;
    Child child = spawn(args, options);
    if (!options.wait) {
        note_run(args, child.pid, options.timeout, started, std::nullopt);
        std::thread([pid = child.pid] {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return {};
    }

    Drained got = drain(child, deadline, options.on_output);
    std::optional<int> status;
    if (!got.timed_out) status = reap(child.pid, deadline);
    if (!status) {
        const auto killed = Clock::now();
        kill_group(child.pid);
        note_run(args, child.pid, options.timeout, started, killed);
        throw std::runtime_error(core_texts::kTimedOut + seconds_text(options.timeout) +
                                 " s: " + command);
    }
    note_run(args, child.pid, options.timeout, started, std::nullopt);

    // The exit status decides first: a failure keeps its reason whatever bytes carry it.
    if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
        const std::string err_text = decode_failure(got.err);
        const std::string out_text = decode_failure(got.out);
        throw DeviceCommandError(!err_text.empty()   ? err_text
                                 : !out_text.empty() ? out_text
                                                     : core_texts::kCommandFailed);
    }
    return decode(got.out, command);
}

}  // namespace brisolt
