// Checks made where they are used: an MP4 file whose rewrite is about to
// take its place is opened for writing right then. When that open fails (a
// failing device, or a file made read-only during the run) the change is
// refused whole: the file as it was, its audio and its record, nothing left
// beside it.
#include <gtest/gtest.h>

#include <cerrno>

#include "crash/crash_util.h"

namespace {

using namespace crashtest;

TEST(PointOfUse, AnMp4FileThatCannotBeOpenedForWritingAtItsRewriteIsLeftAsItWas) {
    ScratchDir root;
    const std::string fixDir = root.file("fixture");
    fs::create_directories(fixDir);
    aactest::M4aSpec s;
    s.seconds = 1.0;
    const std::string made = aactest::makeM4a(fixDir, "t", s);
    ASSERT_FALSE(made.empty());
    const Bytes original = readFileBytes(made);
    const std::string dir = root.file("run");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", "-g", "2", "t.m4a"}, std::vector<std::string>{"-q", "-r", "-c", "t.m4a"}}) {
        SCOPED_TRACE(joined(args));
        // The open comes right after the rewrite is synced, its first sync.
        freshCopies(dir, {made});
        const Traced list = traceQuelmor(args, dir, 0, true, true);
        if (!list.noPtrace.empty()) GTEST_SKIP() << list.noPtrace;
        ASSERT_EQ(list.status, 0) << list.err;
        long long synced = 0;
        for (size_t c = 0; c < list.changes.size() && !synced; ++c)
            if (list.changes[c].find("fsync") != std::string::npos) synced = list.changeAt[c];
        ASSERT_GT(synced, 0);

        freshCopies(dir, {made});
        const Traced t =
            traceQuelmor(args, dir, 0, false, false, {"--fail", std::to_string(synced + 1), std::to_string(EIO)});
        ASSERT_NE(t.killed.find("syscall 257"), std::string::npos) << "not the open: " << t.killed;
        EXPECT_EQ(t.status, 1);
        EXPECT_NE(t.out.find("Error: could not rewrite t.m4a: can't open t.m4a for modifying: Input/output error"),
                  std::string::npos)
            << t.out << t.err;
        EXPECT_TRUE(readFileBytes(dir + "/t.m4a") == original) << "the file changed";
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"t.m4a"});
    }
}

// A rename that fails once the rewrite was checked leaves the file as it
// was and keeps the rewrite for the user, under the name told.
TEST(PointOfUse, AFailedRenameKeepsTheRewriteUnderItsTemporaryName) {
    ScratchDir root;
    const std::string fixDir = root.file("fixture");
    fs::create_directories(fixDir);
    aactest::M4aSpec s;
    s.seconds = 1.0;
    const std::string made = aactest::makeM4a(fixDir, "t", s);
    ASSERT_FALSE(made.empty());
    const Bytes original = readFileBytes(made);
    const std::string dir = root.file("run");
    const std::vector<std::string> args{"-q", "-g", "2", "t.m4a"};
    freshCopies(dir, {made});
    const Traced list = traceQuelmor(args, dir, 0, true, true);
    if (!list.noPtrace.empty()) GTEST_SKIP() << list.noPtrace;
    long long rename = 0;
    for (size_t c = 0; c < list.changes.size() && !rename; ++c)
        if (list.changes[c].rfind(" rename", 0) == 0) rename = static_cast<long long>(c) + 1;
    ASSERT_GT(rename, 0);
    freshCopies(dir, {made});
    const Traced t = traceQuelmor(args, dir, rename, true, false, {"--fail", std::to_string(rename), "1"});
    EXPECT_EQ(t.status, 1);
    const std::string lead = "Your output file is named ";
    const size_t at = t.err.find(lead);
    ASSERT_NE(at, std::string::npos) << t.out << t.err;
    const std::string kept = fs::path(t.err.substr(at + lead.size())).filename().string();
    EXPECT_TRUE(readFileBytes(dir + "/t.m4a") == original) << "the file changed";
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{kept, "t.m4a"}));
}

}  // namespace
