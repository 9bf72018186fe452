// The system layer. Two variants of descriptor creation: the atomic Linux calls, and the POSIX
// two-step calls that macOS offers (also built on Linux with BRISOLT_PORTABLE_POSIX, so that the
// tests here run the code macOS runs).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "backend/core/os.h"
#include "backend/core/texts.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#endif

extern char** environ;

#if defined(__linux__) && !defined(BRISOLT_PORTABLE_POSIX)
#define BRISOLT_ATOMIC_CLOEXEC 1
#endif

namespace brisolt::os {

namespace {

#ifndef BRISOLT_ATOMIC_CLOEXEC
// Where posix_spawn passes on only the descriptors it is told to (Apple's
// POSIX_SPAWN_CLOEXEC_DEFAULT), no spawn can take a descriptor between its two creation steps,
// so creating one holds nothing back: the service's loop never waits for a job's spawn to accept
// a connection. Elsewhere a spawn waits for every two-step creation under way.
std::shared_lock<std::shared_mutex> creating() {
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    return {};
#else
    return std::shared_lock<std::shared_mutex>(descriptor_creation());
#endif
}

bool set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int close_keeping_errno(int fd) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}
#endif

}  // namespace

std::shared_mutex& descriptor_creation() {
    static std::shared_mutex creation;
    return creation;
}

void make_pipe(int fds[2]) {
#ifdef BRISOLT_ATOMIC_CLOEXEC
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(core_texts::kNoPipe + std::string(std::strerror(errno)));
#else
    const auto hold = creating();
    if (::pipe(fds) != 0)
        throw std::runtime_error(core_texts::kNoPipe + std::string(std::strerror(errno)));
    if (!set_cloexec(fds[0]) || !set_cloexec(fds[1])) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(core_texts::kNoPipe + std::string(std::strerror(err)));
    }
#endif
}

int make_socket() {
#ifdef BRISOLT_ATOMIC_CLOEXEC
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    const auto hold = creating();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && !set_cloexec(fd)) return close_keeping_errno(fd);
    return fd;
#endif
}

int accept_connection(int listen_fd) {
#ifdef BRISOLT_ATOMIC_CLOEXEC
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    const auto hold = creating();
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return -1;
    if (!set_cloexec(fd) || !set_nonblocking(fd)) return close_keeping_errno(fd);
#ifdef SO_NOSIGPIPE
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0)
        return close_keeping_errno(fd);
#endif
    return fd;
#endif
}

ssize_t send_no_signal(int fd, const void* bytes, size_t size) {
#ifdef MSG_NOSIGNAL
    return ::send(fd, bytes, size, MSG_NOSIGNAL);
#else
    return ::send(fd, bytes, size, 0);  // SO_NOSIGPIPE is set on the socket
#endif
}

int open_peer_check() {
#ifdef __linux__
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
#else
    return 0;
#endif
}

PeerOwner peer_owner(int check, int connection_fd) {
#ifdef __linux__
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(connection_fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(connection_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET)
        return PeerOwner::Other;
    // The peer's socket is the one whose source is the connection's remote end and whose
    // destination is its local end: exactly one, looked up rather than listed.
    static uint32_t sequence = 0;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.header.nlmsg_seq = ++sequence;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = peer.sin_port;
    ask.request.id.idiag_dport = local.sin_port;
    ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(check, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask))
        return PeerOwner::Other;
    // One message answers each question; one left over from an earlier question that was
    // given up is skipped by its sequence number.
    alignas(nlmsghdr) char answer[8192];
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t n = ::recv(check, answer, sizeof answer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return PeerOwner::Other;
        auto* message = reinterpret_cast<nlmsghdr*>(answer);
        if (!NLMSG_OK(message, static_cast<unsigned>(n))) return PeerOwner::Other;
        if (message->nlmsg_seq != ask.header.nlmsg_seq) continue;
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return PeerOwner::Other;  // the kernel's error: no such socket
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // A socket that no process holds any more (closed by its owner, or in TIME_WAIT) is
        // reported with inode 0 and, for TIME_WAIT, user 0: nobody could read its answer.
        return found->idiag_inode != 0 && found->idiag_state != TCP_TIME_WAIT &&
                       found->idiag_uid == ::geteuid()
                   ? PeerOwner::Self
                   : PeerOwner::Other;
    }
    return PeerOwner::Other;
#else
    (void)check;
    (void)connection_fd;
    return PeerOwner::Unchecked;
#endif
}

short spawn_flags() {
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    return POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    return 0;
#endif
}

void init_spawn_attributes(posix_spawnattr_t* attr) {
    posix_spawnattr_init(attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr, &defaults);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setpgroup(attr, 0);
    posix_spawnattr_setflags(attr,
                             static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETPGROUP | spawn_flags()));
}

std::filesystem::path executable_path() {
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0)
        throw std::runtime_error(core_texts::kNoExecutable);
    return std::filesystem::canonical(buf.c_str());
#else
    return std::filesystem::canonical("/proc/self/exe");
#endif
}

std::string url_opener() {
#ifdef __APPLE__
    return "/usr/bin/open";
#else
    return "xdg-open";
#endif
}

std::vector<std::string> default_port_patterns() {
#ifdef __APPLE__
    return {"/dev/cu.usbmodem*", "/dev/cu.usbserial*"};
#else
    return {"/dev/ttyACM*", "/dev/ttyUSB*"};
#endif
}

TiedChild start_tied_child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    make_pipe(out);
    TiedChild child;
#ifdef __linux__
    const pid_t parent = ::getpid();
    {
        // No two-step descriptor creation may be half done while the process is copied.
        std::unique_lock<std::shared_mutex> no_creation_under_way(descriptor_creation());
        child.pid = ::fork();
        if (child.pid == 0) {
            // System calls only until exec: the backend has other threads.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the backend ended before the line above
            ::setpgid(0, 0);
            ::signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // Close-on-exec like every other descriptor: only the three copies survive.
            const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            const int null_err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null_in < 0 || null_err < 0 || ::dup2(null_in, STDIN_FILENO) < 0 ||
                ::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(null_err, STDERR_FILENO) < 0)
                ::_exit(127);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
    }
    const int err = errno;
    ::close(out[1]);
    if (child.pid < 0) {
        ::close(out[0]);
        throw std::runtime_error(core_texts::kCannotStart + args[0] + ": " + std::strerror(err));
    }
#else
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    init_spawn_attributes(&attr);
    int rc;
    {
        std::unique_lock<std::shared_mutex> no_creation_under_way(descriptor_creation());
        rc = ::posix_spawn(&child.pid, argv[0], &actions, &attr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error(core_texts::kCannotStart + args[0] + ": " + std::strerror(rc));
    }
#endif
    child.out = out[0];
    return child;
}

void end_tied_child(TiedChild& child) {
    if (child.pid > 0) {
        ::kill(-child.pid, SIGKILL);
        ::kill(child.pid, SIGKILL);  // in case it left its group
        int status;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (child.out >= 0) ::close(child.out);
    child = TiedChild{};
}

namespace {
// The folder part of a pattern whose wildcards stand in its last part only.
std::string pattern_folder(const std::string& pattern) {
    const size_t slash = pattern.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : pattern.substr(0, slash);
}
}  // namespace

#if defined(__linux__) && !defined(BRISOLT_PORTABLE_POSIX)
PortEvents::PortEvents(const std::vector<std::string>& patterns) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) {
        working_ = false;
        return;
    }
    std::set<std::string> folders;
    for (const auto& p : patterns) folders.insert(pattern_folder(p));
    for (const auto& folder : folders)
        if (::inotify_add_watch(fd_, folder.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
            working_ = false;
}

PortEvents::~PortEvents() {
    if (fd_ >= 0) ::close(fd_);
}

bool PortEvents::drain() {
    alignas(inotify_event) char buf[4096];
    bool folder_gone = false;
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) folder_gone = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (folder_gone) working_ = false;
    return !folder_gone;
}

std::chrono::milliseconds PortEvents::relist_every() const {
    return std::chrono::milliseconds(0);
}
#else
PortEvents::PortEvents(const std::vector<std::string>& patterns) {
    for (const auto& p : patterns)
        if (!std::filesystem::is_directory(pattern_folder(p))) working_ = false;
}

PortEvents::~PortEvents() = default;

bool PortEvents::drain() {
    return true;
}

std::chrono::milliseconds PortEvents::relist_every() const {
    return std::chrono::seconds(1);
}
#endif

}  // namespace brisolt::os
