// Vantrel's scripting runtime: initialisation, statements and their errors, against a fake host.
#include <gtest/gtest.h>

#ifdef VANTREL_KIT

#include "shell/appkit.h"
#include "shell/scriptkit.h"

#include <string>
#include <vector>

namespace {

// Stands in for the window and the process: it notes each request in order instead of carrying it
// out, so a script with quit can run inside the test program.
class RecordingHost : public ScriptHost {
public:
    std::vector<std::string> windowTitles() override { return {"Vantrel", "Other"}; }
    void closeMainWindow() override { calls.push_back("close"); }
    void quit(int status) override { calls.push_back("quit " + std::to_string(status)); }
    void print(const std::string& line) override { calls.push_back("print " + line); }
    std::vector<std::string> calls;
};

// The runtime is shared state that outlives a test, so it is reset on both sides: before, for a
// known start, and after, so that later tests do not find it initialised.
class ScriptRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { resetScriptRuntime(); }
    void TearDown() override { resetScriptRuntime(); }
};

TEST_F(ScriptRuntimeTest, NothingRunsBeforeInitialisation)
{
    RecordingHost host;
    std::string error;
    EXPECT_FALSE(scriptRuntime().initialized);
    EXPECT_FALSE(runScript(host, "quit 3", error));
    EXPECT_EQ(error, "the scripting runtime is not initialised");
    EXPECT_TRUE(host.calls.empty());
}

// The main loop refuses to start, before touching any display, when the runtime is missing.
TEST_F(ScriptRuntimeTest, MainLoopChecksTheRuntimeFirst)
{
    // The count leaves out the closing null pointer, as it does for main. The script would quit
    // with 3, so a status of 1 shows that it never ran.
    const char* argv[] = {"vantrel", "--script", "quit 3", nullptr};
    testing::internal::CaptureStderr();
    int status = NSApplicationMain(3, argv);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "vantrel: the scripting runtime was not initialised\n");
}

TEST_F(ScriptRuntimeTest, InitialiseRegistersTheCommandsOnce)
{
    ASKInitialize();
    EXPECT_TRUE(scriptRuntime().initialized);
    EXPECT_EQ(scriptRuntime().commands.size(), 4u);
    // A second call must neither fail nor register the commands again, so the count stays at 4 and
    // does not become 8.
    ASKInitialize();
    EXPECT_EQ(scriptRuntime().commands.size(), 4u);
    resetScriptRuntime();
    EXPECT_FALSE(scriptRuntime().initialized);
    EXPECT_TRUE(scriptRuntime().commands.empty());
}

struct Case {
    const char* name;
    const char* script;
    bool ok;
    std::vector<std::string> calls;
    const char* error;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Taking the fixture as a base gives each parameter the same reset before and after, so every case
// starts from an uninitialised runtime.
class ScriptStatements : public ScriptRuntimeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ScriptStatements, RunInOrderUntilQuitOrError)
{
    const Case& c = GetParam();
    ASKInitialize();
    RecordingHost host;
    std::string error;
    // On success the error must stay empty. On failure the calls made before the bad statement
    // remain, since nothing is rolled back.
    EXPECT_EQ(runScript(host, c.script, error), c.ok);
    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(error, c.error);
}

// Statements end at a semicolon or a newline, and empty ones are skipped. quit without an argument
// means 0, and its argument is read as decimal: 0255 is 255, not the octal 173. In
// UnknownCommandStops, close has already run when bogus fails, and quit 2 is never reached. The
// overflow case has more digits than a 32-bit int can hold and must give the ordinary range
// message.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptStatements,
    ::testing::Values(
        Case{"Empty", "", true, {}, ""},
        Case{"OnlySeparators", " ; \n ;", true, {}, ""},
        Case{"Windows", "windows", true, {"print window: Vantrel", "print window: Other"}, ""},
        Case{"CloseThenQuit", "close; quit 9", true, {"close", "quit 9"}, ""},
        Case{"QuitStopsTheScript", "  quit  \n windows", true, {"quit 0"}, ""},
        Case{"LeadingZeros", "quit 0255", true, {"quit 255"}, ""},
        Case{"NothingAfterQuit", "quit 1; close", true, {"quit 1"}, ""},
        Case{"UnknownCommandStops", "close\nbogus\nquit 2", false, {"close"}, "unknown command \"bogus\""},
        Case{"StatusTooLarge", "quit 256", false, {}, "quit: \"256\" is not an exit status (0 to 255)"},
        Case{"StatusNegative", "quit -1", false, {}, "quit: \"-1\" is not an exit status (0 to 255)"},
        Case{"StatusNotANumber", "quit 3x", false, {}, "quit: \"3x\" is not an exit status (0 to 255)"},
        Case{"StatusOverflow", "quit 99999999999", false, {}, "quit: \"99999999999\" is not an exit status (0 to 255)"},
        Case{"QuitTwoArguments", "quit 1 2", false, {}, "quit takes at most one argument"},
        Case{"WindowsArgument", "windows now", false, {}, "windows takes no arguments"},
        Case{"CloseArgument", "close it", false, {}, "close takes no arguments"},
        Case{"NamesAreCaseSensitive", "QUIT", false, {}, "unknown command \"QUIT\""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

#else

// Without the kit this takes the place of the tests above, so the run reports a skip with its
// reason instead of showing nothing.
TEST(ScriptRuntime, NotBuilt)
{
    GTEST_SKIP() << "Vantrel is not built (GTK 3 not found or QUELMOR_WITH_GTK is OFF)";
}

#endif
