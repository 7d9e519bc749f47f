/*
 * Checks Ogg page parsing, checksums, packet assembly and in-place page patching against files
 * made by real encoders. The fixture encodes one Opus file per test and records where its pages
 * lie by a walk of its own, so the library is compared with positions it did not compute. Damage
 * tests edit a copy of those bytes, write it out and look at the verdict. Patch tests open a
 * journal first, patch one page, then end, roll back or recover, and compare the file with the
 * saved bytes.
 */
#include "ogg/page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "base/journal.h"
#include "ogg/oggfixtures.h"
#include "ogg/packets.h"
#include "ogg/patch.h"
#include "support/fixtures.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The pages of a file's bytes, by an independent walk over the headers.
std::vector<std::pair<size_t, size_t>> pageSpans(const Bytes& b) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t at = 0;
    // The fixed header has 27 bytes, the last of them the number of lacing values; a page is this
    // header, that table and the sum of its entries. Entries 255, 255, 10, 0 give 27 + 4 + 520 =
    // 551 bytes. The walk stops at the first place without "OggS".
    while (at + 27 <= b.size() && std::memcmp(&b[at], "OggS", 4) == 0) {
        size_t n = 27 + b[at + 26];
        for (size_t i = 0; i < b[at + 26]; ++i) n += b[at + 27 + i];
        spans.emplace_back(at, n);
        at += n;
    }
    return spans;
}

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Lets an edited page pass the checksum test, so that the fault behind it is the one reported.
void fixCrc(Bytes& b, const std::pair<size_t, size_t>& span) { ogg::storePageCrc(&b[span.first], span.second); }

ogg::StreamCheck verifyBytes(const std::string& path, const Bytes& bytes) {
    EXPECT_TRUE(writeFileBytes(path, bytes));
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    ogg::StreamCheck check = ogg::verifyFile(fd);
    close(fd);
    return check;
}

class OggPages : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = oggtest::makeOpus(dir_.path(), "a", {"--bitrate", "64"}, 48000, 2, 1.5);
        ASSERT_FALSE(path_.empty());
        original_ = readFileBytes(path_);
        spans_ = pageSpans(original_);
        // With four pages, spans_[2] is neither one of the first two nor the last, and the cut
        // loop can run on into a page after it.
        ASSERT_GE(spans_.size(), 4u);
    }
    TempDir dir_;
    std::string path_;
    Bytes original_;
    std::vector<std::pair<size_t, size_t>> spans_;
};

TEST(OggCrc, IsTheUnreflectedCrc32WithoutInversion) {
    // The check value of CRC-32/POSIX (cksum) before its final inversion.
    const char* digits = "123456789";
    EXPECT_EQ(ogg::crc32(reinterpret_cast<const unsigned char*>(digits), 9), ~0x765E7680u);
    // The register starts at 0 and is not inverted, so no input gives 0 and the pointer is not
    // needed.
    EXPECT_EQ(ogg::crc32(nullptr, 0), 0u);
}

TEST_F(OggPages, EncodersPagesReadBackWithTheirOwnCrcs) {
    const ogg::StreamCheck check = verifyBytes(path_, original_);
    ASSERT_TRUE(check.ok) << check.why;
    ASSERT_EQ(check.pages.size(), spans_.size());
    for (size_t i = 0; i < spans_.size(); ++i) {
        EXPECT_EQ(check.pages[i].offset, spans_[i].first);
        EXPECT_EQ(check.pages[i].header.size(), spans_[i].second);
        EXPECT_EQ(check.pages[i].header.sequence, i);
    }
    EXPECT_TRUE(check.pages.front().header.first());
    EXPECT_TRUE(check.pages.back().header.last());

    // Vorbis too, and chained streams (two files one after the other).
    const std::string vorbis = oggtest::makeVorbis(dir_.path(), "v");
    ASSERT_FALSE(vorbis.empty());
    Bytes chained = readFileBytes(vorbis);
    EXPECT_TRUE(verifyBytes(dir_.file("v2.ogg"), chained).ok);
    // The first page of the Opus stream is accepted in mid-file because the Vorbis stream before
    // it has ended; the damage case with two first pages lacks that end.
    chained.insert(chained.end(), original_.begin(), original_.end());
    const ogg::StreamCheck both = verifyBytes(dir_.file("chain.ogg"), chained);
    EXPECT_TRUE(both.ok) << both.why;
}

TEST_F(OggPages, EveryFaultIsFoundAndNamed) {
    struct Case {
        const char* name;
        std::function<void(Bytes&, const std::vector<std::pair<size_t, size_t>>&)> damage;
        const char* why;
    };
    // The first two cases leave the checksum wrong on purpose. Cases that edit a header field to
    // break another rule store a new one, or "wrong CRC" could hide that rule. The page repeated
    // at the end needs no repair, as its bytes are unchanged.
    const Case cases[] = {
        {"a body byte", [](Bytes& b, auto& s) { b[s[2].first + s[2].second - 1] ^= 0x10; }, "wrong CRC"},
        {"a header byte", [](Bytes& b, auto& s) { b[s[1].first + 14] ^= 1; }, "wrong CRC"},
        {"cut in the last page", [](Bytes& b, auto& s) { b.resize(s.back().first + s.back().second - 3); }, "cut page"},
        {"cut in a header", [](Bytes& b, auto& s) { b.resize(s[2].first + 10); }, "cut page"},
        {"junk after the end",
         [](Bytes& b, auto&) {
             b.insert(b.end(), {'x', 'y', 'z'});
         },
         "no Ogg page"},
        {"junk between pages", [](Bytes& b, auto& s) { b.insert(b.begin() + s[2].first, 0); }, "no Ogg page"},
        {"empty", [](Bytes& b, auto&) { b.clear(); }, "no Ogg page"},
        {"version 1",
         [](Bytes& b, auto& s) {
             b[s[1].first + 4] = 1;
             fixCrc(b, s[1]);
         },
         "no Ogg page"},
        {"a sequence number skipped",
         [](Bytes& b, auto& s) {
             put32(b, s[2].first + 18, 5);
             fixCrc(b, s[2]);
         },
         "out of sequence"},
        {"a granule position going back",
         [](Bytes& b, auto& s) {
             const auto& last = s.back();
             put32(b, last.first + 6, 1);
             put32(b, last.first + 10, 0);
             fixCrc(b, last);
         },
         "goes back"},
        {"no first page",
         [](Bytes& b, auto& s) {
             b[s[0].first + 5] = 0;
             fixCrc(b, s[0]);
         },
         "does not start"},
        {"a page after the last",
         [](Bytes& b, auto& s) {
             b.insert(b.end(), b.begin() + s.back().first, b.begin() + s.back().first + s.back().second);
         },
         "after the last page"},
        {"the first page twice",
         [](Bytes& b, auto& s) { b.insert(b.begin() + s[1].first, b.begin(), b.begin() + s[0].second); },
         "second first page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = original_;
        c.damage(b, spans_);
        const ogg::StreamCheck check = verifyBytes(dir_.file("damaged.opus"), b);
        EXPECT_FALSE(check.ok);
        EXPECT_NE(check.why.find(c.why), std::string::npos) << check.why;
    }
}

TEST_F(OggPages, AFileCutAnywhereReadsBackOnlyAtPageBoundaries) {
    // Covers the first three pages whole and 40 bytes of what follows, so cuts fall in fixed
    // headers, lacing tables and bodies.
    const size_t end = spans_[2].first + spans_[2].second + 40;
    for (size_t cut = 1; cut < end && cut < original_.size(); ++cut) {
        // A cut exactly where a page starts leaves whole pages, and these pass although the
        // last-page flag is missing. Starting at 1 leaves out the empty file, which fails.
        const bool boundary = std::any_of(spans_.begin(), spans_.end(), [&](auto& s) { return s.first == cut; });
        const Bytes b(original_.begin(), original_.begin() + static_cast<long>(cut));
        const ogg::StreamCheck check = verifyBytes(dir_.file("cut.opus"), b);
        ASSERT_EQ(check.ok, boundary) << "cut at " << cut << ": " << check.why;
    }
}

TEST_F(OggPages, PacketsOfAPageFollowTheLacing) {
    Bytes page(27 + 4 + 255 + 255 + 10 + 0, 0);
    std::memcpy(page.data(), "OggS", 4);
    page[26] = 4;
    // A value below 255 ends a packet: 255 + 255 + 10 make one of 520 bytes, and the lone 0 makes
    // an empty one.
    page[27] = 255, page[28] = 255, page[29] = 10, page[30] = 0;
    ogg::PageHeader h;
    ASSERT_EQ(ogg::parsePage(page.data(), page.size(), h), ogg::PageParse::Ok);
    EXPECT_EQ(h.bodySize, 520u);
    auto parts = ogg::packetParts(page.data(), h);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].length, 520u);
    EXPECT_TRUE(parts[0].complete);
    EXPECT_EQ(parts[1].length, 0u);  // a packet of no bytes
    // A last value of 255 means the packet goes on in the next page, so it is reported but not
    // complete. The body has to grow by 255 bytes to match the lacing.
    page[30] = 255;
    page.resize(page.size() + 255);
    ASSERT_EQ(ogg::parsePage(page.data(), page.size(), h), ogg::PageParse::Ok);
    parts = ogg::packetParts(page.data(), h);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_FALSE(parts[1].complete);
    EXPECT_EQ(ogg::parsePage(page.data(), page.size() - 1, h), ogg::PageParse::Truncated);
}

TEST_F(OggPages, PacketsArePutTogetherAcrossPages) {
    // A comment of 100000 bytes spans two pages or more.
    const std::string big = oggtest::makeOpus(dir_.path(), "big", {"--comment", "X=" + std::string(100000, 'x')});
    const int fd = open(big.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ogg::PacketReader reader(fd);
    ogg::PacketReader::Packet p;
    std::vector<ogg::PacketReader::Packet> packets;
    while (reader.next(p) == ogg::PacketReader::Step::Packet) packets.push_back(p);
    // The loop above stops both at the end and on a fault; an empty why tells the two apart.
    EXPECT_TRUE(reader.why().empty()) << reader.why();
    const ogg::StreamCheck check = ogg::verifyFile(fd);
    close(fd);
    ASSERT_GT(packets.size(), 3u);
    EXPECT_EQ(std::string(packets[0].bytes.begin(), packets[0].bytes.begin() + 8), "OpusHead");
    EXPECT_EQ(std::string(packets[1].bytes.begin(), packets[1].bytes.begin() + 8), "OpusTags");
    // A page body holds at most 255 * 255 = 65025 bytes, so this packet was joined from at least
    // two pages.
    EXPECT_GT(packets[1].bytes.size(), 100000u);
    EXPECT_TRUE(packets.back().last);
    EXPECT_EQ(packets.back().granule, check.pages.back().header.granule);
    // Every byte of every page body is in one packet.
    size_t bodies = 0, total = 0;
    for (const auto& page : check.pages) bodies += page.header.bodySize;
    for (const auto& packet : packets) total += packet.bytes.size();
    EXPECT_EQ(total, bodies);
}

// Adds a replacement page that keeps the size, lacing and header fields of the old one. Its stored
// CRC no longer fits the changed byte; patchPage is expected to write the right one.
class PagePatch : public OggPages {
protected:
    // The comment page with one byte of its vendor string changed.
    Bytes changedCommentPage() const {
        Bytes page(original_.begin() + spans_[1].first, original_.begin() + spans_[1].first + spans_[1].second);
        const size_t vendor = 27 + page[26] + 12;  // "OpusTags", its length, then the text
        page[vendor] ^= 0x20;
        return page;
    }
};

TEST_F(PagePatch, ChangesTheBytesAndTheCrcOnlyAndRollsBack) {
    for (bool rollback : {false, true}) {
        SCOPED_TRACE(rollback ? "rolled back" : "ended");
        // The first round leaves the file changed, so each round starts by restoring it.
        ASSERT_TRUE(writeFileBytes(path_, original_));
        const int fd = open(path_.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        RollbackJournal journal;
        ASSERT_TRUE(journal.begin(path_, fd));
        std::string why;
        const Bytes page = changedCommentPage();
        ASSERT_TRUE(ogg::patchPage(journal, fd, spans_[1].first, page, why)) << why;
        ASSERT_TRUE(rollback ? journal.rollback(fd) : journal.end());
        EXPECT_TRUE(ogg::verifyFile(fd).ok);
        close(fd);
        const Bytes now = readFileBytes(path_);
        ASSERT_EQ(now.size(), original_.size());
        if (rollback) {
            EXPECT_EQ(now, original_);
        } else {
            for (size_t i = 0; i < now.size(); ++i) {
                // Wraps to a huge number for bytes ahead of the page, so the range tests below
                // have to come before page[inPage]. Inside the page, bytes 22 to 25 are the CRC
                // field; elsewhere a difference is allowed only where the new page has one.
                const size_t inPage = i - spans_[1].first;
                const bool mayDiffer = i >= spans_[1].first && inPage < spans_[1].second &&
                                       ((inPage >= 22 && inPage < 26) || page[inPage] != original_[i]);
                if (!mayDiffer) {
                    ASSERT_EQ(now[i], original_[i]) << "byte " << i;
                }
            }
            EXPECT_NE(now, original_);
        }
        EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"a.opus", "a.wav"}));  // no journal left
    }
}

TEST_F(PagePatch, AChangeCutShortIsTakenBackByTheNextRun) {
    const int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    {
        // The journal is left on disk as by a process killed after the write.
        RollbackJournal journal;
        ASSERT_TRUE(journal.begin(path_, fd));
        std::string why;
        ASSERT_TRUE(ogg::patchPage(journal, fd, spans_[1].first, changedCommentPage(), why)) << why;
    }
    // Shows that the patch reached the file and outlived the journal object; otherwise the
    // recovery would have nothing to undo.
    ASSERT_NE(readFileBytes(path_), original_);
    std::string why;
    EXPECT_EQ(recoverInterruptedChange(path_, fd, why), JournalRecovery::RolledBack) << why;
    close(fd);
    EXPECT_EQ(readFileBytes(path_), original_);
    // Only the encoded file and its WAV source remain, so recovery also removed the journal.
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"a.opus", "a.wav"}));
}

TEST_F(PagePatch, RefusesAPageThatDoesNotTakeTheOldOnesPlace) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
    };
    const Case cases[] = {
        {"longer", [](Bytes& p) { p.push_back(0); }},
        {"shorter", [](Bytes& p) { p.pop_back(); }},
        {"another sequence number", [](Bytes& p) { p[18] ^= 1; }},
        {"another serial", [](Bytes& p) { p[14] ^= 1; }},
        {"another granule position", [](Bytes& p) { p[6] ^= 1; }},
        {"other flags", [](Bytes& p) { p[5] ^= 4; }},
        {"other lacing",
         [](Bytes& p) {
             // Takes one byte off the lacing but keeps the page's byte count, so comparing lengths
             // with the old page is not enough to notice it.
             --p[27 + p[26] - 1];
             p.pop_back();
             p.push_back(0);
         }},
        {"not a page", [](Bytes& p) { p[0] = 'X'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes page = changedCommentPage();
        c.edit(page);
        const int fd = open(path_.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        RollbackJournal journal;
        ASSERT_TRUE(journal.begin(path_, fd));
        std::string why;
        EXPECT_FALSE(ogg::patchPage(journal, fd, spans_[1].first, page, why));
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(journal.end());
        close(fd);
        EXPECT_EQ(readFileBytes(path_), original_);
    }
    // And no page where the offset points.
    const int fd = open(path_.c_str(), O_RDWR);
    RollbackJournal journal;
    ASSERT_TRUE(journal.begin(path_, fd));
    std::string why;
    // The replacement itself is acceptable, but one byte further on the file holds no page start.
    EXPECT_FALSE(ogg::patchPage(journal, fd, spans_[1].first + 1, changedCommentPage(), why));
    EXPECT_TRUE(journal.end());
    close(fd);
    EXPECT_EQ(readFileBytes(path_), original_);
}

}  // namespace
