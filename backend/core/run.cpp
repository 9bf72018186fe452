#include "backend/core/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "backend/core/errors.h"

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
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string decode(const std::string& bytes, const std::string& command) {
    if (!valid_utf8(bytes)) throw CheckError("Output of " + command + " is not valid UTF-8");
    return normalize_newlines(bytes);
}

}  // namespace

bool valid_utf8(const std::string& bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        unsigned cp, min;
        if (c >= 0xC2 && c <= 0xDF)
            extra = 1, cp = c & 0x1F, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            extra = 2, cp = c & 0x0F, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            extra = 3, cp = c & 0x07, min = 0x10000;
        else
            return false;
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string normalize_newlines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    if (args.empty()) throw std::runtime_error("No program to run");
    const std::string command = command_text(args);

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("Cannot create a pipe: " + std::string(std::strerror(errno)));
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("Cannot create a pipe: " + std::string(std::strerror(errno)));
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);

    // The server ignores SIGPIPE; an ignored signal survives exec, so children get the default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("Cannot start " + args[0] + ": " + std::strerror(rc));
    out_w.reset();
    err_w.reset();

    std::string out, err;
    const auto deadline = Clock::now() + timeout;
    bool timed_out = false;
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        if (ready < 0 && errno != EINTR) break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got > 0)
                (k == 0 ? out : err).append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                (k == 0 ? out_r : err_r).reset();
        }
    }

    int status = 0;
    if (!timed_out) {
        // Both outputs are closed; the program may still be running (it closed them itself, or
        // handed them to a daemon that keeps them open); wait for it within what is left.
        while (true) {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 && errno != EINTR) break;
            if (Clock::now() >= deadline) {
                timed_out = true;
                break;
            }
            ::usleep(2000);
        }
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error("Command timed out after " + seconds_text(timeout) +
                                 " s: " + command);
    }

    std::string out_text = decode(out, command);
    std::string err_text = decode(err, command);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        throw DeviceCommandError(!err_text.empty()   ? err_text
                                 : !out_text.empty() ? out_text
                                                     : "Command failed");
    }
    return out_text;
}

}  // namespace brisolt
