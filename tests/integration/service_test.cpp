// The backend as a real process on a real socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <regex>

#include "tests/support/process.h"

namespace brisolt::test {
namespace {

// Compared byte for byte with the header in the test below. The adjacent literals join into one
// string, so the space that ends the first piece is part of the expected value.
const char kCsp[] =
    "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";

// A backend whose first scan has ended (it has no adb, so it ends at once, in error).
struct Idle {
    // Declaration order matters: the backend is started from the bundle's executable and the token
    // is asked of the backend, so each member needs the one above it. Destruction runs the other
    // way, so the backend goes before its bundle.
    Bundle bundle;
    RunningBackend backend{bundle.executable()};
    std::string token = backend.token();
    Idle() {
        // EXPECT and not ASSERT, because a fatal gtest assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(eventually([&] {
            return http_get(backend.port(), "/state", backend.endpoint())
                       .body.find("\"busy\": false") != std::string::npos;
        }));
    }
    HttpResponse post(const std::string& body) {
        return http_post(backend.port(), backend.endpoint(), token, body);
    }
    // Takes the request text as it stands, so a test can leave out a header, give a false length
    // or send no HTTP at all.
    HttpResponse raw(const std::string& request) { return http_raw(backend.port(), request); }
};

TEST(Service, EndpointFileIsExactAndPrivate) {
    Bundle bundle;
    RunningBackend backend(bundle.executable());
    EXPECT_EQ(read_file(backend.endpoint_file()),
              "{\"url\": \"http://127.0.0.1:" + std::to_string(backend.port()) + "\"}");
    struct stat st {};
    ASSERT_EQ(::stat(backend.endpoint_file().c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky beside the
    // permissions, so one of those being set would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing but the endpoint file is left in its folder.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(backend.endpoint_file().parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(Service, AnswersCarryTheExactStatusLineAndHeaders) {
    Idle s;
    // Only the first entry spells out std::tuple: it fixes the element type of the list, and the
    // bare braces after it convert to that type.
    for (auto [path, status, type] : {std::tuple{"/state", 200, "application/json"},
                                      {"/", 200, "text/html"},
                                      {"/nope", 404, "application/json"}}) {
        HttpResponse r = http_get(s.backend.port(), path, s.backend.endpoint());
        std::string reason = status == 200 ? "OK" : "Not Found";
        EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")),
                  "HTTP/1.0 " + std::to_string(status) + " " + reason);
        // Fatal on purpose: the checks below index up to headers[6], which would read past the end
        // of a shorter list.
        ASSERT_EQ(r.headers.size(), 7u) << r.raw;
        EXPECT_EQ(r.headers[0].first, "Server");
        EXPECT_EQ(r.headers[1].first, "Date");
        EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{
                                    "Content-Type", std::string(type) + "; charset=utf-8"}));
        EXPECT_EQ(r.headers[3].second, "no-store");
        EXPECT_EQ(r.headers[4].second, "nosniff");
        EXPECT_EQ(r.headers[5].second, "DENY");
        EXPECT_EQ(r.headers[6],
                  (std::pair<std::string, std::string>{"Content-Security-Policy", kCsp}));
        // Without a length, an HTTP/1.0 client takes the closing of the connection as the end of
        // the body.
        for (const auto& [name, value] : r.headers) EXPECT_NE(name, "Content-Length");
    }
    std::string state = http_get(s.backend.port(), "/state", s.backend.endpoint()).body;
    // regex_match has to cover the whole body, so an added, missing or reordered field fails, as
    // would other spacing between fields.
    EXPECT_TRUE(std::regex_match(
        state,
        std::regex(
            R"re(\{"busy": false, "phase": "error", "progress": 0, "devices": \[\], )re"
            R"re("bridges": \[\], "release": null, "message": ".+", "attached": (null|\{.*\}), )re"
            R"re("fault": "", "diagnostic": ""\})re")))
        << state;
}

TEST(Service, PageCarriesTheTokenAndPathsAreExact) {
    Idle s;
    std::string page = http_get(s.backend.port(), "/", s.backend.endpoint()).body;
    // The placeholder must be gone as well as the token present; a page that replaced just one of
    // several placeholders would fail here.
    EXPECT_EQ(page.find("__TOKEN__"), std::string::npos);
    EXPECT_NE(page.find(s.token), std::string::npos);
    EXPECT_TRUE(std::regex_match(s.token, std::regex("[A-Za-z0-9_-]{43}")));
    // None of these is reduced to a known path: the query is not cut off, a trailing slash is not
    // dropped and "//" is not folded into "/".
    for (const char* path : {"/state?x=1", "/state/", "/index.html", "//"}) {
        auto r = http_get(s.backend.port(), path, s.backend.endpoint());
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "{}");
    }
    // Reading needs no token, but the Host must name the endpoint exactly.
    const std::string port = std::to_string(s.backend.port());
    // Another name for the same address, no port, and two values that merely begin with the right
    // one. With port 8080 the last two end in 80800 and 8080x, which a prefix comparison or a
    // lenient number parse could let through.
    for (const std::string& host :
         std::vector<std::string>{"localhost:" + port, "127.0.0.1", "127.0.0.1:" + port + "0",
                                  "127.0.0.1:" + port + "x"}) {
        auto r = http_get(s.backend.port(), "/state", host);
        EXPECT_EQ(r.status, 403) << host;
        EXPECT_EQ(r.body, "{}");
    }
    EXPECT_EQ(s.raw("GET /state HTTP/1.1\r\n\r\n").status, 403);  // no Host at all
}

TEST(Service, PostGateRefusesEveryVariantAlike) {
    Idle s;
    const std::string ep = s.backend.endpoint();
    const std::string body = R"({"action": "scan"})";
    // An empty argument leaves its header out altogether instead of sending it blank. The length
    // and the body are valid, so a refusal can only come from the three headers.
    auto post = [&](const std::string& host, const std::string& origin, const std::string& token) {
        std::string req = "POST / HTTP/1.1\r\n";
        if (!host.empty()) req += "Host: " + host + "\r\n";
        if (!origin.empty()) req += "Origin: " + origin + "\r\n";
        if (!token.empty()) req += "X-Brisolt-Token: " + token + "\r\n";
        return s.raw(req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    // Same length, with only the last character different: a final 'A' becomes 'B', and anything
    // else becomes 'A', so the result can never equal the real token.
    std::string off_by_one = s.token;
    off_by_one.back() = off_by_one.back() == 'A' ? 'B' : 'A';
    // Each case departs from an acceptable request in one point only, so dropping a single check
    // from the gate makes at least one case fail.
    struct Case {
        std::string host, origin, token;
    } cases[] = {
        {"localhost:" + std::to_string(s.backend.port()), "http://" + ep, s.token},
        {ep, "http://localhost:" + std::to_string(s.backend.port()), s.token},
        {ep, "https://" + ep, s.token},
        {ep, "", s.token},
        {ep, "http://" + ep, ""},
        {ep, "http://" + ep, off_by_one},
        {ep, "http://" + ep, s.token + "x"},
        {"", "http://" + ep, s.token},
    };
    for (const auto& c : cases) {
        auto r = post(c.host, c.origin, c.token);
        // Status and body are the same for each case, so the answer does not tell the client which
        // header was wrong.
        EXPECT_EQ(r.status, 403) << c.host << " " << c.origin << " " << c.token;
        EXPECT_EQ(r.body, "{}");
    }
}

TEST(Service, PostValidationThroughTheSocket) {
    Idle s;
    // Correct Host, Origin and token, so the request passes the gate and the answers below come
    // from the body checks. The blank line is left off, since each request still adds its own
    // length header or ends the headers itself.
    const std::string head = "POST /any/path HTTP/1.1\r\nHost: " + s.backend.endpoint() +
                             "\r\nOrigin: http://" + s.backend.endpoint() +
                             "\r\nX-Brisolt-Token: " + s.token + "\r\n";
    // 2049 announced and nothing sent: refused without waiting for a body.
    auto big = s.raw(head + "Content-Length: 2049\r\n\r\n");
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(big.body, R"({"error": "Request too large"})");
    // One is a number out of range, the other no number; in both cases the error has to name the
    // header.
    for (const char* length : {"-1", "ten"}) {
        auto r = s.raw(head + "Content-Length: " + length + "\r\n\r\n");
        EXPECT_EQ(r.status, 400) << length;
        EXPECT_NE(r.body.find("Content-Length"), std::string::npos) << r.body;
    }
    auto none = s.raw(head + "\r\n");  // no length: an empty body, which is not JSON
    EXPECT_EQ(none.status, 400);
    EXPECT_NE(none.body.find("Invalid JSON"), std::string::npos);

    // Exactly 2048 bytes, padded with white space, to a path other than "/": accepted.
    std::string body = R"({"action": "scan"})";
    // The JSON is 18 bytes long, so 2030 spaces follow it. White space after a JSON value is
    // legal, which lets the body reach the limit and still parse.
    body += std::string(2048 - body.size(), ' ');
    auto ok = s.raw(head + "Content-Length: 2048\r\n\r\n" + body);
    // 202 is the HTTP status for work that was accepted but need not be finished yet.
    EXPECT_EQ(ok.status, 202);
    EXPECT_EQ(ok.body, R"({"accepted": true})");
}

TEST(Service, HttpLayerAnswersOtherMethodsAndMalformedRequests) {
    Idle s;
    // The request has neither Origin nor token, yet the answer is 501 and not 403: the method is
    // turned down before the POST gate matters. The error still carries the usual seven headers.
    auto put = s.raw("PUT /state HTTP/1.1\r\nHost: " + s.backend.endpoint() + "\r\n\r\n");
    EXPECT_EQ(put.status, 501);
    EXPECT_EQ(put.headers.size(), 7u);
    EXPECT_EQ(s.raw("garbage\r\n\r\n").status, 400);
    // The long line has no colon, so it is malformed as well, but its size decides: 431 and not
    // 400.
    EXPECT_EQ(s.raw("GET / HTTP/1.1\r\n" + std::string(20000, 'x') + "\r\n\r\n").status, 431);
    // The server is still serving.
    EXPECT_EQ(http_get(s.backend.port(), "/state", s.backend.endpoint()).status, 200);
}

TEST(Service, MissingPageClosesTheConnectionWithoutAnAnswer) {
    Idle s;
    // The backend is already running, so the empty answer below depends on the page being read
    // when it is asked for and not kept from startup.
    fs::remove(s.bundle.root() / "index.html");
    // Empty raw text means that not even a status line was sent. The next request shows that the
    // failure stays within one connection.
    EXPECT_EQ(http_get(s.backend.port(), "/", s.backend.endpoint()).raw, "");
    EXPECT_EQ(http_get(s.backend.port(), "/state", s.backend.endpoint()).status, 200);
}

TEST(Service, QuitAnswersAndEndsTheProcessWithStatus0) {
    Idle s;
    // The reply has to arrive in full before the process goes, so it is checked first and the exit
    // after it.
    auto r = s.post(R"({"action": "quit"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"closed": true})");
    Exit e = s.backend.process().wait();
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
}

// The backend started with an endpoint file by a parent of its own (a shell script standing in
// for the desktop shell), which the test can kill. This test program adopts the backend once
// its parent is gone, so that it can read how the backend ended.
struct Supervised {
    Bundle bundle;
    TempDir dir;
    // Built from dir, so it must stay declared after it.
    fs::path endpoint = dir.path() / "endpoint.json";
    std::unique_ptr<Process> parent;
    // Stays -1 until start() has read the pid. The destructor tests for a positive value because
    // kill() with -1 would signal every process this user may signal.
    pid_t backend = -1;

    // The subreaper flag is set before anything is spawned: with it, Linux hands orphaned
    // descendants to this process instead of init, and waitpid() works only on one's own children.
    void start() {
#ifdef __linux__
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
        const fs::path pid_file = dir.path() / "pid";
        // The words after the script become $0, $1 and $2, so paths need no quoting inside it. $!
        // is the pid of the backend put in the background, and the final wait keeps the shell
        // alive as its parent until the test kills it.
        parent = std::make_unique<Process>(std::vector<std::string>{
            "/bin/sh", "-c", "\"$0\" --endpoint-file \"$1\" & echo $! > \"$2\"; wait",
            bundle.executable().string(), endpoint.string(), pid_file.string()});
        // The size is tested, not just existence, because the shell's redirection creates the pid
        // file empty before echo writes to it.
        ASSERT_TRUE(
            eventually([&] { return fs::exists(endpoint) && fs::file_size(pid_file) > 0; }));
        backend = std::stoi(read_file(pid_file));
    }
    std::string state() {
        const std::string url = read_file(endpoint);
        const int port = std::stoi(url.substr(url.rfind(':') + 1));
        return http_get(port, "/state", "127.0.0.1:" + std::to_string(port)).body;
    }
    // SIGKILL gives the shell no chance to pass anything on, so the backend has to notice the loss
    // by itself. Waiting here makes sure the parent is really gone on return.
    void kill_parent() {
        parent->kill(SIGKILL);
        ASSERT_TRUE(parent->wait().exited);
    }
    // How the adopted backend ended: its status, or -1 where it cannot be adopted.
    int ended() {
#ifdef __linux__
        // Blocks until the backend ends, so tests first wait for running() to turn false. The
        // status can be collected once: a later call finds no such child and gives -1, as does an
        // end by signal.
        int status = 0;
        if (::waitpid(backend, &status, 0) == backend && WIFEXITED(status))
            return WEXITSTATUS(status);
#endif
        return -1;
    }
    // The kill comes before ended(), which would otherwise block on a live backend. The subreaper
    // flag is cleared again because a later test needs orphans to go to init and skips itself when
    // they do not.
    ~Supervised() {
        if (backend > 0 && running(backend)) ::kill(backend, SIGKILL);
        ended();
#ifdef __linux__
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
    }
};

TEST(Service, EndsOnceTheProgramThatStartedItIsGoneAndNoJobRuns) {
    {
        // Idle (its first scan found no adb): it ends at once, as after "quit".
        Supervised s;
        s.start();
        // Without this wait the parent might die during the first scan, and the case would test
        // the busy path instead.
        ASSERT_TRUE(
            eventually([&] { return s.state().find("\"busy\": false") != std::string::npos; }));
        s.kill_parent();
        ASSERT_TRUE(eventually([&] { return !running(s.backend); }));
        EXPECT_EQ(s.ended(), 0);
        EXPECT_FALSE(fs::exists(s.endpoint));  // it named an address nobody serves any more
    }
    {
        // Busy: the job that runs is never cut, and the service ends after it.
        Supervised s;
        const fs::path gate = s.dir.path() / "gate";
        fs::create_directories(s.bundle.assets() / "platform-tools");
        write_file(s.bundle.assets() / "platform-tools" / "adb",
                   "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                       "' ]; do sleep 0.05; done\necho 'List of devices attached'\necho\n",
                   fs::perms(0755));
        s.start();
        ASSERT_NE(s.state().find("\"busy\": true"), std::string::npos);
        s.kill_parent();
        // Success means the wait runs out, so this line takes the full 2.5 seconds. The next one
        // shows that the orphaned backend still answers and is still on the same job.
        EXPECT_FALSE(eventually([&] { return !running(s.backend); }, 2500ms));
        EXPECT_NE(s.state().find("\"busy\": true"), std::string::npos);
        write_file(gate, "");
        ASSERT_TRUE(eventually([&] { return !running(s.backend); }));
        EXPECT_EQ(s.ended(), 0);
    }
}

// A launcher that starts the backend and ends at once: the process that becomes the backend
// waits, before it execs, until the system has handed it to another parent, so the backend
// starts with its parent gone every time, however quick or slow the machine.
TEST(Service, StartedForAProgramAlreadyGoneItEndsAsAfterQuit) {
    Bundle bundle;
    TempDir dir;
    const fs::path endpoint = dir.path() / "endpoint.json";
    const fs::path scanned = dir.path() / "scanned";
    const fs::path err = dir.path() / "err";
    fs::create_directories(bundle.assets() / "platform-tools");
    // This adb only leaves a mark, so the file's absence at the end shows that no scan was
    // started.
    write_file(bundle.assets() / "platform-tools" / "adb",
               "#!/bin/sh\ntouch '" + scanned.string() + "'\n", fs::perms(0755));
    // Named strings, because argv points into them and they must live until exec. They are built
    // before the fork since allocating memory in the child of a threaded program may deadlock.
    const std::string exe = bundle.executable().string(), option = "--endpoint-file",
                      path = endpoint.string();
    char* const argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(option.c_str()),
                          const_cast<char*>(path.c_str()), nullptr};
    // The backend is a grandchild whose pid fork() never returns to the test, so it reports that
    // pid through this pipe.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t launcher = ::fork();
    if (launcher == 0) {
        // System calls only until exec: the test program has other threads.
        const pid_t self = ::getpid();
        // _exit skips the exit handlers and the stdio flush, which belong to the test program this
        // process was copied from.
        if (::fork() != 0) ::_exit(0);  // the launcher ends right after starting the backend
        // One million nanoseconds: getppid() is polled every millisecond until it stops naming the
        // launcher.
        const timespec moment{0, 1000000};
        while (::getppid() == self) ::nanosleep(&moment, nullptr);
        // Filled in after the loop, so the second value is the new parent and not the launcher.
        // Exec keeps the pid, so the first value stays right for the backend.
        const pid_t ids[2] = {::getpid(), ::getppid()};
        if (::write(report[1], ids, sizeof ids) != sizeof ids) ::_exit(126);
        ::close(report[0]);
        ::close(report[1]);
        // Standard error goes to a file, which the test reads at the end to check that the backend
        // said nothing.
        const int log = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 2);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    pid_t ids[2] = {-1, -1};
    // The test's own write end is closed before this. Otherwise a child that died without
    // reporting would leave the read waiting for ever; now it returns 0 and the check below fails.
    const ssize_t n = ::read(report[0], ids, sizeof ids);
    ::close(report[0]);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof ids));
    const pid_t backend = ids[0];
    // Declared before the skip and the fatal check, both of which return early, so a backend still
    // alive is killed on those ways out too.
    struct Cleanup {
        pid_t pid;
        ~Cleanup() {
            if (running(pid)) ::kill(pid, SIGKILL);
        }
    } cleanup{backend};
    if (ids[1] != 1)
        GTEST_SKIP() << "orphans here are adopted by process " << ids[1]
                     << " (a subreaper), not by init: a backend cannot tell such a parent from "
                        "the one that started it (see the README)";
    // The backend is not a child of the test here, so its exit status cannot be read; only its
    // disappearance and what it left behind can be checked.
    ASSERT_TRUE(eventually([&] { return !running(backend); }, 30s))
        << "the backend outlived the program that started it";
    EXPECT_FALSE(fs::exists(endpoint)) << "it named an address nobody would read";
    EXPECT_FALSE(fs::exists(scanned)) << "it started a job";
    EXPECT_EQ(read_file(err), "");
}

TEST(CommandLine, ModesAndTheEndpointFileOption) {
    Bundle bundle;
    const std::string exe = bundle.executable().string();
    {
        Process p({exe, "--endpoint-file"});
        Exit e = p.wait();
        EXPECT_EQ(e.status, 1);
        EXPECT_FALSE(p.err().empty());
    }
    {
        TempDir dir;
        // The folder "missing" is never created, so the endpoint file cannot be written there.
        Process p({exe, "--endpoint-file", (dir.path() / "missing" / "e.json").string()});
        EXPECT_EQ(p.wait().status, 1);
        EXPECT_NE(p.err().find("endpoint file"), std::string::npos) << p.err();
    }
    {
        // --flash-tool with no tool in the assets: one line naming the path, non-zero status.
        Process p({exe, "--flash-tool", "chip-id"});
        Exit e = p.wait();
        EXPECT_NE(e.status, 0);
        EXPECT_NE(p.err().find((bundle.assets() / "flash-tool" / "esptool").string()),
                  std::string::npos);
        const std::string err = p.err();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
    {
        // The first --endpoint-file counts; a mode word in second place is not a mode.
        TempDir dir;
        fs::path first = dir.path() / "first.json", second = dir.path() / "second.json";
        // "--flash-tool-x" comes first but is not an exact mode word, and the real mode words come
        // too late to count, so the program starts as a service and uses the first path.
        Process p({exe, "--flash-tool-x", "--check-release", "--endpoint-file", first.string(),
                   "--flash-tool", "--endpoint-file", second.string()});
        EXPECT_TRUE(eventually([&] { return fs::exists(first); }));
        EXPECT_FALSE(fs::exists(second));
    }
}

TEST(CommandLine, FlashToolModeReplacesItselfWithTheTool) {
    Bundle bundle;
    // $$ is the pid of the shell that runs the script. It equals the pid the test started only if
    // the backend replaced itself by exec; a child process would print another one.
    write_file(bundle.assets() / "flash-tool" / "esptool",
               "#!/bin/sh\necho \"pid $$ args $*\"\nexit 3\n", fs::perms(0755));
    Process p({bundle.executable().string(), "--flash-tool", "--chip", "esp32p4", "chip-id"});
    Exit e = p.wait();
    EXPECT_EQ(e.status, 3);
    // The mode word itself is dropped and the remaining arguments arrive in their order. The
    // status 3 checked above likewise comes from the tool.
    EXPECT_EQ(p.out(), "pid " + std::to_string(p.pid()) + " args --chip esp32p4 chip-id\n");
}

}  // namespace
}  // namespace brisolt::test
