#pragma once
// Test support: temporary folders, bundles made from the built backend, the backend as a real
// child process, and raw HTTP over loopback.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisolt::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
  public:
    // In `parent`: by default the temporary folder.
    explicit TempDir(const std::string& prefix = "brisolt-test-",
                     const fs::path& parent = fs::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Polls `condition` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = 10s);

void write_file(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644));
std::string read_file(const fs::path& path);

// The processes of process group `pgid` that still run (from /proc, or macOS's process table);
// a zombie (ended, not yet reaped by whoever adopted it) runs no more and is not listed.
std::vector<pid_t> running_in_group(pid_t pgid);
// True while `pid` runs (is neither gone nor a zombie).
bool running(pid_t pid);

// A backend folder in a temporary folder: a copy of the built executable (ROOT is the folder of
// the executable with links resolved, so it cannot be a link), the page, and assets/.
class Bundle {
  public:
    Bundle();
    const fs::path& root() const { return dir_.path(); }
    fs::path assets() const { return root() / "assets"; }
    fs::path executable() const { return root() / "BrisoltBackend"; }

  private:
    TempDir dir_;
};

struct Exit {
    bool exited = false;  // false: still running at the deadline
    int status = -1;      // exit status, or 128 + signal
};

class Process {
  public:
    // Starts `args` (program first) with stdout and stderr captured to files.
    Process(const std::vector<std::string>& args,
            const std::map<std::string, std::string>& extra_env = {});
    ~Process();  // kills the process if it still runs
    Process(const Process&) = delete;

    pid_t pid() const { return pid_; }
    Exit wait(std::chrono::milliseconds within = 10s);
    void kill(int signal = 9);
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    Exit exit_;
    TempDir logs_;
};

// The backend in service mode with an endpoint file; waits for the file.
class RunningBackend {
  public:
    explicit RunningBackend(const fs::path& executable,
                            const std::map<std::string, std::string>& extra_env = {});
    int port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    Process& process() { return *process_; }
    std::string token();  // read from the served page
    fs::path endpoint_file() const { return dir_.path() / "endpoint.json"; }

  private:
    TempDir dir_;
    std::unique_ptr<Process> process_;
    int port_ = 0;
};

struct HttpResponse {
    std::string raw;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);
// A loopback port free at the time of asking (nobody listens on it).
int free_loopback_port();
// Sends `raw` to 127.0.0.1:port, reads until the server closes, and parses the answer.
HttpResponse http_raw(int port, const std::string& raw);
HttpResponse http_get(int port, const std::string& path, const std::string& host);
// A POST with the gate headers of a page served by that backend.
HttpResponse http_post(int port, const std::string& endpoint, const std::string& token,
                       const std::string& body);

}  // namespace brisolt::test
