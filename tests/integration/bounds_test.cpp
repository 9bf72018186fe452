// What local clients can cost the service, through the real backend on real sockets: idle and
// trickling connections, a large body, no threads left to create, descriptors reaching children,
// and "quit" among other clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/core/os.h"
#include "tests/support/build_paths.h"
#include "tests/support/process.h"
#ifdef __linux__
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <libproc.h>
#include <limits.h>
#endif

namespace brisolt::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = os::send_no_signal(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

size_t thread_count(pid_t pid) {
#ifdef __APPLE__
    proc_taskinfo info{};
    if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info) != sizeof info) return 0;
    return static_cast<size_t>(info.pti_threadnum);
#else
    size_t n = 0;
    for ([[maybe_unused]] auto& e :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ++n;
    return n;
#endif
}

#ifdef __linux__
template <class Resource>
void set_limit(pid_t pid, Resource resource, rlim_t value) {
    rlimit limit{value, value};
    ASSERT_EQ(::prlimit(pid, resource, &limit, nullptr), 0) << std::strerror(errno);
}
#else
// Why the cases that lower a running process's limits cannot run here.
constexpr const char* kNoPrlimit =
    "only Linux lowers another process's resource limits (prlimit); macOS has no such call";
#endif

// The backend of a bundle without adb, once its first scan has ended.
struct Idle {
    Bundle bundle;
    std::unique_ptr<RunningBackend> backend;
    std::string token;
    explicit Idle(const std::map<std::string, std::string>& env = {},
                  const std::function<void(Bundle&)>& prepare = {}) {
        if (prepare) prepare(bundle);
        backend = std::make_unique<RunningBackend>(bundle.executable(), env);
        token = backend->token();
        EXPECT_TRUE(
            eventually([&] { return state().find("\"busy\": false") != std::string::npos; }));
    }
    int port() const { return backend->port(); }
    pid_t pid() { return backend->process().pid(); }
    std::string state() { return http_get(port(), "/state", backend->endpoint()).body; }
    HttpResponse post(const std::string& body) {
        return http_post(port(), backend->endpoint(), token, body);
    }
};

// Raises this test program's own descriptor limit, to hold many connections.
void allow_many_descriptors() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
#ifdef __APPLE__
    // macOS refuses a descriptor limit above OPEN_MAX, which an unlimited maximum exceeds.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, OPEN_MAX);
#endif
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(Bounds, IdleConnectionsNeitherStarveAPollNorTakeThreads) {
    allow_many_descriptors();
    for (rlim_t descriptors : {rlim_t{0}, rlim_t{256}}) {
#ifndef __linux__
        if (descriptors) GTEST_SKIP() << "without a limit: passed; with one: " << kNoPrlimit;
#endif
        Idle s;
#ifdef __linux__
        if (descriptors) set_limit(s.pid(), RLIMIT_NOFILE, descriptors);
#endif
        const size_t threads_before = thread_count(s.pid());
        std::vector<int> idle;
        for (int i = 0; i < 1000; ++i) {
            int fd = connect_loopback(s.port());
            ASSERT_GE(fd, 0);
            if (i % 2) send_all(fd, "GET /state HTTP/1.1\r\n");  // half a head, never finished
            idle.push_back(fd);
        }
        // The newest poll is read at once, room being made by the longest waiter.
        HttpResponse r = http_get(s.port(), "/state", s.backend->endpoint());
        EXPECT_EQ(r.status, 200) << "descriptor limit " << descriptors;
        EXPECT_LE(thread_count(s.pid()), threads_before) << "descriptor limit " << descriptors;
        for (int fd : idle) ::close(fd);
        EXPECT_EQ(http_get(s.port(), "/state", s.backend->endpoint()).status, 200);
    }
}

// Reads a whole answer, giving up after `within`; "" when the connection was closed unanswered.
std::string answer_within(int fd, std::chrono::seconds within) {
    timeval limit{static_cast<time_t>(within.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return read_to_end(fd);
}

// A request already sent whole is never closed unread. Five rounds of a flood each, four times
// over, and the clients beyond the bound, are tests of their own: most of their time is spent
// waiting for the kernel to retry connections the full backlog dropped, which the tests spend
// side by side.
struct WholeRequestCase {
    const char* name;
    int flood_rounds;       // a poll in the middle of a flood of idle connections, this many times
    bool beyond_the_bound;  // or more clients than the bound, each with its request sent whole
};
void PrintTo(const WholeRequestCase& c, std::ostream* out) {
    *out << c.name;
}

class AWholeRequestAlreadySent : public ::testing::TestWithParam<WholeRequestCase> {};

TEST_P(AWholeRequestAlreadySent, IsNeverClosedUnread) {
    const WholeRequestCase& c = GetParam();
    allow_many_descriptors();
    Idle s;
    const std::string poll = "GET /state HTTP/1.1\r\nHost: " + s.backend->endpoint() + "\r\n\r\n";
    auto burst = [&](int count) {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) fds.push_back(connect_loopback(s.port()));
        return fds;
    };
    // A poll sent whole in the middle of a flood of connections that send nothing: the flood
    // takes the room of the idle ones, never the poll's.
    if (c.flood_rounds > 0) {
        std::vector<int> held = burst(512);
        for (int round = 0; round < c.flood_rounds; ++round) {
            std::vector<int> before = burst(300);
            int fd = connect_loopback(s.port());
            ASSERT_GE(fd, 0);
            send_all(fd, poll);
            std::vector<int> after = burst(900);
            const std::string answer = answer_within(fd, 30s);
            EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u)
                << "round " << round << ": " << answer;
            ::close(fd);
            for (int b : before) ::close(b);
            for (int a : after) ::close(a);
        }
        for (int h : held) ::close(h);
    }

    // More clients than the bound, each with its whole request sent at once: every one is
    // answered.
    if (c.beyond_the_bound) {
        std::vector<int> clients;
        const std::string page = "GET / HTTP/1.1\r\nHost: " + s.backend->endpoint() + "\r\n\r\n";
        for (int i = 0; i < 600; ++i) {
            int fd = connect_loopback(s.port());
            ASSERT_GE(fd, 0);
            send_all(fd, page);
            clients.push_back(fd);
        }
        size_t answered = 0;
        for (int fd : clients) {
            if (answer_within(fd, 30s).rfind("HTTP/1.0 200 OK\r\n", 0) == 0) ++answered;
            ::close(fd);
        }
        EXPECT_EQ(answered, clients.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, AWholeRequestAlreadySent,
                         ::testing::Values(WholeRequestCase{"AmidAFloodRounds1To5", 5, false},
                                           WholeRequestCase{"AmidAFloodRounds6To10", 5, false},
                                           WholeRequestCase{"AmidAFloodRounds11To15", 5, false},
                                           WholeRequestCase{"AmidAFloodRounds16To20", 5, false},
                                           WholeRequestCase{"MoreClientsThanTheBound", 0, true}));

TEST(Bounds, ADescriptorLimitLoweredWhileServingShedsConnectionsNotTheService) {
#ifndef __linux__
    GTEST_SKIP() << kNoPrlimit;
#else
    allow_many_descriptors();
    Idle s;
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(connect_loopback(s.port()));
    // Every connection has been accepted before the limit falls below them.
    EXPECT_EQ(http_get(s.port(), "/state", s.backend->endpoint()).status, 200);
    set_limit(s.pid(), RLIMIT_NOFILE, 64);
    for (int i = 0; i < 20; ++i) {
        int fd = connect_loopback(s.port());
        ASSERT_GE(fd, 0) << i;
        send_all(fd, "GET /state HTTP/1.1\r\nHost: " + s.backend->endpoint() + "\r\n\r\n");
        const std::string answer = answer_within(fd, 10s);
        ::close(fd);
        ASSERT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << i << ": " << answer;
    }
    EXPECT_FALSE(s.backend->process().wait(100ms).exited) << s.backend->process().err();
    for (int fd : idle) ::close(fd);
#endif
}

// A client that sends its request a byte every 100 ms would take 100 s to send it whole: it is cut
// at the deadline, with no answer, long before. The deadline runs from the service's accept, which
// comes after the test's clock started; how much later the cut comes depends on the machine's load
// and is bounded by what the client had left to send.
TEST(Bounds, ATricklingClientIsCutAtTheRequestDeadline) {
    Idle s(std::map<std::string, std::string>{{"BRISOLT_REQUEST_DEADLINE_MS", "1500"}});
    const std::string request = "GET /state HTTP/1.1\r\nHost: " + s.backend->endpoint() +
                                "\r\nX-Padding: " + std::string(1000, 'p') + "\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    int fd = connect_loopback(s.port());
    ASSERT_GE(fd, 0);
    std::atomic<bool> cut{false};
    std::thread reader([&] {
        EXPECT_EQ(read_to_end(fd), "");  // closed without an answer
        cut = true;
    });
    size_t sent = 0;
    for (; sent < request.size() && !cut; ++sent) {
        send_all(fd, request.substr(sent, 1));
        std::this_thread::sleep_for(100ms);
    }
    reader.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_LT(sent, request.size()) << "the whole request was sent before the cut";
    ::close(fd);
}

TEST(Bounds, ALargeBodyStillReadsItsAnswer) {
    Idle s;
    int fd = connect_loopback(s.port());
    ASSERT_GE(fd, 0);
    const std::string body(1 << 20, 'x');
    // Written whole before anything is read, as a simple client does.
    send_all(fd, "POST / HTTP/1.1\r\nHost: " + s.backend->endpoint() + "\r\nOrigin: http://" +
                     s.backend->endpoint() + "\r\nX-Brisolt-Token: " + s.token +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string answer = read_to_end(fd);
    ::close(fd);
    EXPECT_NE(answer.find("HTTP/1.0 400 Bad Request\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\n\r\n{\"error\": \"Request too large\"}"), std::string::npos);
}

TEST(Bounds, NoThreadToCreateFailsTheActionAndTheServiceLivesOn) {
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
#ifdef __linux__
    // Stacks of ended threads are given back rather than kept for the next thread.
    Idle s(
        std::map<std::string, std::string>{{"GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0"}});
    // The ended first scan's stack (8 MiB) is still counted and is given back when the next job
    // starts: leave room for the heap to grow a little, none for a new thread's stack.
    std::ifstream status("/proc/" + std::to_string(s.pid()) + "/status");
    std::string line;
    long long vm_kib = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoll(line.substr(7));
    ASSERT_GT(vm_kib, 0);
    set_limit(s.pid(), RLIMIT_AS, static_cast<rlim_t>(vm_kib - 4096) * 1024);

    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(http_get(s.port(), "/state", s.backend->endpoint()).status, 200) << i;
    HttpResponse r = s.post(R"({"action": "scan"})");
    EXPECT_EQ(r.raw, "");  // closed without an answer
    std::string state = s.state();
    EXPECT_NE(state.find("\"busy\": false"), std::string::npos) << state;
    EXPECT_NE(state.find("\"message\": \"Cannot start the operation: "), std::string::npos)
        << state;
    EXPECT_EQ(http_get(s.port(), "/", s.backend->endpoint()).status, 200);
    EXPECT_FALSE(s.backend->process().wait(100ms).exited);
#else
    GTEST_SKIP() << kNoPrlimit;
#endif
}

TEST(Bounds, ChildrenSeeOnlyTheirStandardDescriptors) {
    TempDir logs;
    const fs::path log = logs.path() / "fds";
    Idle s(std::map<std::string, std::string>{{"BRISOLT_FD_LOG", log.string()}}, [](Bundle& b) {
        fs::create_directories(b.assets() / "platform-tools");
        fs::copy_file(BRISOLT_FD_LISTER, b.assets() / "platform-tools" / "adb");
    });
    // Other clients keep the service opening the page and connections while jobs start adb.
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (const char* path : {"/", "/state", "/"})
        clients.emplace_back([&, path] {
            while (!done) http_get(s.port(), path, s.backend->endpoint());
        });
    for (int i = 0; i < 20; ++i) {
        if (s.post(R"({"action": "scan"})").status != 202) continue;
        ASSERT_TRUE(
            eventually([&] { return s.state().find("\"busy\": false") != std::string::npos; }));
    }
    done = true;
    for (auto& c : clients) c.join();
    std::istringstream lines(read_file(log));
    size_t runs = 0;
    for (std::string fds; std::getline(lines, fds); ++runs)
        EXPECT_EQ(fds, "0 1 2 stdin=null-readonly");
    EXPECT_GE(runs, 20u);
}

TEST(Bounds, QuitIsAnsweredWholeAmongOtherClients) {
    Idle s;
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(connect_loopback(s.port()));
    std::atomic<bool> done{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 3; ++i)
        pollers.emplace_back([&] {
            while (!done) http_get(s.port(), "/state", s.backend->endpoint());
        });
    HttpResponse r = s.post(R"({"action": "quit"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"closed": true})");
    Exit end = s.backend->process().wait(30s);  // a deadline only: it ends once "quit" is written
    done = true;
    for (auto& p : pollers) p.join();
    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
}

#ifdef __linux__
// The backend's open sockets (its listening socket, its socket diagnostics' and its
// connections), from /proc.
size_t open_sockets(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
    return n;
}
#endif

// A "quit" that was answered ends the service even when a descriptor limit lowered while its
// answer drains closes connections. Each client reads its answer and holds its connection open,
// so every drain lasts (BRISOLT_DRAIN_MS) until the test lets it go; the quit's client came
// first, so it is the oldest of the drains.
TEST(Bounds, AnAnsweredQuitEndsTheServiceWhateverALoweredLimitCloses) {
#ifndef __linux__
    GTEST_SKIP() << kNoPrlimit;
#else
    struct Case {
        const char* name;
        rlim_t limit;
        size_t sockets_left;  // the listening and diagnostics sockets, the connections left
    };
    for (const Case& c : {Case{"room for two connections: the quit's is kept", 34, 4},
                          Case{"room for no connection: the quit's is closed too", 2, 0}}) {
        SCOPED_TRACE(c.name);
        Idle s(std::map<std::string, std::string>{{"BRISOLT_DRAIN_MS", "600000"}});
        auto held = [&](const std::string& request) {
            int fd = connect_loopback(s.port());
            send_all(fd, request);
            return std::pair{fd, read_to_end(fd)};  // the answer, up to the service's FIN
        };
        const std::string body = R"({"action": "quit"})";
        auto [quit, answer] =
            held("POST / HTTP/1.1\r\nHost: " + s.backend->endpoint() + "\r\nOrigin: http://" +
                 s.backend->endpoint() + "\r\nX-Brisolt-Token: " + s.token +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("\r\n\r\n{\"closed\": true}"), std::string::npos) << answer;
        std::vector<int> others;
        for (int i = 0; i < 3; ++i)
            others.push_back(
                held("GET /state HTTP/1.1\r\nHost: " + s.backend->endpoint() + "\r\n\r\n").first);
        set_limit(s.pid(), RLIMIT_NOFILE, c.limit);
        const int waker = connect_loopback(s.port());  // the loop fits its set on waking
        if (c.sockets_left > 0) {
            ASSERT_TRUE(eventually([&] { return open_sockets(s.pid()) <= c.sockets_left; }, 30s))
                << open_sockets(s.pid());
        }
        ::close(quit);  // the quit's drain ends here, if the limit left it open
        Exit end = s.backend->process().wait(30s);  // a deadline only
        EXPECT_TRUE(end.exited) << "the service outlived its answered quit";
        EXPECT_EQ(end.status, 0) << s.backend->process().err();
        for (int fd : others) ::close(fd);
        ::close(waker);
    }
#endif
}

#ifdef __linux__
// Runs one request from a child process that has taken another user's identity (nobody) and
// returns what it read back; nullopt where this process may not change its user.
std::optional<std::string> as_another_user(int port, const std::string& request) {
    if (::geteuid() != 0) return std::nullopt;
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls between fork and exit: the test program has other threads. Raw
        // calls, since the C library's would first try to reach the parent's threads.
        ::close(out[0]);
        constexpr long kNobody = 65534;
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, kNobody) != 0 ||
            ::syscall(SYS_setuid, kNobody) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            if (::write(out[1], buf, static_cast<size_t>(n)) != n) break;
        ::_exit(0);
    }
    ::close(out[1]);
    std::string answer = read_to_end(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's client failed";
    return answer;
}
#endif

// Another local user can reach the port but gets nothing: not the page (nor its token), and no
// action, even with the right token; the operator's own programs are served as before.
TEST(Bounds, AnotherUsersClientGetsNothing) {
#ifndef __linux__
    GTEST_SKIP() << "only Linux tells the owner of a loopback peer's socket (see the README)";
#else
    Idle s;
    const std::string ep = s.backend->endpoint();
    auto post = [&](const std::string& body) {
        return "POST / HTTP/1.1\r\nHost: " + ep + "\r\nOrigin: http://" + ep +
               "\r\nX-Brisolt-Token: " + s.token +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: " + ep + "\r\n\r\n",
        "GET /state HTTP/1.1\r\nHost: " + ep + "\r\n\r\n",
        post(R"({"action": "scan"})"),
        post(R"({"action": "install", "confirm": true, "serial": "R58N123"})"),
        post(R"({"action": "quit"})"),
    };
    for (const std::string& request : requests) {
        const auto answer = as_another_user(s.port(), request);
        if (!answer)
            GTEST_SKIP() << "a client as another user needs this test to run as root (it runs as "
                         << ::geteuid() << ")";
        EXPECT_EQ(*answer, "") << request.substr(0, request.find('\r'));
    }
    EXPECT_EQ(http_get(s.port(), "/", ep).status, 200);
    const std::string state = s.state();
    EXPECT_NE(state.find("\"busy\": false"), std::string::npos) << state;
    EXPECT_FALSE(s.backend->process().wait(100ms).exited);
#endif
}

}  // namespace
}  // namespace brisolt::test
