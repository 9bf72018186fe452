#pragma once
// Everything in the backend that differs between the systems it runs on, in one place. The rest
// of the backend calls these and never a system-specific function.
//
// Descriptors: every descriptor the backend opens is close-on-exec from its creation, because
// adb's server outlives the command that started it and would keep whatever it inherited (a
// listening socket, a client's connection, a file). Linux creates them so atomically
// (SOCK_CLOEXEC, accept4, pipe2, O_CLOEXEC). Where only the two-step form exists (pipe + fcntl,
// accept + fcntl: macOS, and Linux built with BRISOLT_PORTABLE_POSIX), Apple's posix_spawn closes
// every descriptor but those the runner names, standard input included (the null device), so
// nothing needs holding back (POSIX_SPAWN_CLOEXEC_DEFAULT); without that flag (Linux built with
// BRISOLT_PORTABLE_POSIX), a spawn waits for every two-step creation under way.
//
// SIGPIPE: the service ignores it (and children get the default back); sockets are also written
// without it: MSG_NOSIGNAL, which Linux and Apple's SDK both define, and on Apple SO_NOSIGPIPE on
// every accepted connection besides.
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brisolt::os {

// A pipe whose two ends are close-on-exec. Throws std::runtime_error.
void make_pipe(int fds[2]);
// A TCP socket, close-on-exec. Returns -1 with errno set on failure.
int make_socket();
// Accepts a connection as a close-on-exec, non-blocking socket that never raises SIGPIPE.
// Returns -1 with errno set on failure.
int accept_connection(int listen_fd);
// send() that never raises SIGPIPE.
ssize_t send_no_signal(int fd, const void* bytes, size_t size);

// Whose is the other end of an accepted loopback connection.
enum class PeerOwner {
    Self,       // a socket this process's user holds
    Other,      // another user's, or a socket no process holds any more (its answer has no reader)
    Unchecked,  // the system offers no way to tell (macOS)
};
// What peer_owner asks through, opened once so that no descriptor is needed when connections
// come: on Linux a close-on-exec socket of the kernel's socket diagnostics (NETLINK_SOCK_DIAG);
// -1 with errno set when it cannot be opened. Where nothing is asked (Apple), 0 opens nothing.
int open_peer_check();
// Linux asks the socket diagnostics for the peer's socket by the connection's exact addresses
// and ports, and reads the user that owns it; when the kernel cannot say, the answer is Other.
// Apple documents no such call for TCP (LOCAL_PEERCRED serves local sockets only): Unchecked.
PeerOwner peer_owner(int check, int connection_fd);

// Holds every spawn back while a two-step descriptor creation is under way (see above).
std::shared_mutex& descriptor_creation();
// Spawn attributes of this system: the flags to add to every posix_spawn.
short spawn_flags();
// Initialises the attributes of every child: SIGPIPE at its default (the server ignores it, and
// an ignored signal survives exec), no signal blocked, a process group of its own, and
// spawn_flags(). The caller destroys them.
void init_spawn_attributes(posix_spawnattr_t* attr);

// The running executable, with symbolic links resolved.
std::filesystem::path executable_path();
// The program that opens a URL in the default browser.
std::string url_opener();
// Name patterns of the serial ports that may hold a bridge board.
std::vector<std::string> default_port_patterns();

// A long-lived child that must not outlive the backend, even one that is killed: started in a
// process group of its own, standard input and error on the null device, standard output on a
// close-on-exec pipe whose read end `out` the caller owns. On Linux the kernel kills it when the
// thread that started it ends (PR_SET_PDEATHSIG), so the caller starts it from a thread that
// lives as long as it should. Elsewhere no such call exists: it ends at its next write once the
// pipe has no reader (SIGPIPE, which it gets back at its default), that is at the first change
// it would report. Throws std::runtime_error when it cannot be started; a program that is not
// there ends at once with status 127 (its output closes).
struct TiedChild {
    pid_t pid = -1;
    int out = -1;
};
TiedChild start_tied_child(const std::vector<std::string>& args);
// Kills the child's process group and waits for the child; closes `out`.
void end_tied_child(TiedChild& child);

// Changes in the folders of the serial-port patterns. On Linux an inotify descriptor on each
// pattern's folder: it becomes readable when an entry is made, removed or renamed there, and the
// caller lists the patterns again. Elsewhere (macOS, and the portable build) no descriptor:
// the caller lists them again every `relist_every`, a listing being a few directory reads.
class PortEvents {
  public:
    explicit PortEvents(const std::vector<std::string>& patterns);
    ~PortEvents();
    PortEvents(const PortEvents&) = delete;
    PortEvents& operator=(const PortEvents&) = delete;
    // False when a folder cannot be watched: the ports cannot be followed.
    bool working() const { return working_; }
    // To poll for reading; -1 when there is none.
    int fd() const { return fd_; }
    // Reads what is pending; false when a watched folder itself went away.
    bool drain();
    // Zero when events come through fd().
    std::chrono::milliseconds relist_every() const;

  private:
    int fd_ = -1;
    bool working_ = true;
};

}  // namespace brisolt::os
