// The APE tag store against files built byte by byte and against mutagen's APEv2 reader and writer.
#include "mp3/apetag.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "cli/runtime/settings.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// ---- building tags byte by byte ------------------------------------------

Bytes le32(uint32_t v) {
    // Lowest byte first whatever the host's byte order: 0x12345678 becomes the bytes 78 56 34 12.
    Bytes b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
}

// An item is value length, flags, key, a NUL, then the value, and the length counts the value
// alone. "Artist" with "Someone" takes 8 + 6 + 1 + 7 = 22 bytes. The size sums in the tests below
// rest on this layout.
Bytes apeItem(const std::string& key, const Bytes& value, uint32_t flags = 0) {
    return le32(static_cast<uint32_t>(value.size())) + le32(flags) + key + '\0' + value;
}

// Always 32 bytes: 8 of signature, four numbers of 4 bytes, 8 zero bytes. Header and footer share
// the layout and differ only in the flags given, so one builder serves both.
Bytes apeBlock(uint32_t version, uint32_t length, uint32_t count, uint32_t flags) {
    return "APETAGEX" + le32(version) + le32(length) + le32(count) + le32(flags) + Bytes(8, '\0');
}

Bytes concat(const std::vector<Bytes>& items) {
    Bytes all;
    for (const auto& i : items) all += i;
    return all;
}

// A version-2000 tag with header, as this program writes them.
Bytes apeTag(const std::vector<Bytes>& items) {
    const Bytes body = concat(items);
    // The length covers the items and the footer but not the header, so the whole tag is 32 bytes
    // longer than this number. A single 22-byte item gives 54 here and 86 bytes on disk.
    const uint32_t length = static_cast<uint32_t>(body.size()) + 32;
    const uint32_t n = static_cast<uint32_t>(items.size());
    return apeBlock(2000, length, n, 0xA0000000u) + body + apeBlock(2000, length, n, 0x80000000u);
}

// The resize pads with spaces to the fixed 128 bytes, and would also cut a title too long to fit.
Bytes id3v1(const std::string& title) {
    Bytes t = "TAG" + title;
    t.resize(128, ' ');
    return t;
}

// A Lyrics3 v2 block together with the ID3v1 tag that ends it.
Bytes lyrics3(const std::string& text, const std::string& sizeField = "") {
    // The text length must fit the five digits of the LYR field. With six digits the unsigned
    // subtraction 5 - 6 would wrap and the zero padding string could not be built.
    const Bytes body = "LYRICSBEGIN" "IND0000210" "LYR" + std::string(5 - std::to_string(text.size()).size(), '0') +
                       std::to_string(text.size()) + text;
    char size[16];
    // The six digits count from LYRICSBEGIN up to the size field itself, not the size field, the
    // end marker or the ID3v1 tag. For "words" that is 11 + 10 + 8 + 5 = 34, so "000034". A caller
    // passing sizeField replaces these digits to build a block that lies about its size.
    std::snprintf(size, sizeof size, "%06zu", body.size());
    return body + (sizeField.empty() ? std::string(size) : sizeField) + "LYRICS200" + id3v1("lyrics song");
}

// Stands in for the audio: the tag store only looks at the end of the file.
Bytes audioBlob(size_t n) {
    Bytes b(n, '\0');
    // A fixed seed makes the blob the same in every run, so a failure can be repeated. The top
    // byte of each step is used because the low bits of such a generator repeat after short
    // periods.
    uint32_t x = 12345;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    // FF FB is the start of an MPEG audio frame header. Writing both bytes means n must be at
    // least 2.
    b[0] = static_cast<char>(0xFF);
    b[1] = static_cast<char>(0xFB);
    return b;
}

// Shared by all the tests as the part of the file that must never change. Its size, 4000, is also
// the offset at which a recognised tag area is expected to begin.
const Bytes kAudio = audioBlob(4000);

struct MutagenItem {
    std::string key;
    // The kind as mutagen numbers it: 0 is text, and the cover art item in the foreign items test
    // is written with its BINARY kind instead.
    int kind;
    Bytes value;
};

Bytes fromHex(const std::string& hex) {
    Bytes out;
    // Takes two digits per byte, so "58" gives "X". An empty string gives an empty value, and the
    // loop bound leaves out an odd last digit instead of reading past the end.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// ---- fixture ---------------------------------------------------------------

class ApeTagStore : public ::testing::Test {
protected:
    void SetUp() override {
        // runStatus is global and outlives a single test. Tests compare gSuccess with an exact
        // value, so a failure provoked by an earlier one must not carry over.
        resetRunSettings();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/quelmor-apetag-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    void put(const std::string& file, const Bytes& data) const {
        // Opening cuts an existing file to nothing, which lets the loops below reuse one path. The
        // temporary stream closes at the end of the statement, so the bytes are out before the
        // store or Python opens the file.
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    Bytes get(const std::string& file) const {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        // Copies through the stream buffer, so NULs and line ends arrive unchanged. Formatted
        // reading would drop white space.
        ss << in.rdbuf();
        return ss.str();
    }

    std::string python(const std::string& script, const std::string& file) const {
        // The script stays behind in the fixture's directory. A test that counts the directory's
        // entries, as the shortening test does, must not call this or mutagenItems() before
        // counting.
        const std::string scriptFile = path("script.py");
        put(scriptFile, script);
        const std::string cmd = "/usr/bin/python3 '" + scriptFile + "' '" + file + "'";
        FILE* p = popen(cmd.c_str(), "r");
        // Only EXPECT checks are possible here: ASSERT returns without a value and does not
        // compile in a function that returns one. The later lines therefore cope with a null p
        // themselves.
        EXPECT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // The output was read to its end first, since a child with more to say than the pipe holds
        // would otherwise wait for a reader. Any status but 0, such as an uncaught Python
        // exception, fails the test and shows what was printed.
        EXPECT_EQ(p ? pclose(p) : -1, 0) << out;
        return out;
    }

    // The file's APE items as mutagen's APEv2 reader sees them, in file order.
    std::vector<MutagenItem> mutagenItems(const std::string& file) const {
        // Each item becomes one line of key, kind and value, parted by tabs. The value travels as
        // hex so that NULs, tabs or line ends inside it cannot break the line apart. A file
        // without an APE tag prints nothing and gives an empty list, not a failure.
        const std::string out = python(
            "import sys, mutagen.apev2 as ap\n"
            "try:\n"
            "    t = ap.APEv2(sys.argv[1])\n"
            "except ap.APENoHeaderError:\n"
            "    sys.exit(0)\n"
            "for k, v in t.items():\n"
            "    raw = v.value.encode('utf-8') if isinstance(v.value, str) else bytes(v.value)\n"
            "    print('%s\\t%d\\t%s' % (k, v.kind, raw.hex()))\n",
            file);
        std::vector<MutagenItem> items;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // For the line "Artist", tab, "0", tab, "58" the tabs sit at 6 and 8, which gives the
            // key "Artist", kind 0 and the value "X".
            const size_t a = line.find('\t'), b = line.find('\t', a + 1);
            items.push_back({line.substr(0, a), std::stoi(line.substr(a + 1, b - a - 1)), fromHex(line.substr(b + 1))});
        }
        return items;
    }

    std::string dir;
};

void expectTexts(const std::vector<MutagenItem>& got, const std::vector<std::pair<std::string, std::string>>& want) {
    // Fatal, because the loop indexes got by the size of want. It leaves only this helper, though;
    // the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].key, want[i].first) << "item " << i;
        EXPECT_EQ(got[i].kind, 0) << want[i].first;
        EXPECT_EQ(got[i].value, want[i].second) << want[i].first;
    }
}

// The values are picked for their text forms. -12.345678 is one character too long and is stored
// cut, not rounded, as "-12.34567 dB"; 1.2345678 is rounded to "1.234568"; 98 needs a leading
// zero; 0 and 255 are the two ends of a byte. The undo values carry both signs and the wrap flag.
TavrickTagInfo fullRecord() {
    TavrickTagInfo t{};
    t.haveTrackGain = t.haveTrackPeak = t.haveAlbumGain = t.haveAlbumPeak = 1;
    t.haveUndo = t.haveMinMaxGain = t.haveAlbumMinMaxGain = 1;
    t.trackGain = -12.345678;
    t.trackPeak = 0.987654;
    t.albumGain = 2.34;
    t.albumPeak = 1.2345678;
    t.undoLeft = -5;
    t.undoRight = 7;
    t.undoWrap = 1;
    t.minGain = 98;
    t.maxGain = 211;
    t.albumMinGain = 0;
    t.albumMaxGain = 255;
    t.dirty = 1;
    return t;
}

// ---- writing and reading back ---------------------------------------------

TEST_F(ApeTagStore, NewTagReadByMutagenWithTheStoredTexts) {
    const std::string f = path("a.mp3");
    put(f, kAudio);
    TavrickTagInfo info{};
    FileTagsStruct tags{};
    // A file without tags is a successful read: the result is 1 and tagOffset is the end of the
    // file, the place for a new tag. The write needs the tags filled in by this call.
    ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &info, &tags), 1);
    EXPECT_EQ(tags.tagOffset, static_cast<int32_t>(kAudio.size()));
    EXPECT_FALSE(haveAnyGainItem(info));

    info = fullRecord();
    ASSERT_EQ(WriteTavrickAPETag(stdioReport(), f.c_str(), &info, &tags, 0), 1);
    const Bytes out = get(f);
    // 64 is header plus footer, the rest are the seven items in file order. The first is 8 + 14 +
    // 1 + 7 = 30 for TAVRICK_MINMAX with "098,211"; a gain takes 8 + 21 + 1 + 12 = 42 and a peak 8
    // + 21 + 1 + 8 = 38.
    EXPECT_EQ(out.size(), kAudio.size() + 64 + 30 + 36 + 32 + 42 + 38 + 42 + 38);
    EXPECT_EQ(out.substr(0, kAudio.size()), kAudio);
    expectTexts(mutagenItems(f), {{"TAVRICK_MINMAX", "098,211"},
                                  {"TAVRICK_ALBUM_MINMAX", "000,255"},
                                  {"TAVRICK_UNDO", "-005,+007,W"},
                                  {"REPLAYGAIN_TRACK_GAIN", "-12.34567 dB"},
                                  {"REPLAYGAIN_TRACK_PEAK", "0.987654"},
                                  {"REPLAYGAIN_ALBUM_GAIN", "+2.340000 dB"},
                                  {"REPLAYGAIN_ALBUM_PEAK", "1.234568"}});

    TavrickTagInfo back{};
    FileTagsStruct backTags{};
    ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &back, &backTags), 1);
    EXPECT_EQ(backTags.tagOffset, static_cast<int32_t>(kAudio.size()));
    ASSERT_TRUE(backTags.apeTag);
    // All seven items are the program's own and go into the record, so nothing is left for the
    // foreign bytes. originalTagSize on the next line counts header and footer too.
    EXPECT_EQ(backTags.apeTag->otherFieldsSize, 0u);
    EXPECT_EQ(backTags.apeTag->originalTagSize, out.size() - kAudio.size());
    // What comes back is the stored text, not the number first given, so the sixth decimal of
    // -12.345678 is gone. The album peak likewise returns as 1.234568.
    EXPECT_DOUBLE_EQ(back.trackGain, -12.34567);
    EXPECT_DOUBLE_EQ(back.trackPeak, 0.987654);
    EXPECT_DOUBLE_EQ(back.albumGain, 2.34);
    EXPECT_DOUBLE_EQ(back.albumPeak, 1.234568);
    EXPECT_EQ(back.undoLeft, -5);
    EXPECT_EQ(back.undoRight, 7);
    EXPECT_EQ(back.undoWrap, 1);
    EXPECT_EQ(back.minGain, 98);
    EXPECT_EQ(back.maxGain, 211);
    EXPECT_EQ(back.albumMinGain, 0);
    EXPECT_EQ(back.albumMaxGain, 255);
    EXPECT_EQ(back.haveTrackGain + back.haveTrackPeak + back.haveAlbumGain + back.haveAlbumPeak + back.haveUndo +
                  back.haveMinMaxGain + back.haveAlbumMinMaxGain,
              7);

    // The same record written again leaves the file as it is.
    ASSERT_EQ(WriteTavrickAPETag(stdioReport(), f.c_str(), &back, &backTags, 0), 1);
    EXPECT_EQ(get(f), out);
}

TEST_F(ApeTagStore, ForeignItemsSurviveByteForByteAheadOfTheGainItems) {
    const std::string f = path("b.mp3");
    put(f, kAudio);
    python("import sys, mutagen.apev2 as ap\n"
           "t = ap.APEv2()\n"
           "t['Artist'] = 'Someone'\n"
           "t['Album'] = 'Thing \\u00e9'\n"
           "t['replaygain_track_gain'] = '-3.5 dB'\n"
           "t['Cover Art (Front)'] = ap.APEValue(b'cover.jpg\\x00\\x01\\x02\\xff\\x00', ap.BINARY)\n"
           "t['replaygain_track_peak'] = '0.5'\n"
           "t['Year'] = '1999'\n"
           "t.save(sys.argv[1])\n",
           f);
    const std::vector<MutagenItem> before = mutagenItems(f);
    ASSERT_EQ(before.size(), 6u);

    // The other program's items as raw bytes, in its order, gain items left out.
    const Bytes original = get(f);
    // The length field begins 12 bytes into the 32-byte footer, which is 20 bytes before the end
    // of the file. Its two low bytes are enough as long as this small tag stays under 64 KiB.
    const uint32_t length = static_cast<uint8_t>(original[original.size() - 20]) |
                            static_cast<uint8_t>(original[original.size() - 19]) << 8;
    Bytes kept;
    std::vector<MutagenItem> keptItems;
    {
        // The length leaves out the header, so counting it back from the end of the file lands on
        // the first item.
        size_t pos = original.size() - length;
        for (const auto& item : before) {
            const size_t size = 8 + item.key.size() + 1 + item.value.size();
            if (item.key.rfind("replaygain", 0) != 0) {
                kept += original.substr(pos, size);
                keptItems.push_back(item);
            }
            // Advances past left-out items as well; otherwise the items after them would be cut
            // from the wrong place.
            pos += size;
        }
    }
    ASSERT_EQ(keptItems.size(), 4u);

    TavrickTagInfo info{};
    FileTagsStruct tags{};
    ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &info, &tags), 1);
    EXPECT_EQ(tags.tagOffset, static_cast<int32_t>(kAudio.size()));
    EXPECT_EQ(info.haveTrackGain, 1);
    EXPECT_DOUBLE_EQ(info.trackGain, -3.5);
    EXPECT_EQ(info.haveTrackPeak, 1);
    EXPECT_DOUBLE_EQ(info.trackPeak, 0.5);
    EXPECT_EQ(info.haveAlbumGain + info.haveAlbumPeak + info.haveUndo + info.haveMinMaxGain, 0);
    ASSERT_TRUE(tags.apeTag);
    // Built with an explicit size because the cover art value holds NULs, at which a plain C
    // string would end.
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(tags.apeTag->otherFields.get()), tags.apeTag->otherFieldsSize), kept);

    info.haveUndo = 1;
    info.undoLeft = info.undoRight = -2;
    ASSERT_EQ(WriteTavrickAPETag(stdioReport(), f.c_str(), &info, &tags, 0), 1);
    const Bytes out = get(f);
    EXPECT_EQ(out.substr(0, kAudio.size()), kAudio);
    // The 32 skips the new header, so this pins the foreign items to the front of the tag,
    // unchanged and in their old order.
    EXPECT_EQ(out.substr(kAudio.size() + 32, kept.size()), kept);
    EXPECT_NE(out.find(Bytes("REPLAYGAIN_TRACK_GAIN\0", 22)), Bytes::npos);
    // The lower-case keys were read as gain items and come back in upper case. A lower-case key
    // still present would mean the old item was copied along as a foreign one and the value stored
    // twice.
    EXPECT_EQ(out.find("replaygain_"), Bytes::npos);

    const std::vector<MutagenItem> after = mutagenItems(f);
    ASSERT_EQ(after.size(), keptItems.size() + 3);
    for (size_t i = 0; i < keptItems.size(); ++i) {
        EXPECT_EQ(after[i].key, keptItems[i].key);
        EXPECT_EQ(after[i].kind, keptItems[i].kind);
        EXPECT_EQ(after[i].value, keptItems[i].value);
    }
    // The 4 is the number of kept items asserted above; what follows them is the new undo item and
    // the two gain items read from the other program's tag.
    expectTexts(std::vector<MutagenItem>(after.begin() + 4, after.end()), {{"TAVRICK_UNDO", "-002,-002,N"},
                                                   {"REPLAYGAIN_TRACK_GAIN", "-3.500000 dB"},
                                                   {"REPLAYGAIN_TRACK_PEAK", "0.500000"}});
}

// ---- trailing tags in any order and number ---------------------------------

TEST_F(ApeTagStore, TrailingTagsInAnyOrderComeOutByteForByte) {
    const Bytes ape = apeTag({apeItem("Artist", "Someone"), apeItem("REPLAYGAIN_TRACK_GAIN", "-3.000000 dB")});
    const Bytes farApe = apeTag({apeItem("Artist", "Other"), apeItem("REPLAYGAIN_TRACK_GAIN", "-5.000000 dB"),
                                 apeItem("REPLAYGAIN_ALBUM_GAIN", "-6.000000 dB")});
    const Bytes id3 = id3v1("song");
    const Bytes lyr = lyrics3("some words");
    struct Layout {
        const char* name;
        Bytes tail;
        Bytes expected;  // the tag area after writing the record as read
    };
    // The copies nearest to the audio are kept; a farther APE tag still gives
    // values for keys the nearer one lacks.
    const Bytes withAlbum = apeTag({apeItem("Artist", "Someone"), apeItem("REPLAYGAIN_TRACK_GAIN", "-3.000000 dB"),
                                    apeItem("REPLAYGAIN_ALBUM_GAIN", "-6.000000 dB")});
    // Writing always puts the APE tag first, so "id3v1 ape" comes out as APE then ID3v1. In "ape
    // id3v1 ape" the near track gain -3 wins over -5, the album gain -6 is taken over from the far
    // tag, and the far Artist is dropped. A Lyrics3 block brings its own ID3v1 tag, so one more
    // behind it is a farther copy and goes.
    const Layout layouts[] = {
        {"none", "", ""},
        {"id3v1", id3, id3},
        {"lyrics3", lyr, lyr},
        {"ape", ape, ape},
        {"ape id3v1", ape + id3, ape + id3},
        {"ape lyrics3", ape + lyr, ape + lyr},
        {"id3v1 ape", id3 + ape, ape + id3},
        {"lyrics3 ape", lyr + ape, ape + lyr},
        {"ape id3v1 ape", ape + id3 + farApe, withAlbum + id3},
        {"id3v1 id3v1", id3v1("near") + id3, id3v1("near")},
        {"ape lyrics3 id3v1", ape + lyr + id3v1("last"), ape + lyr},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string f = path("layout.mp3");
        put(f, kAudio + l.tail);
        TavrickTagInfo info{};
        FileTagsStruct tags{};
        EXPECT_EQ(trailingTagsOffset(f.c_str()), static_cast<int32_t>(kAudio.size()));
        ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &info, &tags), 1);
        EXPECT_EQ(tags.tagOffset, static_cast<int32_t>(kAudio.size()));
        // The size counts the whole block, its closing ID3v1 tag included, which is why it equals
        // lyr.size().
        EXPECT_EQ(tags.lyrics3TagSize, l.expected.find("LYRICSBEGIN") != Bytes::npos ? lyr.size() : 0u);
        ASSERT_EQ(WriteTavrickAPETag(stdioReport(), f.c_str(), &info, &tags, 0), 1);
        // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of binary bytes;
        // the trace names the layout instead.
        EXPECT_TRUE(get(f) == kAudio + l.expected);
        // Artist and track gain make two items. The third is the album gain, which only the layout
        // with a second APE tag supplies.
        const size_t apeItems = l.expected.find("APETAGEX") == Bytes::npos ? 0 : info.haveAlbumGain ? 3 : 2;
        EXPECT_EQ(mutagenItems(f).size(), apeItems);
    }
}

TEST_F(ApeTagStore, NewTagGoesBeforeLyrics3AndId3v1) {
    const Bytes lyr = lyrics3("la la la");
    const Bytes id3 = id3v1("only id3");
    for (const Bytes& tail : {id3, lyr}) {
        const std::string f = path("c.mp3");
        put(f, kAudio + tail);
        TavrickTagInfo info{};
        FileTagsStruct tags{};
        ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &info, &tags), 1);
        info.haveTrackGain = 1;
        info.trackGain = 2.34;
        ASSERT_EQ(WriteTavrickAPETag(stdioReport(), f.c_str(), &info, &tags, 0), 1);
        const Bytes out = get(f);
        // Comparing the whole file shows both the place of the new tag and that the tail behind it
        // moved without a changed byte. A positive gain is stored with its plus sign.
        EXPECT_TRUE(out == kAudio + apeTag({apeItem("REPLAYGAIN_TRACK_GAIN", "+2.340000 dB")}) + tail);
        expectTexts(mutagenItems(f), {{"REPLAYGAIN_TRACK_GAIN", "+2.340000 dB"}});
    }
}

TEST_F(ApeTagStore, FooterOnlyVersion1000TagGetsANewHeader) {
    const Bytes items = apeItem("Artist", "X") + apeItem("replaygain_track_gain", "+1.0 dB");
    // Flags 0 announce no header, and there is none. The length has the same meaning as in a tag
    // with one: items plus this footer.
    const Bytes footer = apeBlock(1000, static_cast<uint32_t>(items.size()) + 32, 2, 0);
    const std::string f = path("d.mp3");
    put(f, kAudio + items + footer + id3v1("v1"));
    TavrickTagInfo info{};
    FileTagsStruct tags{};
    ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &info, &tags), 1);
    EXPECT_EQ(tags.tagOffset, static_cast<int32_t>(kAudio.size()));
    ASSERT_TRUE(tags.apeTag);
    EXPECT_EQ(tags.apeTag->haveHeader, 0);
    EXPECT_EQ(info.haveTrackGain, 1);
    EXPECT_DOUBLE_EQ(info.trackGain, 1.0);

    info.haveUndo = 1;
    info.undoLeft = info.undoRight = 3;
    ASSERT_EQ(WriteTavrickAPETag(stdioReport(), f.c_str(), &info, &tags, 0), 1);
    // Foreign items first, then the program's own with undo ahead of the gain. The text "+1.0 dB"
    // is not copied but written anew from the number, with six decimals.
    const Bytes body = apeItem("Artist", "X") + apeItem("TAVRICK_UNDO", "+003,+003,N") +
                       apeItem("REPLAYGAIN_TRACK_GAIN", "+1.000000 dB");
    const uint32_t length = static_cast<uint32_t>(body.size()) + 32;
    // The added header carries version 2000 while the footer keeps the 1000 that was read. Both
    // have the new length and count, and the footer's flags now announce the header.
    EXPECT_TRUE(get(f) == kAudio + apeBlock(2000, length, 3, 0xA0000000u) + body +
                              apeBlock(1000, length, 3, 0x80000000u) + id3v1("v1"));
    expectTexts(mutagenItems(f), {{"Artist", "X"}, {"TAVRICK_UNDO", "+003,+003,N"},
                                  {"REPLAYGAIN_TRACK_GAIN", "+1.000000 dB"}});
}

// ---- shortening --------------------------------------------------------------

TEST_F(ApeTagStore, ShorterTagShortensTheFileInPlaceByTheDifference) {
    const std::string f = path("e.mp3");
    const Bytes artist = apeItem("Artist", "Someone");
    put(f, kAudio + apeTag({artist}) + id3v1("v1"));
    {
        TavrickTagInfo info{};
        FileTagsStruct tags{};
        ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &info, &tags), 1);
        // Writes a full record with the tags just read, so the file starts the second half with
        // the foreign item and all seven own items.
        TavrickTagInfo full = fullRecord();
        ASSERT_EQ(WriteTavrickAPETag(stdioReport(), f.c_str(), &full, &tags, 0), 1);
    }
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    // Set only after the first write, which would have moved the time on. The write under test
    // passes 1 as its last argument, where the other tests pass 0, and is expected to keep this
    // time.
    struct utimbuf old = {1000000000, 1000000000};
    ASSERT_EQ(utime(f.c_str(), &old), 0);
    struct stat st0;
    ASSERT_EQ(stat(f.c_str(), &st0), 0);

    TavrickTagInfo info{};
    FileTagsStruct tags{};
    ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &info, &tags), 1);
    // Clearing a have flag is how an item is removed: the write stores just the items whose flag
    // is set and leaves out the rest.
    info.haveAlbumGain = info.haveAlbumPeak = info.haveAlbumMinMaxGain = 0;
    ASSERT_EQ(WriteTavrickAPETag(stdioReport(), f.c_str(), &info, &tags, 1), 1);

    struct stat st1;
    ASSERT_EQ(stat(f.c_str(), &st1), 0);
    // The album gain, album peak and album minimum/maximum items with their heads, 116 bytes in
    // all. Header, footer and ID3v1 tag keep their sizes.
    EXPECT_EQ(st1.st_size, st0.st_size - (42 + 38 + 36));
    // The same inode means the file was changed where it is and not replaced by a renamed copy,
    // which could also lose its mode or hard links.
    EXPECT_EQ(st1.st_ino, st0.st_ino);
    EXPECT_EQ(st1.st_mode & 07777, 0640u);
    EXPECT_EQ(st1.st_mtime, 1000000000);
    EXPECT_TRUE(get(f) == kAudio +
                              apeTag({artist, apeItem("TAVRICK_MINMAX", "098,211"),
                                      apeItem("TAVRICK_UNDO", "-005,+007,W"),
                                      apeItem("REPLAYGAIN_TRACK_GAIN", "-12.34567 dB"),
                                      apeItem("REPLAYGAIN_TRACK_PEAK", "0.987654")}) +
                              id3v1("v1"));
    // Cut in place: nothing else was left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ApeTagStore, RemovingStoredInformation) {
    const Bytes gains = apeItem("REPLAYGAIN_TRACK_GAIN", "-3.000000 dB") + apeItem("TAVRICK_UNDO", "+002,+002,N");
    const Bytes artist = apeItem("Artist", "Someone");
    struct Case {
        const char* name;
        Bytes tail, expected;
    };
    // With only gain items the whole tag goes, header and footer included, and no empty tag is
    // left. Other items keep a tag that is rebuilt around them. Having nothing to remove counts as
    // success and leaves the file the same.
    const Case cases[] = {
        {"only gain items, id3v1", apeTag({gains}) + id3v1("v1"), id3v1("v1")},
        {"only gain items", apeTag({gains}), ""},
        {"gain and other items, lyrics3",
         apeTag({apeItem("REPLAYGAIN_TRACK_GAIN", "-3.000000 dB"), artist}) + lyrics3("x"),
         apeTag({artist}) + lyrics3("x")},
        {"no gain items", apeTag({artist}) + id3v1("v1"), apeTag({artist}) + id3v1("v1")},
        {"no tags", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = path("f.mp3");
        put(f, kAudio + c.tail);
        EXPECT_EQ(RemoveTavrickAPETag(stdioReport(), f.c_str(), 0), 1);
        EXPECT_TRUE(get(f) == kAudio + c.expected);
    }
    EXPECT_EQ(runStatus.gSuccess, 1);
    // A record that cannot be read is not taken for none: said, and failed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(RemoveTavrickAPETag(stdioReport(), path("missing.mp3").c_str(), 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nThe stored results of " + path("missing.mp3") + " cannot be read; they were not deleted\n");
    // The failed removal also lowers the run's global status, which was still 1 after all the
    // cases above.
    EXPECT_EQ(runStatus.gSuccess, 0);
}

// ---- damaged tags -------------------------------------------------------------

struct Damaged {
    const char* name;
    // A function and not the bytes themselves, so that a tail, among them two of over 1 MiB, is
    // built when a test asks for it.
    std::function<Bytes()> tail;
    long tagStart;       // tagOffset relative to the audio's end; -1: at the end of the file
    int haveTrackGain;   // the gain item before the damage
    int haveTrackPeak;   // a gain item after it
    uint32_t keptItems;  // items kept of the APE tag; -1u: no APE tag
    // Works as a flag: any value but 0 means the whole tail is expected to be taken as the Lyrics3
    // block.
    uint32_t lyrics3Size;
};

// A length of 0 stands for the true one, items plus footer, so a declared length of 0 cannot be
// built with this helper.
Bytes footerOnly(const Bytes& items, uint32_t count, uint32_t flags = 0, uint32_t length = 0) {
    return items + apeBlock(2000, length ? length : static_cast<uint32_t>(items.size()) + 32, count, flags);
}

// kGain goes before the damage and kPeak after it. Which of the two is read back shows how far the
// walk over the items came.
const Bytes kGain = apeItem("REPLAYGAIN_TRACK_GAIN", "-1.000000 dB");
const Bytes kPeak = apeItem("REPLAYGAIN_TRACK_PEAK", "0.500000");

// Two grades of damage. A bad footer or length means no APE tag at all, so the bytes count as
// audio and tagOffset is the end of the file. Damage among the items only ends the walk there:
// what was read before it stays, and the tag area still starts right after the audio. A count of 2
// over three items reads kGain and Artist but not kPeak.
const Damaged kDamaged[] = {
    {"cut footer", [] { Bytes t = apeTag({kGain}); return t.substr(0, t.size() - 10); }, -1, 0, 0, ~0u, 0},
    {"length far beyond the file", [] { return footerOnly(kGain, 1, 0, 0xFFFFFFF0u); }, -1, 0, 0, ~0u, 0},
    {"length one beyond the file",
     [] { return footerOnly(kGain, 1, 0, static_cast<uint32_t>(kAudio.size() + kGain.size() + 33)); }, -1, 0, 0, ~0u,
     0},
    {"length below the footer", [] { return footerOnly("", 0, 0, 16); }, -1, 0, 0, ~0u, 0},
    {"unknown version",
     [] { return kGain + apeBlock(3000, static_cast<uint32_t>(kGain.size()) + 32, 1, 0); }, -1, 0, 0, ~0u, 0},
    {"huge item count", [] { return footerOnly(kGain + apeItem("Artist", "A") + kPeak, 0xFFFFFFFFu); }, 0, 1, 1, 1, 0},
    {"item count below the items", [] { return footerOnly(kGain + apeItem("Artist", "A") + kPeak, 2); }, 0, 1, 0, 1, 0},
    {"huge value length",
     [] {
         // The length field is the first four bytes of an item, so replacing them alters the claim
         // and leaves the key and value as they were.
         Bytes bad = apeItem("Artist", "A");
         bad.replace(0, 4, le32(0x7FFFFFF0u));
         return footerOnly(kGain + bad + kPeak, 3);
     },
     0, 1, 0, 0, 0},
    {"value length one past the tag",
     [] {
         // The value is one byte and the item now claims two, so it runs into the footer by a
         // single byte, the smallest overrun there is.
         Bytes bad = apeItem("Artist", "A");
         bad.replace(0, 4, le32(2));
         return footerOnly(kGain + bad, 2);
     },
     0, 1, 0, 0, 0},
    {"unterminated key", [] { return footerOnly(kGain + le32(1) + le32(0) + "Artist", 2); }, 0, 1, 0, 0, 0},
    {"less than an item head left", [] { return footerOnly(kGain + "1234567", 2); }, 0, 1, 0, 0, 0},
    {"value of 1 MiB is an item",
     [] { return footerOnly(kGain + apeItem("Blob", Bytes(0x100000, 'b')) + kPeak, 3); }, 0, 1, 1, 1, 0},
    {"value above 1 MiB ends the walk",
     [] { return footerOnly(kGain + apeItem("Blob", Bytes(0x100001, 'b')) + kPeak, 3); }, 0, 1, 0, 0, 0},
    {"header flag without a header", [] { return footerOnly(kGain, 1, 0x80000000u); }, 0, 1, 0, 0, 0},
    {"lyrics3 size not digits", [] { return lyrics3("words", "00/040"); }, -128, 0, 0, ~0u, 0},
    {"lyrics3 size beyond the file", [] { return lyrics3("words", "999999"); }, -128, 0, 0, ~0u, 0},
    {"lyrics3 size below its marker", [] { return lyrics3("words", "000005"); }, -128, 0, 0, ~0u, 0},
    {"lyrics3 without its marker",
     [] { Bytes l = lyrics3("words"); l[0] = 'X'; return l; }, -128, 0, 0, ~0u, 0},
    {"whole lyrics3 block", [] { return lyrics3("words"); }, 0, 0, 0, ~0u, 1},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Damaged. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const Damaged& d, std::ostream* os) { *os << d.name; }

class DamagedTag : public ApeTagStore, public ::testing::WithParamInterface<Damaged> {};

TEST_P(DamagedTag, EndsInADefinedResultAndKeepsTheAudio) {
    const Damaged& c = GetParam();
    const Bytes tail = c.tail();
    const std::string f = path("g.mp3");
    put(f, kAudio + tail);
    TavrickTagInfo info{};
    FileTagsStruct tags{};
    ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &info, &tags), 1);
    const long end = static_cast<long>(kAudio.size() + tail.size());
    const long audio = static_cast<long>(kAudio.size());
    // -1 is the end of the file, other negative values count back from that end, and 0 upward
    // counts from the end of the audio. A broken Lyrics3 block has -128: only its closing ID3v1
    // tag is recognised.
    const long expectStart = c.tagStart == -1 ? end : c.tagStart < 0 ? end + c.tagStart : audio + c.tagStart;
    EXPECT_EQ(tags.tagOffset, expectStart);
    EXPECT_EQ(info.haveTrackGain, c.haveTrackGain);
    EXPECT_EQ(info.haveTrackPeak, c.haveTrackPeak);
    if (c.keptItems == ~0u) {
        EXPECT_FALSE(tags.apeTag);
    } else {
        ASSERT_TRUE(tags.apeTag);
        // The footer held in memory describes the kept foreign items alone, not what the file
        // declared. A count of 0xFFFFFFFF over three items becomes 1, because the two gain items
        // moved into the record.
        EXPECT_EQ(Read_LE_Uint32(tags.apeTag->footer.TagCount), c.keptItems);
        EXPECT_EQ(Read_LE_Uint32(tags.apeTag->footer.Length), tags.apeTag->otherFieldsSize + 32);
    }
    EXPECT_EQ(tags.lyrics3TagSize, c.lyrics3Size ? tail.size() : 0u);

    // Writing the record back never touches the audio and gives a readable tag.
    info.haveUndo = 1;
    info.undoLeft = info.undoRight = 1;
    ASSERT_EQ(WriteTavrickAPETag(stdioReport(), f.c_str(), &info, &tags, 0), 1);
    const Bytes out = get(f);
    EXPECT_TRUE(out.substr(0, kAudio.size()) == kAudio);
    const std::vector<MutagenItem> items = mutagenItems(f);
    ASSERT_FALSE(items.empty());
    // The 1 is the undo item just added. The have fields are 0 or 1 and count the gain items that
    // were written back.
    EXPECT_EQ(items.size(), (c.keptItems == ~0u ? 0 : c.keptItems) + 1 + info.haveTrackGain + info.haveTrackPeak);
    TavrickTagInfo again{};
    FileTagsStruct againTags{};
    ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &again, &againTags), 1);
    EXPECT_EQ(again.haveUndo, 1);
    // The new tag begins where the old tag area began. For a tail not recognised as a tag that is
    // the old end of the file, so those bytes stay in front of the new tag.
    EXPECT_EQ(againTags.tagOffset, expectStart);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "cut footer" becomes
// "cut_footer". Two names in kDamaged must therefore still differ after the replacement.
INSTANTIATE_TEST_SUITE_P(Tails, DamagedTag, ::testing::ValuesIn(kDamaged), [](const auto& p) {
    std::string n = p.param.name;
    for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// Declared lengths and counts must not decide what is allocated: every damaged
// tail is read again in a child process that cannot map more than 1 GiB.
TEST_F(ApeTagStore, DeclaredSizesNeverAllocateBeyondTheFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#else
    // The parent writes all the files before the child starts, so the limit bears on the reading
    // alone.
    std::vector<std::string> files;
    for (const auto& c : kDamaged) {
        files.push_back(path(std::string("limit") + std::to_string(files.size()) + ".mp3"));
        put(files.back(), kAudio + c.tail());
    }
    auto readAllUnderLimit = [&files] {
        struct rlimit lim;
        // The largest length claimed in the table is close to 4 GiB and another close to 2 GiB.
        // Allocating by either would fail under 1 GiB, while the files themselves are little more
        // than 1 MiB at most.
        lim.rlim_cur = lim.rlim_max = rlim_t{1} << 30;
        // The exit codes tell the failures apart: 2 if the limit could not be set, 3 if a read did
        // not return 1. _Exit ends the child without running destructors or exit handlers.
        if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
        for (const auto& f : files) {
            TavrickTagInfo info{};
            FileTagsStruct tags{};
            if (ReadTavrickAPETag(f.c_str(), &info, &tags) != 1) std::_Exit(3);
        }
        std::_Exit(0);
    };
    // EXPECT_EXIT runs the call in a child process. The limit, whose hard value could not be
    // raised again without privilege, thus never reaches the other tests.
    EXPECT_EXIT(readAllUnderLimit(), ::testing::ExitedWithCode(0), "");
#endif
}

// ---- failures -----------------------------------------------------------------

TEST_F(ApeTagStore, FailuresReportAndLeaveTheFileAlone) {
    const std::string f = path("h.mp3");
    const Bytes original = kAudio + apeTag({apeItem("Artist", "A"), kGain}) + id3v1("v1");
    put(f, original);
    // A refused write returns 0 and reports through the error route; gives
    // what it printed.
    auto refusedWrite = [](const std::string& name, TavrickTagInfo& info, FileTagsStruct& tags) {
        // Only one capture of stdout can be open at a time, so each one is fetched before the next
        // begins.
        testing::internal::CaptureStdout();
        EXPECT_EQ(WriteTavrickAPETag(stdioReport(), name.c_str(), &info, &tags, 0), 0);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(runStatus.gSuccess, 0);
        // Puts gSuccess back, so that the check in the next refused write sees a fresh failure and
        // not this one.
        resetRunSettings();
        return said;
    };

    {
        SCOPED_TRACE("unreadable file");
        TavrickTagInfo info{};
        FileTagsStruct tags{};
        EXPECT_EQ(ReadTavrickAPETag(path("missing.mp3").c_str(), &info, &tags), 0);
        EXPECT_EQ(trailingTagsOffset(path("missing.mp3").c_str()), -1);
        // The read also marks the tags with -1 when the file cannot be opened, which differs from
        // every valid offset.
        EXPECT_EQ(tags.tagOffset, -1);
        EXPECT_FALSE(haveAnyGainItem(info));
    }
    {
        SCOPED_TRACE("tags never read");
        TavrickTagInfo info = fullRecord();
        FileTagsStruct tags{};
        EXPECT_FALSE(refusedWrite(f, info, tags).empty());
        EXPECT_TRUE(get(f) == original);
    }
    {
        SCOPED_TRACE("undo beyond the four characters of the tag");
        TavrickTagInfo info{};
        FileTagsStruct tags{};
        ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &info, &tags), 1);
        info.haveUndo = 1;
        // A side has a sign and three digits, as in "-005", so -999 is the lowest that fits and
        // -1000 would need a fifth character. The write must refuse it before changing the file.
        info.undoLeft = -1000;
        EXPECT_FALSE(refusedWrite(f, info, tags).empty());
        EXPECT_TRUE(get(f) == original);
    }
    {
        SCOPED_TRACE("file gone before the write");
        TavrickTagInfo info{};
        FileTagsStruct tags{};
        const std::string g = path("gone.mp3");
        put(g, original);
        ASSERT_EQ(ReadTavrickAPETag(g.c_str(), &info, &tags), 1);
        fs::remove(g);
        EXPECT_EQ(refusedWrite(g, info, tags), "\nCan't open " + g + " for modifying\n");
        // Opening for the write must not create the file, or a deleted song would come back as a
        // file holding nothing but tags.
        EXPECT_FALSE(fs::exists(g));
    }
    {
        SCOPED_TRACE("file cut shorter than its tag offset");
        TavrickTagInfo info{};
        FileTagsStruct tags{};
        ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &info, &tags), 1);
        // The tags still say offset 4000, but the file now ends at 100. Writing at the old offset
        // would leave a gap of zero bytes, so the write has to be refused.
        put(f, kAudio.substr(0, 100));
        testing::internal::CaptureStdout();
        EXPECT_EQ(WriteTavrickAPETag(stdioReport(), f.c_str(), &info, &tags, 0), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(get(f) == kAudio.substr(0, 100));
        resetRunSettings();
    }
}

// A tag area that grows on a disk without room must leave the old tags as
// they were: the file size limit of a child process stands in for a full disk.
TEST_F(ApeTagStore, GrowingTagWithoutRoomLeavesTheOldTags) {
    const std::string f = path("full.mp3");
    const Bytes original = kAudio + apeTag({apeItem("Artist", "A")}) + lyrics3("words");
    put(f, original);
    // The record to write is the full one; the read below is needed only for its tags, hence the
    // separate record that is thrown away.
    TavrickTagInfo info = fullRecord();
    FileTagsStruct tags{};
    TavrickTagInfo ignored{};
    ASSERT_EQ(ReadTavrickAPETag(f.c_str(), &ignored, &tags), 1);
    auto writeWithoutRoom = [&] {
        // Going over the file size limit raises SIGXFSZ, which ends the process by default.
        // Ignored, it lets the write fail with an error that the store can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        // The full record adds 258 bytes of items, far more than the 16 allowed here, so the file
        // can begin to grow but not finish.
        lim.rlim_cur = lim.rlim_max = original.size() + 16;
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) std::_Exit(2);
        testing::internal::CaptureStdout();
        const int rc = WriteTavrickAPETag(stdioReport(), f.c_str(), &info, &tags, 0);
        const std::string said = testing::internal::GetCapturedStdout();
        // Exit code 0 needs both a refused write and a message that mentions space, so a refusal
        // for some other reason does not pass.
        std::_Exit(rc == 0 && said.find("space") != std::string::npos ? 0 : 1);
    };
    EXPECT_EXIT(writeWithoutRoom(), ::testing::ExitedWithCode(0), "");
    // The child worked on the same file on disk, so the parent sees here whatever the failed write
    // left behind.
    EXPECT_TRUE(get(f) == original);
}

TEST(ApeTagInternals, NumbersAndCounts) {
    const unsigned char le[] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(Read_LE_Uint32(le), 0x12345678u);
    unsigned char out[4];
    Write_LE_Uint32(out, 0xA0000000u);
    // The length is given because the expected bytes begin with NULs; without it the string would
    // be empty.
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), 4), Bytes("\0\0\0\xA0", 4));
    EXPECT_EQ(Lyrics3GetNumber6(reinterpret_cast<const unsigned char*>("001234")), 1234);
    // The slash is the character just below "0", so this catches a digit check that is off by one
    // at its lower end.
    EXPECT_EQ(Lyrics3GetNumber6(reinterpret_cast<const unsigned char*>("00000/")), -1);
    EXPECT_EQ(strlen_max("abc", 10), 3u);
    // The result is capped at the given maximum, while the shorter string above ends at its NUL
    // before reaching it.
    EXPECT_EQ(strlen_max("abcdef", 4), 4u);
}

}  // namespace
