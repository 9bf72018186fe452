/*
 * Runs real programs as children of a test and speaks plain HTTP to them over loopback. Process
 * spawns a child whose output goes to files in its own temporary folder, and either wait or the
 * destructor reaps it. RunningBackend builds on that: it polls the endpoint file until a port can
 * be read, and token then fetches the page from that port. The HTTP helpers all pass through
 * http_raw, which opens one connection per request. Anything that has to be waited for is polled
 * with eventually, and read_file gives an empty string for a missing file, so a poll can start
 * before the file exists.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/proc.h>
#include <sys/sysctl.h>
#endif

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "backend/core/os.h"
#include "tests/support/build_paths.h"

extern char** environ;

namespace brisolt::test {

TempDir::TempDir(const std::string& prefix, const fs::path& parent) {
    // mkdtemp writes the chosen name over the six X's in place, so the template has to be a
    // writable string and is kept as the path afterwards.
    std::string tmpl = (parent / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the sleep that crosses the deadline. A condition that blocks is not interrupted.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

void write_file(const fs::path& path, const std::string& content, fs::perms mode) {
    fs::create_directories(path.parent_path());
    {
        // The inner block closes the stream, and so flushes the content, before the mode is set.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
    }
    // Setting the mode explicitly makes it exact, whatever the umask took away when the file was
    // created.
    fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

namespace {

#ifdef __APPLE__
// The processes of the system, from the kernel's process table (sysctl(3), KERN_PROC).
std::vector<kinfo_proc> process_table(int selector, int value) {
    int name[4] = {CTL_KERN, KERN_PROC, selector, value};
    // The first call only asks how many bytes the table needs. An empty result means either a
    // failed call or no match.
    size_t size = 0;
    if (::sysctl(name, 4, nullptr, &size, nullptr, 0) != 0) return {};
    // Room for processes started meanwhile.
    std::vector<kinfo_proc> table(size / sizeof(kinfo_proc) + 16);
    // Goes in as the capacity of the buffer and comes back as the bytes filled in, which the
    // resize below turns into a count of entries.
    size = table.size() * sizeof(kinfo_proc);
    if (::sysctl(name, 4, table.data(), &size, nullptr, 0) != 0) return {};
    table.resize(size / sizeof(kinfo_proc));
    return table;
}

bool alive(const kinfo_proc& process) {
    return process.kp_proc.p_stat != SZOMB;
}
#else
// The state letter and the process group of a process, from /proc/PID/stat; nullopt when the
// process is gone. The command name stands in parentheses and may hold any character, so the
// fields are counted from the last ')'.
std::optional<std::pair<char, pid_t> > stat_of(pid_t pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const size_t close = stat.rfind(')');
    // A process that has gone has no stat file, so the text is empty and holds no parenthesis.
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0, group = 0;
    // For "42 (a) b) S 1 40" the text after the last ')' gives state S, parent 1 and group 40, and
    // the result is (S, 40).
    if (!(fields >> state >> parent >> group)) return std::nullopt;
    return std::make_pair(state, group);
}
#endif

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define BRISOLT_CLOSEFROM 1
#else
// The descriptors this process has open, from /dev/fd (Linux and macOS alike).
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/dev/fd");
    if (!dir) return fds;
    // The listing includes the descriptor that reads it; that one is closed before the caller sees
    // the list, so it is left out.
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
            fds.push_back(std::atoi(entry->d_name));
    ::closedir(dir);
    return fds;
}
#endif

}  // namespace

std::vector<pid_t> running_in_group(pid_t pgid) {
    std::vector<pid_t> found;
#ifdef __APPLE__
    for (const kinfo_proc& process : process_table(KERN_PROC_PGRP, pgid))
        if (alive(process)) found.push_back(process.kp_proc.p_pid);
#else
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Entries of /proc that are not all digits are not processes, and stoi would throw on a
        // name without leading digits.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        // The process can end between the listing and this read; it then has no stat and is
        // skipped.
        const auto stat = stat_of(pid);
        if (stat && stat->second == pgid && stat->first != 'Z' && stat->first != 'X')
            found.push_back(pid);
    }
#endif
    return found;
}

bool running(pid_t pid) {
#ifdef __APPLE__
    const auto table = process_table(KERN_PROC_PID, pid);
    return !table.empty() && alive(table.front());
#else
    const auto stat = stat_of(pid);
    return stat && stat->first != 'Z' && stat->first != 'X';
#endif
}

// Copies the executable and the index.html that lies beside it in the build folder, under the name
// executable() reports. A missing source makes copy_file throw, so a Bundle never exists half
// filled.
Bundle::Bundle() : dir_("brisolt-bundle-") {
    fs::path built = BRISOLT_BACKEND_EXE;
    fs::copy_file(built, executable());
    fs::copy_file(built.parent_path() / "index.html", root() / "index.html");
    fs::create_directories(assets());
}

Process::Process(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extra_env)
    : logs_("brisolt-proc-") {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // Inherited variables that extra_env also names are dropped, so each of those names
        // reaches the child once, with the value from extra_env.
        if (!extra_env.count(name)) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers are taken only once env_strings is complete, since a later push_back could move
    // the strings and leave them dangling.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (logs_.path() / "out").string(), err = (logs_.path() / "err").string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program starts with its standard descriptors only, as the shell starts the backend:
    // whatever the test runner left open is not the program's to pass on. The OS layer's spawn
    // flags do it on macOS (only descriptors named above survive); glibc 2.34 closes the rest in
    // one action; elsewhere each open descriptor is named.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, brisolt::os::spawn_flags());
#ifdef BRISOLT_CLOSEFROM
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
    // Non-zero flags already close the rest. Otherwise the list is taken in this process just
    // before the spawn, and 0 to 2 are spared because the actions above have just opened them.
    if (brisolt::os::spawn_flags() == 0)
        for (int fd : open_descriptors())
            if (fd > 2) posix_spawn_file_actions_addclose(&actions, fd);
#endif
    // posix_spawn does not search PATH, so args[0] must be a path. It returns the error number
    // instead of setting errno.
    int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
}

Process::~Process() {
    // After reaping, the kernel may give the same pid to another process, so the signal is sent
    // only while the child is still ours. The wait ends before logs_ is removed.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

Exit Process::wait(std::chrono::milliseconds within) {
    // A child can be reaped only once, so later calls get the stored result.
    if (reaped_) return exit_;
    eventually(
        [&] {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            reaped_ = true;
            exit_.exited = true;
            // A normal exit with 3 gives 3; a death by SIGKILL gives 128 + 9 = 137.
            exit_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        within);
    // At the deadline this is still the default, with exited false, and wait may be called again.
    return exit_;
}

void Process::kill(int signal) {
    ::kill(pid_, signal);
}
std::string Process::out() const {
    return read_file(logs_.path() / "out");
}
std::string Process::err() const {
    return read_file(logs_.path() / "err");
}

RunningBackend::RunningBackend(const fs::path& executable,
                               const std::map<std::string, std::string>& extra_env)
    : dir_("brisolt-run-") {
    // dir_ is declared before process_, so it exists when the path is made here and outlives the
    // child, which is killed before its folder goes.
    process_ = std::make_unique<Process>(
        std::vector<std::string>{executable.string(), "--endpoint-file", endpoint_file().string()},
        extra_env);
    std::smatch m;
    std::regex url(R"re(\{"url": "http://127\.0\.0\.1:(\d+)"\})re");
    bool ok = eventually([&] {
        std::string content = read_file(endpoint_file());
        // The whole content has to match, so a file caught half written is simply read again. The
        // match points into content, so the port is taken before that string goes.
        if (!std::regex_match(content, m, url)) return false;
        port_ = std::stoi(m[1]);
        return true;
    });
    if (!ok) throw std::runtime_error("the backend published no endpoint: " + process_->err());
}

std::string RunningBackend::token() {
    auto page = http_get(port_, "/", endpoint()).body;
    std::smatch m;
    // The first quoted run of exactly 43 of these characters is taken, so the page must hold no
    // other such string before the token.
    if (!std::regex_search(page, m, std::regex(R"(["']([A-Za-z0-9_-]{43})["'])")))
        throw std::runtime_error("no token in the page");
    return m[1];
}

int free_loopback_port() {
    int fd = os::make_socket();
    // The port stays zero, which lets the kernel pick a free one at bind; getsockname then reads
    // it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

int connect_loopback(int port) {
    int fd = brisolt::os::make_socket();
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

HttpResponse http_raw(int port, const std::string& raw) {
    HttpResponse r;
    int fd = connect_loopback(port);
    // Without a connection the caller gets an empty response with status 0.
    if (fd < 0) return r;
    brisolt::os::send_no_signal(fd, raw.data(), raw.size());
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) r.raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // Reading ended when the server closed or recv failed, not by Content-Length. Without a blank
    // line only raw is filled.
    size_t head_end = r.raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    r.body = r.raw.substr(head_end + 4);
    std::istringstream head(r.raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the code is the three characters from index 9. A line of 12 characters
    // or fewer leaves the status at 0.
    if (line.size() > 12) r.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        // getline cuts at the newline and leaves the carriage return; the last header has none, as
        // the text was cut before it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return r;
}

HttpResponse http_get(int port, const std::string& path, const std::string& host) {
    return http_raw(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

HttpResponse http_post(int port, const std::string& endpoint, const std::string& token,
                       const std::string& body) {
    // Origin is built from the same endpoint as Host, so the two agree, and Content-Length counts
    // the bytes of the body.
    return http_raw(port, "POST / HTTP/1.1\r\nHost: " + endpoint + "\r\nOrigin: http://" +
                              endpoint + "\r\nX-Brisolt-Token: " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace brisolt::test
