// The ReplayGain TXXX frames of --id3v2 in MP3 files: what mutagen and
// ffprobe read back, every other frame kept byte for byte, in place and
// through a rewrite, the undo and the removal, and frames that follow a
// change made without the option.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"
#include "support/tags.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char* const kKeys[] = {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_ALBUM_GAIN",
                             "REPLAYGAIN_ALBUM_PEAK"};

void put32(Bytes& b, size_t at, uint32_t v, bool synchsafe) {
    for (int i = 3; i >= 0; --i, v >>= synchsafe ? 7 : 8)
        b[at + size_t(i)] = static_cast<unsigned char>(v & (synchsafe ? 0x7F : 0xFF));
}

Bytes frame(int version, const char* id, const Bytes& body) {
    Bytes f(10 + body.size(), 0);
    std::memcpy(f.data(), id, 4);
    put32(f, 4, uint32_t(body.size()), version == 4);
    std::copy(body.begin(), body.end(), f.begin() + 10);
    return f;
}

Bytes text(unsigned char encoding, const std::string& s) {
    Bytes b(1 + s.size(), encoding);
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}

// Title, artist, a cover, lyrics and a frame no reader knows, then padding.
Bytes otherFrames(int version) {
    Bytes cover = text(0, "image/jpeg");
    cover.push_back(0);
    cover.push_back(3);  // front cover
    cover.push_back(0);  // no description
    for (int i = 0; i < 600; ++i) cover.push_back(static_cast<unsigned char>(i * 37 + (i % 5 == 0 ? 0xFF : 0)));
    Bytes lyrics = text(1, "eng");
    const unsigned char utf16[] = {0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 'l', 0, 'a', 0, ' ', 0, 'l', 0, 'a', 0};
    lyrics.insert(lyrics.end(), utf16, utf16 + sizeof utf16);
    Bytes out;
    for (const Bytes& f : {frame(version, "TIT2", text(0, "A title")), frame(version, "TPE1", text(0, "Someone")),
                           frame(version, "APIC", cover), frame(version, "USLT", lyrics),
                           frame(version, "XQLM", Bytes{1, 2, 3, 0xFF, 0, 4})})
        out.insert(out.end(), f.begin(), f.end());
    return out;
}

Bytes tagOf(int version, const Bytes& frames, size_t padding) {
    Bytes t(10 + frames.size() + padding, 0);
    const unsigned char head[4] = {'I', 'D', '3', static_cast<unsigned char>(version)};
    std::copy(head, head + 4, t.begin());
    put32(t, 6, uint32_t(frames.size() + padding), true);
    std::copy(frames.begin(), frames.end(), t.begin() + 10);
    return t;
}

// The frames of the tag a file starts with, raw, by identifier and
// description (TXXX), and the tag's length and version.
struct TagView {
    int version = 0;
    size_t length = 0;
    std::vector<Bytes> others;  // every frame but the ReplayGain ones
    std::map<std::string, Bytes> replayGain;
};

TagView viewTag(const Bytes& f) {
    TagView v;
    if (f.size() < 10 || std::memcmp(f.data(), "ID3", 3) != 0) return v;
    v.version = f[3];
    const size_t end = 10 + (size_t(f[6]) << 21 | size_t(f[7]) << 14 | size_t(f[8]) << 7 | f[9]);
    v.length = end;
    for (size_t p = 10; p + 10 <= end && f[p] != 0;) {
        size_t n = 0;
        for (int i = 0; i < 4; ++i) n = v.version == 4 ? n << 7 | f[p + 4 + size_t(i)] : n << 8 | f[p + 4 + size_t(i)];
        const Bytes raw(f.begin() + long(p), f.begin() + long(p + 10 + n));
        const std::string desc =
            std::memcmp(&raw[0], "TXXX", 4) == 0 ? std::string(reinterpret_cast<const char*>(&raw[11])) : "";
        if (desc.rfind("REPLAYGAIN_", 0) == 0)
            v.replayGain[desc] = raw;
        else
            v.others.push_back(raw);
        p += 10 + n;
    }
    return v;
}

// What mutagen reads: "KEY=value" lines of the ReplayGain frames, then the
// other frames as mutagen shows them.
std::string mutagenView(const std::string& path) {
    const RunResult r =
        runProgram("/usr/bin/python3", {"-c",
                                        "import sys\n"
                                        "from mutagen.id3 import ID3\n"
                                        "t = ID3(sys.argv[1])\n"
                                        "for k in sorted(t.keys()):\n"
                                        "    v = t[k]\n"
                                        "    if k.startswith('TXXX:REPLAYGAIN_'): print(v.desc + '=' + v.text[0])\n"
                                        "print('--')\n"
                                        "for k in sorted(t.keys()):\n"
                                        "    if not k.startswith('TXXX:REPLAYGAIN_'): print(repr(t[k]))\n",
                                        path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string replayGainLines(const std::string& mutagen) { return mutagen.substr(0, mutagen.find("--\n")); }

// The ReplayGain lines the APE record asks for, as mutagen prints them.
std::string expectedLines(const ApeItems& ape) {
    std::map<std::string, std::string> sorted;
    for (const char* k : kKeys)
        if (!apeValue(ape, k).empty()) sorted[k] = apeValue(ape, k);
    std::string out;
    for (const auto& [k, v] : sorted) out += k + "=" + v + "\n";
    return out;
}

// A short, quiet MP3 (room for every change) without tags.
std::string shortMp3(const TempDir& dir) {
    Mp3Spec spec;
    spec.seconds = 1.5;
    spec.amplitude = 0.15;
    return makeMp3(dir.path(), "a.mp3", spec);
}

struct Id3Case {
    const char* name;
    int version;         // of the tag the file starts with; 0: none
    size_t padding;      // its padding
    const char* option;  // --id3v2 or --id3v2=N
    bool temp;           // -t
    bool rewrite;        // the first write must grow the tag
    int writtenVersion;
};

const Id3Case kCases[] = {
    {"v3InPlace", 3, 2048, "--id3v2", false, false, 3},    {"v3Rewrite", 3, 0, "--id3v2", false, true, 3},
    {"v4InPlaceTemp", 4, 2048, "--id3v2", true, false, 4}, {"v4Rewrite", 4, 0, "--id3v2", false, true, 4},
    {"v3ToV4", 3, 2048, "--id3v2=4", false, false, 4},     {"noTag", 0, 0, "--id3v2=3", false, true, 3},
    {"v4Told4", 4, 0, "--id3v2=4", true, true, 4},
};

class Id3v2Frames : public ::testing::TestWithParam<Id3Case> {
protected:
    void SetUp() override {
        file = shortMp3(dir);
        ASSERT_FALSE(file.empty());
        const Id3Case& c = GetParam();
        Bytes bytes = readFileBytes(file);
        if (c.version) {
            const Bytes tag = tagOf(c.version, otherFrames(c.version), c.padding);
            bytes.insert(bytes.begin(), tag.begin(), tag.end());
        }
        ASSERT_TRUE(writeFileBytes(file, bytes));
        ASSERT_TRUE(appendId3v1(file, "v1 title"));
        original = readFileBytes(file);
        originalAudio = decodeWithFfmpeg(file);
        ASSERT_FALSE(originalAudio.empty());
    }
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), GetParam().option);
        if (GetParam().temp) args.insert(args.begin(), "-t");
        args.push_back(file);
        return runQuelmor(args);
    }
    TempDir dir;
    std::string file;
    Bytes original;
    std::vector<float> originalAudio;
};

TEST_P(Id3v2Frames, PlayersReadTheRecordAndEveryOtherFrameStays) {
    const Id3Case& c = GetParam();
    const TagView before = viewTag(original);
    const std::string mutagenBefore = c.version ? mutagenView(file) : "";
    struct stat st0 {};
    ASSERT_EQ(stat(file.c_str(), &st0), 0);

    RunResult r = run({"-a", "-c", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes now = readFileBytes(file);
    TagView after = viewTag(now);
    const ApeItems ape = readApeItems(file);
    EXPECT_EQ(after.version, c.writtenVersion);
    EXPECT_EQ(after.replayGain.size(), 4u);
    const std::string mutagen = mutagenView(file);
    EXPECT_EQ(replayGainLines(mutagen), expectedLines(ape));
    if (c.version) {
        // The other frames: the same bytes in a tag of the same version,
        // what mutagen reads after a conversion.
        if (c.version == c.writtenVersion) {
            EXPECT_TRUE(after.others == before.others);
        }
        EXPECT_EQ(mutagen.substr(mutagen.find("--\n")), mutagenBefore.substr(mutagenBefore.find("--\n")));
    }
    EXPECT_EQ(after.length != before.length, c.rewrite);
    struct stat st1 {};
    ASSERT_EQ(stat(file.c_str(), &st1), 0);
    if (!c.rewrite && !c.temp) {
        EXPECT_EQ(st1.st_ino, st0.st_ino) << "written in place";
    }
    EXPECT_TRUE(Bytes(now.end() - 128, now.end()) == Bytes(original.end() - 128, original.end())) << "ID3v1 kept";

    const RunResult probe = runProgram("ffprobe", {"-v", "error", "-show_entries", "format_tags", "-of", "flat", file});
    for (const char* k : kKeys)
        EXPECT_NE(probe.out.find(std::string(k) + "=\"" + apeValue(ape, k) + "\""), std::string::npos) << probe.out;

    r = run({"-s", "c"});
    const RunResult json = run({"--json", "-s", "c"});
    for (const char* k : kKeys) {
        std::string line = "ID3v2 frame ";
        line.append(k).append(": ").append(apeValue(ape, k)).append("\n");
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        std::string item = "\"";
        item.append(k).append("\":\"").append(apeValue(ape, k)).append("\"");
        EXPECT_NE(json.out.find(item), std::string::npos) << json.out;
    }

    // The undo takes the frames along, and the removal takes them out.
    ASSERT_EQ(run({"-u", "-q"}).status, 0);
    EXPECT_EQ(replayGainLines(mutagenView(file)), expectedLines(readApeItems(file)));
    ASSERT_EQ(run({"-s", "d", "-q"}).status, 0);
    now = readFileBytes(file);
    after = viewTag(now);
    EXPECT_TRUE(after.replayGain.empty());
    // A tag made for the frames goes with them: the file is as it was.
    if (!c.version) {
        EXPECT_TRUE(now == original);
    }
    if (c.version == c.writtenVersion) {
        EXPECT_TRUE(after.others == before.others);
    }
    EXPECT_EQ(decodeWithFfmpeg(file), originalAudio);
}

INSTANTIATE_TEST_SUITE_P(Tags, Id3v2Frames, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Id3Case>& i) { return std::string(i.param.name); });

class Id3v2Follow : public ::testing::Test {
protected:
    void SetUp() override {
        file = shortMp3(dir);
        ASSERT_FALSE(file.empty());
    }
    void startWith(const Bytes& tag) {
        Bytes bytes = readFileBytes(file);
        bytes.insert(bytes.begin(), tag.begin(), tag.end());
        ASSERT_TRUE(writeFileBytes(file, bytes));
    }
    TempDir dir;
    std::string file;
};

// Without --id3v2 a change brings the frames a tag has in line with the
// record, and leaves a tag without them alone.
TEST_F(Id3v2Follow, FramesFollowAChangeMadeWithoutTheOption) {
    startWith(tagOf(4, otherFrames(4), 1024));
    ASSERT_EQ(runQuelmor({"-q", "-g", "1", file}).status, 0);
    const Bytes before = readFileBytes(file);
    ASSERT_EQ(runQuelmor({"-q", "-g", "2", file}).status, 0);
    const Bytes after = readFileBytes(file);
    const long tag = long(viewTag(before).length);
    ASSERT_GT(tag, 0);
    EXPECT_TRUE(Bytes(before.begin(), before.begin() + tag) == Bytes(after.begin(), after.begin() + tag));

    ASSERT_EQ(runQuelmor({"-q", "--id3v2", "-r", "-c", file}).status, 0);
    ASSERT_EQ(runQuelmor({"-q", "-g", "-3", file}).status, 0);
    const std::string lines = replayGainLines(mutagenView(file));
    EXPECT_EQ(lines, expectedLines(readApeItems(file)));
    EXPECT_NE(lines.find("REPLAYGAIN_TRACK_GAIN="), std::string::npos);
}

// A 2.2 tag is not rewritten unless a version is asked for: the record is
// still stored, the run fails, the tag stays; --id3v2=4 converts it.
TEST_F(Id3v2Follow, AnId3v22TagIsConvertedOnlyWhenAsked) {
    Bytes t{'I', 'D', '3', 2, 0, 0, 0, 0, 0, 0};
    const Bytes title = text(0, "Old");
    const Bytes tt2{'T', 'T', '2', 0, 0, static_cast<unsigned char>(title.size())};
    t.insert(t.end(), tt2.begin(), tt2.end());
    t.insert(t.end(), title.begin(), title.end());
    t.insert(t.end(), 200, 0);
    put32(t, 6, uint32_t(t.size() - 10), true);
    startWith(t);
    RunResult r = runQuelmor({"--id3v2", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("ID3v2 tag of " + file + " is not rewritten"), std::string::npos) << r.out << r.err;
    Bytes now = readFileBytes(file);
    EXPECT_TRUE(Bytes(now.begin(), now.begin() + long(t.size())) == t);
    EXPECT_FALSE(apeValue(readApeItems(file), "REPLAYGAIN_TRACK_GAIN").empty());

    r = runQuelmor({"-q", "--id3v2=4", file});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string m = mutagenView(file);
    EXPECT_EQ(replayGainLines(m), expectedLines(readApeItems(file)));
    EXPECT_NE(m.find("Old"), std::string::npos) << m;
}

// Only the versions that can be written are taken.
TEST_F(Id3v2Follow, AnUnknownVersionIsAUsageError) {
    for (const char* bad : {"--id3v2=2", "--id3v2=5", "--id3v2=", "--id3v2=34"}) {
        const RunResult r = runQuelmor({bad, file});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << bad << r.err;
    }
    EXPECT_EQ(viewTag(readFileBytes(file)).length, 0u);
}

// -s d takes out the frames of our record whether or not --id3v2 is given,
// and a tag left without a frame goes whole; frames beside no record of
// ours are someone else's and stay.
TEST_F(Id3v2Follow, DeletingTheRecordTakesItsFramesAlong) {
    struct Case {
        const char* label;
        bool tagged;             // the file starts with a tag of other frames
        bool foreign;            // its frames were written by another program, with no record of ours
        const char* deleteWith;  // the option -s d is given with ("" for none)
    };
    const Case cases[] = {
        {"noTag", false, false, ""}, {"noTagWithOption", false, false, "--id3v2"},
        {"tagged", true, false, ""}, {"taggedWithOption", true, false, "--id3v2=3"},
        {"foreign", true, true, ""},
    };
    const Bytes plain = readFileBytes(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes bytes = plain;
        if (c.tagged) {
            Bytes frames = otherFrames(4);
            if (c.foreign) {
                const Bytes f = frame(4, "TXXX", text(0, std::string("REPLAYGAIN_TRACK_GAIN") + '\0' + "-1.00 dB"));
                frames.insert(frames.end(), f.begin(), f.end());
            }
            const Bytes tag = tagOf(4, frames, 512);
            bytes.insert(bytes.begin(), tag.begin(), tag.end());
        }
        ASSERT_TRUE(writeFileBytes(file, bytes));
        if (!c.foreign) {
            ASSERT_EQ(runQuelmor({"-q", "--id3v2", file}).status, 0);
        }
        ASSERT_FALSE(replayGainLines(mutagenView(file)).empty());
        const TagView before = viewTag(readFileBytes(file));

        std::vector<std::string> args = {"-q", "-s", "d", file};
        if (*c.deleteWith) args.insert(args.begin(), c.deleteWith);
        ASSERT_EQ(runQuelmor(args).status, 0);
        const Bytes now = readFileBytes(file);
        if (c.foreign) {
            EXPECT_TRUE(now == bytes) << "someone else's frames are left alone";
            continue;
        }
        EXPECT_TRUE(viewTag(now).replayGain.empty());
        EXPECT_EQ(apeValue(readApeItems(file), "REPLAYGAIN_TRACK_GAIN"), "");
        if (c.tagged) {
            EXPECT_EQ(replayGainLines(mutagenView(file)), "");
            EXPECT_TRUE(viewTag(now).others == before.others);
        } else {
            EXPECT_TRUE(now == plain) << "the tag our frames came in is gone: " << now.size() << " bytes, not "
                                      << plain.size();
        }
    }
}

// A rewrite keeps the file's permission bits and, with -p, its times.
TEST_F(Id3v2Follow, ARewriteKeepsModeAndTimes) {
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(runQuelmor({"-q", "-p", "--id3v2", file}).status, 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(viewTag(readFileBytes(file)).replayGain.size(), 2u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.mp3"});
}

}  // namespace
