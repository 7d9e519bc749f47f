// Files of other audio formats named as MP3 files: a steady tone in 16-bit
// PCM holds byte runs that pass for Layer III headers, and a change walking
// them would rewrite samples. Such files are refused and left as they are;
// MP3 audio in a WAVE file is still MP3.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/run.h"

namespace {

struct Foreign {
    const char* name;
    const char* ffmpegArgs;  // output options; the input is a tone
};

const Foreign kForeign[] = {
    {"mono tone WAVE", "-ac 1 -f wav"},
    {"stereo tone WAVE", "-ac 2 -f wav"},
    {"RF64 WAVE", "-ac 1 -rf64 always -f wav"},
    {"AIFF", "-ac 1 -f aiff"},
    {"FLAC", "-ac 1 -f flac"},
};

TEST(ForeignFiles, AreRefusedAndLeftAlone) {
    TempDir dir;
    for (const Foreign& f : kForeign) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.file("x.mp3");
        const RunResult made = runProgram(
            "/bin/sh", {"-c", std::string("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=1 ") +
                                  f.ffmpegArgs + " \"$0\"",
                        path});
        ASSERT_EQ(made.status, 0) << made.err;
        const std::vector<unsigned char> before = readFileBytes(path);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"-q", "-r", "-c", "x.mp3"},
                                                     std::vector<std::string>{"-q", "-g", "2", "x.mp3"},
                                                     std::vector<std::string>{"-q", "-f", "-g", "2", "x.mp3"}}) {
            SCOPED_TRACE(args[1]);
            const RunResult r = runQuelmor(args, {}, dir.path());
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.out.find("Can't find any valid MP3 frames in file x.mp3\n"), std::string::npos) << r.out;
            EXPECT_TRUE(readFileBytes(path) == before);
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"x.mp3"});
        }
    }
}

// A WAVE file whose format is MPEG Layer III holds real frames: changed,
// and taken back exactly.
TEST(ForeignFiles, Mp3InWaveIsStillChanged) {
    TempDir dir;
    const std::string path = dir.file("w.mp3");
    const RunResult made = runProgram("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                 "sine=frequency=440:duration=2", "-c:a", "libmp3lame", "-b:a", "128k",
                                                 "-f", "wav", path});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<unsigned char> before = readFileBytes(path);
    ASSERT_EQ(runQuelmor({"-q", "-s", "s", "-g", "2", "w.mp3"}, {}, dir.path()).status, 0);
    EXPECT_FALSE(readFileBytes(path) == before);
    ASSERT_EQ(runQuelmor({"-q", "-s", "s", "-g", "-2", "w.mp3"}, {}, dir.path()).status, 0);
    EXPECT_TRUE(readFileBytes(path) == before);
}

}  // namespace
