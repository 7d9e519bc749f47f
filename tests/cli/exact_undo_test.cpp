// Changes and their undo end to end: -u takes the changes back the way the
// record says they were made (wrapped or limited), fields the limits will
// hold are warned about before the change, and free-format files are
// changed and undone, or refused untouched.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/run.h"
#include "support/tags.h"

namespace {

using Bytes = std::vector<unsigned char>;
const std::string kErase = std::string(51, ' ') + "\r";

std::string warning(size_t fields, const std::string& name) {
    return "WARNING: " + std::to_string(fields) + " global_gain fields of " + name +
           " will be held at 0 or 255 by this change; undoing it cannot restore them\n";
}

struct Fixture {
    TempDir dir;
    std::string path;
    RunResult run(std::vector<std::string> args) { return runQuelmor(args, "", dir.path()); }
    // The file without its APE tag (the audio, as it was before any record).
    Bytes audio(size_t n) {
        Bytes b = readFileBytes(path);
        b.resize(std::min(b.size(), n));
        return b;
    }
};

// The audible fields of every fifth frame at `value`: near the ends of the
// range, where wrapping and limiting part ways.
Bytes nearTheEnds(const TempDir& dir, unsigned value) {
    Mp3Spec s;
    s.mode = ChannelMode::Stereo;
    s.crc = true;
    s.seconds = 1.0;
    const std::string src = makeMp3(dir.path(), "src.mp3", s);
    const Bytes b = setGainFields(readFileBytes(src), value, [](size_t i, const GainField&, bool audio) {
        return audio && i % 5 == 0;
    });
    std::remove(src.c_str());
    return b;
}

size_t audibleAt(const Bytes& b, unsigned value) {
    return countGainFields(b, [&](size_t, const GainField& f, bool audio) {
        return audio && readBits8(b, f.bitOffset) == value;
    });
}

// -u follows the wrap flag of the record, whatever this run's -w says.
TEST(Undo, FollowsTheStoredWrapFlag) {
    struct Case {
        const char* name;
        unsigned value;
        std::vector<std::string> change;
        const char* storedAfterChange;
        std::vector<std::string> undo;
        bool undoWraps;
    };
    const Case cases[] = {
        {"wrapped_change_plain_undo", 254, {"-q", "-w", "-g", "2"}, "-002,-002,W", {"-q", "-u"}, true},
        {"wrapped_change_undo_through_a_copy", 1, {"-q", "-w", "-g", "-3"}, "+003,+003,W", {"-q", "-t", "-u"}, true},
        {"limited_change_undo_with_w", 1, {"-q", "-g", "-2"}, "+002,+002,N", {"-q", "-w", "-u"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const Bytes orig = nearTheEnds(f.dir, c.value);
        f.path = f.dir.file("a.mp3");
        ASSERT_TRUE(writeFileBytes(f.path, orig));
        std::vector<std::string> args = c.change;
        args.push_back("a.mp3");
        ASSERT_EQ(f.run(args).status, 0);
        // The record keeps the ReplayGain fields of lame's information frame, which the change cleared.
        const ApeItems afterChange = readApeItems(f.path);
        ASSERT_EQ(afterChange.size(), 2u);
        EXPECT_EQ(afterChange[0], (std::pair<std::string, std::string>{"TAVRICK_UNDO", c.storedAfterChange}));
        EXPECT_EQ(afterChange[1].first, "TAVRICK_INFO_GAIN");
        const Bytes changed = f.audio(orig.size());
        args = c.undo;
        args.push_back("a.mp3");
        const RunResult u = f.run(args);
        EXPECT_EQ(u.status, 0) << u.out << u.err;
        const int back = -std::stoi(c.change.back());
        EXPECT_TRUE(f.audio(orig.size()) ==
                    withInfoFrameOf(expectedAfterChange(changed, back, back, c.undoWraps), orig));
        if (c.undoWraps) {
            EXPECT_TRUE(f.audio(orig.size()) == orig) << "the wrapped change was not undone exactly";
        }
        EXPECT_EQ(readApeItems(f.path), (ApeItems{{"TAVRICK_UNDO", c.undoWraps ? "+000,+000,W" : "+000,+000,N"}}));
    }
}

// Fields with audio data that the limits will hold are counted and told on
// standard error before the change (also with -q); the change is made.
TEST(LimitedFields, WarnedBeforeTheChange) {
    Fixture f;
    const Bytes orig = nearTheEnds(f.dir, 254);
    const size_t held = audibleAt(orig, 254);
    ASSERT_GT(held, 0u);
    f.path = f.dir.file("a.mp3");
    ASSERT_TRUE(writeFileBytes(f.path, orig));

    RunResult r = f.run({"-g", "1", "a.mp3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Applying gain change of 1 to a.mp3...\n" + kErase + "\ndone\n") << "254 + 1 is not held";

    r = f.run({"-g", "2", "a.mp3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Applying gain change of 2 to a.mp3...\n" + warning(held, "a.mp3") + kErase + "\ndone\n");
    EXPECT_TRUE(f.audio(orig.size()) ==
                expectedAfterRecordedChange(expectedAfterRecordedChange(orig, 1, 1, false), 2, 2, false));

    const size_t atTop = audibleAt(f.audio(orig.size()), 255);
    r = f.run({"-q", "-s", "s", "-g", "1", "a.mp3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warning(atTop, "a.mp3"));
}

// Free-format files (lame --freeformat): analysed, changed and undone byte
// for byte, also with -f; a stream whose frames cannot all be found is
// refused with status 1 and left as it was.
TEST(FreeFormat, ChangedAndUndoneOrRefused) {
    Fixture f;
    Mp3Spec s;
    s.freeFormat = true;
    s.bitrate = 400;
    s.seconds = 1.5;
    f.path = makeMp3(f.dir.path(), "a.mp3", s);
    ASSERT_FALSE(f.path.empty());
    const Bytes orig = readFileBytes(f.path);

    for (const std::vector<std::string>& change : {std::vector<std::string>{"-q", "-g", "1", "a.mp3"},
                                                   std::vector<std::string>{"-q", "-f", "-g", "2", "a.mp3"}}) {
        SCOPED_TRACE(change[2]);
        ASSERT_TRUE(writeFileBytes(f.path, orig));
        RunResult r = f.run(change);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const int n = std::stoi(change[change.size() - 2]);
        EXPECT_TRUE(f.audio(orig.size()) == expectedAfterRecordedChange(orig, n, n, false));
        r = f.run({"-q", "-u", "a.mp3"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        r = f.run({"-q", "-s", "d", "a.mp3"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(readFileBytes(f.path) == orig);
    }

    Bytes broken = orig;
    const auto frames = listFrames(orig);
    ASSERT_GT(frames.size(), 20u);
    broken.insert(broken.begin() + static_cast<long>(frames[10].offset), 50, 0);
    ASSERT_TRUE(writeFileBytes(f.path, broken));
    const RunResult r = f.run({"-q", "-g", "1", "a.mp3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nCan't change a.mp3: its free-format frames cannot all be found exactly; the file was not "
                     "changed\n");
    EXPECT_TRUE(readFileBytes(f.path) == broken);
    EXPECT_EQ(f.dir.entries(), (std::vector<std::string>{"a.mp3"}));
}

}  // namespace
