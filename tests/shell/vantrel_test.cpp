// Vantrel as a whole program: its window, its exit statuses, and quelmor's build without GTK.
#include "child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shelltest::Child;
using shelltest::EnvChange;

namespace {

// Walks PATH by hand, so that a missing tool can lead to a skipped test instead of a failure when
// it is started. An empty entry, as in "/usr/bin::/bin", leaves just the program name, which is
// then looked up in the current folder; an unset PATH counts as one such entry.
bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    // The <= lets an empty entry at the very end be looked at too. After the last entry start
    // becomes size + 1, which ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// Where GTK is missing, or switched off, the tree configures without Vantrel: quelmor and
// its tests are all there.
struct NoGtkCase {
    const char* name;
    bool hideGtk;  // true: pkg-config cannot find GTK; false: the option switches it off
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const NoGtkCase& c, std::ostream* os) { *os << c.name; }

class BuildWithoutGtk : public ::testing::TestWithParam<NoGtkCase> {
protected:
    void SetUp() override
    {
        // The case name and the process id keep the two cases, and test programs running side by
        // side, out of each other's folders.
        dir = fs::temp_directory_path() /
              ("vantrel-nogtk-" + std::string(GetParam().name) + "-" + std::to_string(::getpid()));
        // A run that was killed may have left a folder under the same process id, and a stale
        // CMake cache in it would decide the result.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Lists the search folders in the order of their precedence: PKG_CONFIG_PATH first, then
    // pkg-config's own path, or the fixed list above if pkg-config cannot be asked.
    // pkgConfigWithoutGtk relies on this order.
    static std::vector<std::string> pkgConfigFolders()
    {
        Child query;
        std::string path = "/usr/lib/x86_64-linux-gnu/pkgconfig:/usr/lib/pkgconfig:/usr/share/pkgconfig";
        if (shelltest::runToEnd(query, {"pkg-config", "--variable", "pc_path", "pkg-config"}, {}, 30s) &&
            query.exitCode() == 0 && !query.out.empty())
            path = query.out.substr(0, query.out.find('\n'));
        if (const char* extra = std::getenv("PKG_CONFIG_PATH"); extra && *extra)
            path = std::string(extra) + ":" + path;
        std::vector<std::string> folders;
        for (size_t start = 0; start <= path.size();) {
            size_t end = std::min(path.find(':', start), path.size());
            // Without another colon find gives npos, which min turns into the end of the string.
            // "/a:/b" yields "/a" for 0 to 2, then "/b" for 3 to 5, and start = 6 ends the loop.
            folders.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        return folders;
    }

    // A pkg-config search folder with every module of this machine except GTK 3.
    fs::path pkgConfigWithoutGtk()
    {
        fs::path pcDir = dir / "pkgconfig";
        fs::create_directories(pcDir);
        for (const std::string& folder : pkgConfigFolders()) {
            std::error_code ec;
            // With the error code, a folder that does not exist gives an empty range instead of an
            // exception, so stale entries in the search path do no harm.
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                fs::path name = entry.path().filename();
                // The first folder that has a module wins, as in pkg-config's own search. Without
                // the exists check a second module of the same name would make create_symlink
                // throw.
                if (name.extension() != ".pc" || name == "gtk+-3.0.pc" || fs::exists(pcDir / name))
                    continue;
                fs::create_symlink(entry.path(), pcDir / name);
            }
        }
        return pcDir;
    }

    fs::path dir;
};

TEST_P(BuildWithoutGtk, QuelmorStillConfigures)
{
    if (!onPath("cmake"))
        GTEST_SKIP() << "cmake is not on PATH";
    const NoGtkCase& c = GetParam();
    fs::path build = dir / "build";
    std::vector<std::string> args = {"cmake", "-S", QUELMOR_SOURCE_DIR, "-B", build.string(),
                                     "-DCMAKE_BUILD_TYPE=Release"};
    std::vector<EnvChange> env;
    // PKG_CONFIG_LIBDIR replaces pkg-config's built-in path, but PKG_CONFIG_PATH is searched
    // besides it and could bring GTK back, so both have to be changed.
    if (c.hideGtk) {
        env = {{"PKG_CONFIG_LIBDIR", false, pkgConfigWithoutGtk().string()},
               {"PKG_CONFIG_PATH", true, ""}};
    } else {
        args.push_back("-DQUELMOR_WITH_GTK=OFF");
    }
    Child configure;
    ASSERT_TRUE(shelltest::runToEnd(configure, args, env, 240s)) << "cmake did not finish";
    EXPECT_EQ(configure.exitCode(), 0) << configure.out << configure.err;
    // Both cases configure with status 0; the message tells that GTK was left out for the reason
    // this case is about.
    EXPECT_NE(configure.out.find(c.message), std::string::npos) << configure.out;

    // The help target lists what could be built without building it, so the check stays quick.
    Child targets;
    ASSERT_TRUE(shelltest::runToEnd(targets, {"cmake", "--build", build.string(), "--target", "help"},
                                    {}, 60s));
    EXPECT_EQ(targets.exitCode(), 0) << targets.err;
    for (const char* wanted : {"quelmor", "quelmor_runtime", "shell_vantrel_test", "shell_scriptkit_test"}) {
        SCOPED_TRACE(wanted);
        // Makefile generators print lines such as "... quelmor". The leading dots and the newline
        // make the whole name count: "quelmor" does not match the line of "quelmor_runtime".
        EXPECT_NE(targets.out.find(std::string("... ") + wanted + "\n"), std::string::npos);
    }
    for (const char* unwanted : {"vantrel", "vantrel_kit"}) {
        SCOPED_TRACE(unwanted);
        // For the same reason the wanted "shell_vantrel_test" is not taken for "vantrel".
        EXPECT_EQ(targets.out.find(std::string("... ") + unwanted + "\n"), std::string::npos);
    }
}

// The names end up in the test names, where GoogleTest takes letters, digits and underscores, and
// in the folder name made by SetUp.
INSTANTIATE_TEST_SUITE_P(
    Ways, BuildWithoutGtk,
    ::testing::Values(NoGtkCase{"OptionOff", false, "QUELMOR_WITH_GTK is OFF: Vantrel is not built"},
                      NoGtkCase{"GtkMissing", true, "GTK 3 (gtk+-3.0) not found: Vantrel is not built"}),
    [](const ::testing::TestParamInfo<NoGtkCase>& info) { return std::string(info.param.name); });

#ifdef VANTREL_BIN

namespace {

// A private X server for the tests of one program run, on a display it picks itself.
class XServer : public ::testing::Test {
protected:
    // Starts one server for a whole suite. Failures are not reported here: display stays empty,
    // and SetUp turns that into a skip or a failure for the test at hand.
    static void SetUpTestSuite()
    {
        if (!onPath("Xvfb"))
            return;
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid_t pid = ::fork();
        if (pid == 0) {
            // Between fork and exec the child makes plain system calls only. The pipe's writing
            // end moves to descriptor 3, the number handed to -displayfd, and _exit leaves without
            // running the parent's exit handlers.
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::dup2(fds[1], 3);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
                     "640x480x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // A failed fork leaves -1 here, which TearDownTestSuite passes over.
        serverPid = pid;
        // The server writes its display number once it accepts connections.
        std::string number;
        auto deadline = shelltest::Clock::now() + 20s;
        // The number may arrive in pieces, so reading goes on up to the newline. The short poll
        // lets the deadline be checked even if the server stays silent.
        while (number.find('\n') == std::string::npos && shelltest::Clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 500) > 0) {
                char buf[32];
                ssize_t got = ::read(fds[0], buf, sizeof buf);
                // End of file means that the server is gone, for instance because exec failed. It
                // is seen here because the parent has closed its own writing end.
                if (got <= 0)
                    break;
                number.append(buf, static_cast<size_t>(got));
            }
        }
        ::close(fds[0]);
        // "99" and a newline become ":99"; without a newline the number may be incomplete and is
        // not used.
        size_t end = number.find('\n');
        if (end != std::string::npos && end > 0)
            display = std::string(1, ':').append(number, 0, end);
    }

    static void TearDownTestSuite()
    {
        // The test for a positive id matters: kill with -1 would signal every process this user
        // may signal.
        if (serverPid > 0) {
            ::kill(serverPid, SIGTERM);
            int st;
            // Waits up to 100 times 50 ms, about five seconds, for the server to go by itself.
            for (int i = 0; i < 100 && ::waitpid(serverPid, &st, WNOHANG) == 0; ++i)
                ::usleep(50000);
            // If the loop has already reaped the server, waitpid gives -1 here and nothing is
            // killed; 0 means that it still runs.
            if (::waitpid(serverPid, &st, WNOHANG) == 0) {
                ::kill(serverPid, SIGKILL);
                ::waitpid(serverPid, &st, 0);
            }
        }
        // These statics are shared by all suites built on this class, so the next suite must find
        // them as at the start.
        serverPid = -1;
        display.clear();
    }

    void SetUp() override
    {
        if (!onPath("Xvfb"))
            GTEST_SKIP() << "Xvfb is not installed";
        // Xvfb is installed but gave no display: that is a failure, not a reason to skip.
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    }

    // Ties GTK to the private server: without the Wayland change and the forced x11 backend the
    // window could open on the desktop of whoever runs the tests. NO_AT_BRIDGE keeps the
    // accessibility bridge out.
    static std::vector<EnvChange> onDisplay()
    {
        return {{"DISPLAY", false, display}, {"WAYLAND_DISPLAY", true, ""},
                {"GDK_BACKEND", false, "x11"}, {"NO_AT_BRIDGE", false, "1"}};
    }

    static inline pid_t serverPid = -1;
    static inline std::string display;
};

// stdoutIs is compared as a whole, while stderrHas need only occur somewhere in the error output.
struct ScriptCase {
    const char* name;
    const char* script;
    int status;
    const char* stdoutIs;
    const char* stderrHas;
};

// Names the case after its script in test listings.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class VantrelScript : public XServer, public ::testing::WithParamInterface<ScriptCase> {};

// A start-up script runs once the window shows; its quit status, a window close or a
// failing statement decide how the process ends.
TEST_P(VantrelScript, EndsWithTheMainLoopStatus)
{
    const ScriptCase& c = GetParam();
    Child app;
    ASSERT_TRUE(shelltest::runToEnd(app, {VANTREL_BIN, "--script", c.script}, onDisplay(), 60s))
        << "vantrel did not end";
    // A death by signal has no exit status, so it is ruled out before the status is compared.
    ASSERT_TRUE(app.exited()) << "status " << app.status;
    EXPECT_EQ(app.exitCode(), c.status) << app.err;
    EXPECT_EQ(app.out, c.stdoutIs);
    EXPECT_NE(app.err.find(c.stderrHas), std::string::npos) << app.err;
}

// An exit status has eight bits: 255 is the largest that gets through, and 256 would reach the
// parent as 0, so it has to be refused. In UnknownCommand the window line shows that the first
// statement ran, and status 2 instead of 3 that the last one did not.
INSTANTIATE_TEST_SUITE_P(
    Scripts, VantrelScript,
    ::testing::Values(ScriptCase{"WindowsThenQuit3", "windows; quit 3", 3, "window: Vantrel\n", ""},
                      ScriptCase{"NewlineSeparated", "windows\nquit 255", 255, "window: Vantrel\n", ""},
                      ScriptCase{"QuitPlain", "quit", 0, "", ""},
                      ScriptCase{"Close", "close", 0, "", ""},
                      ScriptCase{"StopsAtFirstQuit", "quit 4; quit 5; windows", 4, "", ""},
                      ScriptCase{"StatusTooLarge", "quit 256", 2, "", "not an exit status"},
                      ScriptCase{"StatusNegative", "quit -1", 2, "", "not an exit status"},
                      ScriptCase{"UnknownCommand", "windows; frobnicate; quit 3", 2, "window: Vantrel\n",
                                 "unknown command \"frobnicate\""}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

class VantrelSignal : public XServer, public ::testing::WithParamInterface<int> {};

// Asked to end from outside while its window is up, Vantrel leaves its main loop and exits
// normally with the loop's status instead of dying from the signal.
TEST_P(VantrelSignal, QuitsTheMainLoop)
{
    Child app;
    ASSERT_TRUE(app.start({VANTREL_BIN, "--script", "windows"}, onDisplay()));
    // The script has no quit, so the program stays up. Waiting for its line means that the signal
    // comes after start-up, not while the default action could still end the process.
    ASSERT_TRUE(app.waitForOutput("window: Vantrel\n", 30s)) << app.out << app.err;

    // The X server itself, not only the toolkit, has the window.
    if (onPath("xwininfo")) {
        Child tree;
        ASSERT_TRUE(shelltest::runToEnd(tree, {"xwininfo", "-root", "-tree"}, onDisplay(), 20s));
        // xwininfo prints the title first, then the window class as its instance and class names.
        EXPECT_NE(tree.out.find("\"Vantrel\": (\"vantrel\" \"Vantrel\")"), std::string::npos)
            << tree.out;
    }

    ASSERT_TRUE(app.signal(GetParam()));
    ASSERT_TRUE(app.wait(30s)) << "vantrel did not end";
    // Tells a normal exit from a death by the very signal that was sent.
    ASSERT_TRUE(app.exited()) << "status " << app.status;
    EXPECT_EQ(app.exitCode(), 0) << app.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, VantrelSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // glibc gives the name without its prefix, "TERM" for SIGTERM, which
                             // fits into a test name.
                             return std::string(sigabbrev_np(info.param));
                         });

using VantrelArguments = XServer;

TEST_F(VantrelArguments, UnknownArgumentIsRefused)
{
    Child app;
    ASSERT_TRUE(shelltest::runToEnd(app, {VANTREL_BIN, "--frob"}, onDisplay(), 60s));
    EXPECT_EQ(app.exitCode(), 2);
    EXPECT_NE(app.err.find("unknown argument \"--frob\""), std::string::npos) << app.err;
}

// The way a user would run it on a headless machine.
TEST(VantrelXvfbRun, ShowsItsWindow)
{
    if (!onPath("xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";
    Child app;
    // -a lets xvfb-run look for a free display number, and it hands on the status of the program
    // it ran, hence the 7 below.
    ASSERT_TRUE(shelltest::runToEnd(app, {"xvfb-run", "-a", VANTREL_BIN, "--script", "windows; quit 7"},
                                    {{"NO_AT_BRIDGE", false, "1"}}, 90s))
        << "xvfb-run did not end";
    EXPECT_EQ(app.exitCode(), 7) << app.out << app.err;
    EXPECT_NE(app.out.find("window: Vantrel\n"), std::string::npos) << app.out;
}

using VantrelWithoutQuelmor = XServer;

// Where no quelmor is beside the program or on PATH, the window says so and the program
// still ends normally.
TEST_F(VantrelWithoutQuelmor, SaysSoAndEndsCleanly) {
    const fs::path dir = fs::temp_directory_path() / ("vantrel-alone-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The copy stands alone in a new folder, away from a quelmor that the build may have put
    // beside the original.
    fs::copy_file(VANTREL_BIN, dir / "vantrel");
    Child app;
    std::vector<EnvChange> env = onDisplay();
    // PATH names just this folder, so the search there cannot find an installed quelmor either.
    env.push_back({"PATH", false, dir.string()});
    ASSERT_TRUE(shelltest::runToEnd(app, {(dir / "vantrel").string(), "--script", "message; quit"}, env, 60s));
    fs::remove_all(dir);
    EXPECT_EQ(app.exitCode(), 0) << app.err;
    EXPECT_NE(app.out.find("message: quelmor was not found"), std::string::npos) << app.out;
}

// Needs no X server, so it is a plain test. Both display variables are changed because GTK could
// otherwise fall back from one system to the other.
TEST(VantrelNoDisplay, EndsAtOnceWithAnError)
{
    Child app;
    ASSERT_TRUE(shelltest::runToEnd(app, {VANTREL_BIN},
                                    {{"DISPLAY", true, ""}, {"WAYLAND_DISPLAY", true, ""}}, 30s))
        << "vantrel did not end";
    EXPECT_EQ(app.exitCode(), 1);
    EXPECT_NE(app.err.find("cannot open display"), std::string::npos) << app.err;
}

}  // namespace

#endif  // VANTREL_BIN
