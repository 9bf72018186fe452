// The time-outs of the outside tools: the product's values, and the shorter ones a test build
// may be given so that a time-out is reached in seconds.
#include "backend/core/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "backend/android/adb.h"
#include "backend/bridge/bridge.h"
#include "tests/support/scoped_env.h"

namespace brisolt {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

class ToolTimeouts : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!settings::TEST_SEAMS) GTEST_SKIP() << "the time-outs are fixed in this build";
    }
};

// In every build: a product build never reads the setting, a test build without it keeps the
// product's values.
TEST(ToolTimeoutValues, TheProductValuesHoldWithoutTheSetting) {
    ::unsetenv("BRISOLT_TOOL_TIMEOUTS");
    EXPECT_EQ(bridge_tool_timeout(), 180s);
    EXPECT_EQ(bridge_reset_timeout(), 60s);
    EXPECT_EQ(adb_timeout(), 25s);
    EXPECT_EQ(adb_install_timeout(), 180s);
}

TEST_F(ToolTimeouts, TheSettingShortensTheNamedOnesAndAMalformedOneFails) {
    {
        test::ScopedEnv env(Env{{"BRISOLT_TOOL_TIMEOUTS", "bridge=3;adb=0.5;;bridge-reset=1.25"}});
        EXPECT_EQ(bridge_tool_timeout(), 3s);
        EXPECT_EQ(bridge_reset_timeout(), 1250ms);
        EXPECT_EQ(adb_timeout(), 500ms);
        EXPECT_EQ(adb_install_timeout(), 180s);  // not named: the product's
    }
    {
        // One command alone, the others keep what "bridge" (or the product) gives them.
        test::ScopedEnv env(Env{{"BRISOLT_TOOL_TIMEOUTS", "bridge=30;bridge-write-flash=4"}});
        EXPECT_EQ(bridge_tool_timeout("write-flash"), 4s);
        EXPECT_EQ(bridge_tool_timeout("read-flash"), 30s);
        EXPECT_EQ(bridge_tool_timeout(), 30s);
    }
    {
        test::ScopedEnv env(Env{{"BRISOLT_TOOL_TIMEOUTS", "bridge-write-flash=4"}});
        EXPECT_EQ(bridge_tool_timeout("chip-id"), 180s);
    }
    {
        test::ScopedEnv env(Env{{"BRISOLT_TOOL_TIMEOUTS", "adb=2;adb=4"}});
        EXPECT_EQ(adb_timeout(), 4s);  // the last one given
    }
    for (const char* bad : {"bridge", "bridge=", "=3", "bridge=0", "bridge=-1", "bridge=1.2345",
                            "bridge=3s", "bridge=1e3", "bridge=0x10", "bridge= 3"}) {
        test::ScopedEnv env(Env{{"BRISOLT_TOOL_TIMEOUTS", std::string("adb=1;") + bad}});
        try {
            adb_timeout();
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace brisolt
