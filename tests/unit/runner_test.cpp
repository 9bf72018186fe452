#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "backend/core/errors.h"
#include "backend/core/run.h"
#include "backend/core/settings.h"
#include "tests/support/build_paths.h"
#include "tests/support/process.h"
#include "tests/support/run_log.h"
#include "tests/support/scoped_env.h"

namespace brisolt {
namespace {

using namespace std::chrono_literals;

// Runs a shell snippet through /bin/sh (the runner itself never uses a shell).
std::string run_sh(const std::string& script, std::chrono::milliseconds timeout = 10s) {
    return run({"/bin/sh", "-c", script}, {.timeout = timeout});
}

TEST(Runner, ReturnsStdoutWithLineEndsNormalised) {
    EXPECT_EQ(run_sh("printf 'a\\r\\nb\\rc\\n'; printf 'noise' >&2"), "a\nb\nc\n");
    EXPECT_EQ(run({"/bin/echo", "x y", "$HOME"}), "x y $HOME\n");  // no shell in between
}

TEST(Runner, NonZeroStatusBecomesDeviceCommandError) {
    struct Case {
        std::string script, details, message_start;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", "err\n", "La commande USB a échoué."},
        {"echo only-out; exit 1", "only-out\n", "La commande USB a échoué."},
        {"exit 1", "Command failed", "La commande USB a échoué."},
        {"echo 'java.lang.SecurityException: no' >&2; exit 1", "java.lang.SecurityException: no\n",
         "Android a refusé l’ouverture de cet écran."},
        {"kill -9 $$", "Command failed", "La commande USB a échoué."},  // a signal is not 0
    };
    for (const auto& c : cases) {
        try {
            run_sh(c.script);
            ADD_FAILURE() << "no failure for " << c.script;
        } catch (const DeviceCommandError& e) {
            EXPECT_EQ(e.details, c.details) << c.script;
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
    }
}

TEST(Runner, TimeOutKillsTheProgramAndNamesCommandAndLimit) {
    test::TempDir dir;
    const test::RunLog log(dir.path() / "runs.jsonl");
    test::ScopedEnv env(log.env());
    try {
        run({"/bin/sleep", "30"}, {.timeout = 300ms});
        FAIL() << "no time-out";
    } catch (const CheckError&) {
        FAIL() << "a time-out is not a CheckError";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/bin/sleep 30"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("0.3 s"), std::string::npos) << e.what();
    }
    if (!settings::TEST_SEAMS) GTEST_SKIP() << "the runner notes nothing in this build";
    // Killed at its limit by the runner's own clock, not run to its end, and gone once run()
    // has returned.
    const auto runs = log.records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"/bin/sleep", "30"}));
    EXPECT_TRUE(test::KilledAtItsTimeOut(runs[0], 300ms));
    EXPECT_FALSE(test::running(runs[0].pid));
}

// A test build's record: every command started, in the order they ended, with its limit; only a
// time-out is a kill.
TEST(Runner, ATestBuildNotesEachCommandAndOnlyATimeOutAsAKill) {
    if (!settings::TEST_SEAMS) GTEST_SKIP() << "the runner notes nothing in this build";
    test::TempDir dir;
    const test::RunLog log(dir.path() / "runs.jsonl");
    {
        test::ScopedEnv env(log.env());
        run_sh("exit 0", 7s);
        EXPECT_THROW(run_sh("exit 3", 8s), DeviceCommandError);
        EXPECT_THROW(run_sh("sleep 30", 200ms), std::runtime_error);
        EXPECT_THROW(run({"/nonexistent/adb"}), std::runtime_error);  // never started
    }
    run_sh("exit 0");  // noted nowhere
    const auto runs = log.records();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"/bin/sh", "-c", "exit 0"}));
    EXPECT_EQ(runs[0].limit, 7s);
    EXPECT_FALSE(runs[0].killed);
    EXPECT_EQ(runs[1].limit, 8s);
    EXPECT_FALSE(runs[1].killed);
    EXPECT_TRUE(test::KilledAtItsTimeOut(runs[2], 200ms));
    EXPECT_LE(runs[0].started, runs[1].started);
    EXPECT_LE(runs[1].started, runs[2].started);
    EXPECT_NE(runs[0].pid, runs[1].pid);
}

TEST(Runner, ProgramThatCannotStartNamesTheCause) {
    try {
        run({"/nonexistent/adb", "devices"});
        FAIL();
    } catch (const CheckError&) {
        FAIL() << "not a CheckError";
    } catch (const std::runtime_error& e) {
        std::string text = e.what();
        EXPECT_NE(text.find("/nonexistent/adb"), std::string::npos) << text;
        EXPECT_NE(text.find("No such file"), std::string::npos) << text;
    }
}

TEST(Runner, InvalidUtf8OnSuccessIsACheckErrorAndOnFailureKeepsTheReason) {
    // What a program that succeeded printed is parsed: it must be text.
    EXPECT_THROW(run_sh("printf 'ok\\377'"), CheckError);
    EXPECT_THROW(run_sh("printf '\\300\\200'"), CheckError);  // overlong form
    EXPECT_EQ(run_sh("printf 'caf\\303\\251'; printf '\\377' >&2"), "café");
    // A failure says why, whatever stray byte its message carries.
    const struct {
        const char* script;
        const char* details;
    } failures[] = {
        {"printf 'adb: failed to install \\377x.apk: Failure [INSTALL_FAILED_OLDER_SDK]\\n' >&2; exit 1",
         "adb: failed to install \xEF\xBF\xBDx.apk: Failure [INSTALL_FAILED_OLDER_SDK]\n"},
        {"printf 'caf\\303\\251 \\300\\200 \\357\\277\\275'; exit 2",
         "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD"},
    };
    for (const auto& f : failures) {
        try {
            run_sh(f.script);
            ADD_FAILURE() << f.script;
        } catch (const DeviceCommandError& e) {
            EXPECT_EQ(e.details, f.details) << f.script;
        }
    }
}

// A tool that believes it writes to a colour terminal (esptool 5 does, into a pipe, whenever
// TERM names one): neither the returned output nor a failure's details keep the sequences.
TEST(Runner, TerminalEscapesNeverReachTheOutputOrTheDetails) {
    EXPECT_EQ(run_sh("printf '\\033[0;33mWarning:\\033[0m no chip ID\\n"
                     "\\033[1A\\033[2KStub flasher running.\\r\\n'"),
              "Warning: no chip ID\nStub flasher running.\n");
    try {
        run_sh("printf '\\033[1;31m\\nA fatal error occurred: x\\033[0m\\n' >&2; exit 2");
        FAIL() << "no failure";
    } catch (const DeviceCommandError& e) {
        EXPECT_EQ(e.details, "\nA fatal error occurred: x\n");
    }
}

TEST(Runner, ReadsBothOutputsTogetherSoNeitherPipeBlocks) {
    // 1 MiB on each pipe, stderr first: a runner reading only stdout until EOF would deadlock.
    std::string out = run_sh(
        "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
    EXPECT_EQ(out.size(), 1048576u);
}

// This test process's own standard input, replaced for one scope by `fd`, or closed (-1).
class ScopedStdin {
  public:
    explicit ScopedStdin(int fd) : saved_(::fcntl(0, F_DUPFD_CLOEXEC, 3)) {
        if (fd >= 0)
            ::dup2(fd, 0);
        else
            ::close(0);
    }
    ~ScopedStdin() {
        if (saved_ < 0) {
            ::close(0);
            return;
        }
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    ScopedStdin(const ScopedStdin&) = delete;

  private:
    int saved_;
};

// Whatever the backend's own standard input is, a program it starts reads the null device (adb
// shell would forward anything else to the device), and has it open read-only on descriptor 0.
TEST(Runner, ChildrenReadTheNullDevice) {
    test::TempDir dir;
    const std::string log = (dir.path() / "fds").string();
    test::ScopedEnv env({{"BRISOLT_FD_LOG", log}});
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int file = ::open((dir.path() / "input").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    struct Case {
        const char* name;
        int stdin_fd;
    } cases[] = {{"a pipe", fds[0]}, {"a file open for writing", file}, {"closed", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(log, "");
        {
            ScopedStdin in(c.stdin_fd);
            EXPECT_EQ(run({BRISOLT_FD_LISTER}), "");
        }
        const std::string line = test::read_file(log);
        EXPECT_TRUE(line.ends_with(" stdin=null-readonly\n")) << line;
        EXPECT_TRUE(line.starts_with("0 1 2 ")) << line;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(file);
}

TEST(DeviceCommandError, MessageChosenOnWholeTextDetailsAreLast3000CodePoints) {
    std::string text = "Permission Denial: x" + std::string(1980, 'a') + std::string(3000, 'b');
    DeviceCommandError e(text);
    EXPECT_STREQ(e.what(),
                 "Android a refusé l’ouverture de cet écran. Mettez ZAVevuri et l’utilitaire à "
                 "jour.");
    EXPECT_EQ(e.details, std::string(3000, 'b'));

    // Code points, not bytes: 3001 two-byte letters keep 3000 of them.
    std::string accents;
    for (int i = 0; i < 3001; ++i) accents += "é";
    EXPECT_EQ(DeviceCommandError(accents).details.size(), 6000u);
    EXPECT_EQ(DeviceCommandError("short").details, "short");
}

}  // namespace
}  // namespace brisolt
