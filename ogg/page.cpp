/*
 * Parses, checks and walks Ogg pages. PageReader::next works out a page's length from its header
 * and segment table, reads it, and hands the bytes to parsePage and crcMatches; verifyFile repeats
 * this up to the end of the file, with one state per serial number. The parsing and CRC functions
 * work on memory alone, and those that take a PageHeader need one that parsePage filled from the
 * same bytes.
 */
#include "ogg/page.h"

#include <array>
#include <cstring>
#include <map>

#include <unistd.h>

#include "base/fileutil.h"

namespace ogg {

namespace {

// Lowest byte first: 01 02 00 00 gives 513.
uint32_t get32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Built on the first call and then kept. Entry 1 is the polynomial itself: its bit climbs to the
// top in seven shifts, and the eighth pushes it out and applies the polynomial.
const std::array<uint32_t, 256>& crcTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    return table;
}

}  // namespace

// Passing an earlier result as crc continues it, so data can be summed in pieces, as
// computePageCrc does.
uint32_t crc32(const unsigned char* p, size_t n, uint32_t crc) {
    const auto& t = crcTable();
    for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ t[((crc >> 24) ^ p[i]) & 0xff];
    return crc;
}

PageParse parsePage(const unsigned char* p, size_t n, PageHeader& out) {
    // Too short for the whole pattern: "Og" may be a cut page, "Ox" is none, and neither are zero
    // bytes.
    if (n < 4) return n > 0 && std::memcmp(p, "OggS", n) == 0 ? PageParse::Truncated : PageParse::NotAPage;
    if (std::memcmp(p, "OggS", 4) != 0) return PageParse::NotAPage;
    if (n < kHeaderFixed) return PageParse::Truncated;
    PageHeader h;
    h.version = p[4];
    h.flags = p[5];
    if (h.version != 0 || (h.flags & ~0x07) != 0) return PageParse::NotAPage;
    h.granule = uint64_t(get32(p + 6)) | uint64_t(get32(p + 10)) << 32;
    h.serial = get32(p + 14);
    h.sequence = get32(p + 18);
    h.crc = get32(p + 22);
    h.segments = p[26];
    h.headerSize = kHeaderFixed + h.segments;
    if (n < h.headerSize) return PageParse::Truncated;
    size_t body = 0;
    for (size_t i = 0; i < h.segments; ++i) body += p[kHeaderFixed + i];
    h.bodySize = body;
    if (n < h.size()) return PageParse::Truncated;
    // Written only on success; otherwise the caller's header keeps its old content.
    out = h;
    return PageParse::Ok;
}

// Sums four zero bytes in place of the stored field, so the page itself is not altered. size must
// be at least 26, or the last length wraps around.
uint32_t computePageCrc(const unsigned char* p, size_t size) {
    static const unsigned char zeros[4] = {0, 0, 0, 0};
    uint32_t crc = crc32(p, kCrcOffset);
    crc = crc32(zeros, 4, crc);
    return crc32(p + kCrcOffset + 4, size - kCrcOffset - 4, crc);
}

bool crcMatches(const unsigned char* p, const PageHeader& h) { return computePageCrc(p, h.size()) == h.crc; }

// Call this after every other change to the page, since the sum covers all of it. The bytes go in
// the order get32 reads.
void storePageCrc(unsigned char* p, size_t size) {
    const uint32_t crc = computePageCrc(p, size);
    for (int i = 0; i < 4; ++i) p[kCrcOffset + i] = static_cast<unsigned char>(crc >> (8 * i));
}

// A lacing value below 255 ends a packet. Values 255, 10, 0, 255 give a complete part of 265
// bytes, a complete empty one, and an open one of 255 bytes at offset 265.
std::vector<PacketPart> packetParts(const unsigned char* p, const PageHeader& h) {
    std::vector<PacketPart> parts;
    size_t offset = 0, length = 0;
    bool open = false;
    for (size_t i = 0; i < h.segments; ++i) {
        const size_t lace = p[kHeaderFixed + i];
        length += lace;
        open = true;
        if (lace < 255) {
            parts.push_back({offset, length, true});
            offset += length;
            length = 0;
            open = false;
        }
    }
    if (open) parts.push_back({offset, length, false});
    return parts;
}

PageReader::Step PageReader::next(PageInfo& info, std::vector<unsigned char>& page) {
    // The fixed header first, then the segment table, then the body: never
    // more than the page says it holds.
    page.resize(kHeaderFixed);
    unsigned char* p = page.data();
    ssize_t got = pread(fd_, p, kHeaderFixed, static_cast<off_t>(pos_));
    size_t have = 0;
    // pread may deliver less than asked, so it is repeated. The count matters below: 0 bytes is a
    // proper end of the file, 1 to 26 a cut page or no page.
    while (got > 0) {
        have += static_cast<size_t>(got);
        if (have == kHeaderFixed) break;
        got = pread(fd_, p + have, kHeaderFixed - have, static_cast<off_t>(pos_ + have));
    }
    if (got < 0) return Step::ReadError;
    if (have == 0) return Step::End;
    PageHeader h;
    PageParse parsed = parsePage(p, have, h);
    // With only the fixed header read, Truncated is the normal answer for a page that has
    // segments, so only NotAPage decides here.
    if (parsed == PageParse::NotAPage) return Step::NotAPage;
    if (have < kHeaderFixed) return Step::Truncated;
    const size_t table = kHeaderFixed + p[26];
    page.resize(table);
    // resize may move the buffer, so the pointer is taken again.
    p = page.data();
    if (table > kHeaderFixed &&
        !preadAll(fd_, p + kHeaderFixed, table - kHeaderFixed, static_cast<off_t>(pos_ + kHeaderFixed)))
        return Step::Truncated;
    size_t body = 0;
    for (size_t i = kHeaderFixed; i < table; ++i) body += p[i];
    page.resize(table + body);
    p = page.data();
    if (body > 0 && !preadAll(fd_, p + table, body, static_cast<off_t>(pos_ + table))) return Step::Truncated;
    parsed = parsePage(p, page.size(), h);
    if (parsed != PageParse::Ok) return parsed == PageParse::Truncated ? Step::Truncated : Step::NotAPage;
    info.offset = pos_;
    info.header = h;
    // Moves on before the CRC is judged, so a caller can continue after BadCrc; the other failures
    // leave the position unchanged.
    pos_ += h.size();
    return crcMatches(p, h) ? Step::Page : Step::BadCrc;
}

StreamCheck verifyFile(int fd) {
    StreamCheck check;
    struct Stream {
        uint32_t nextSequence = 0;
        uint64_t granule = 0;
        bool haveGranule = false;
        bool ended = false;
    };
    std::map<uint32_t, Stream> streams;
    PageReader reader(fd);
    std::vector<unsigned char> page;
    // check.ok is still false here, and the pages read before the fault stay in the result.
    auto fail = [&](uint64_t at, const std::string& what) {
        check.why = what + " at byte " + std::to_string(at);
        return check;
    };
    for (;;) {
        PageInfo info;
        // Taken before the read moves on, so a message names the start of the faulty page.
        const uint64_t at = reader.position();
        switch (reader.next(info, page)) {
        case PageReader::Step::End:
            if (check.pages.empty()) return fail(at, "no Ogg page");
            check.ok = true;
            return check;
        case PageReader::Step::NotAPage:
            return fail(at, "no Ogg page");
        case PageReader::Step::Truncated:
            return fail(at, "a cut page");
        case PageReader::Step::ReadError:
            return fail(at, "a read error");
        case PageReader::Step::BadCrc:
            return fail(at, "a page with a wrong CRC");
        case PageReader::Step::Page:
            break;
        }
        const PageHeader& h = info.header;
        auto found = streams.find(h.serial);
        if (found == streams.end()) {
            if (!h.first() || h.sequence != 0) return fail(at, "a stream that does not start with its first page");
            found = streams.emplace(h.serial, Stream{}).first;
        } else if (h.first()) {
            // Streams stay in the map after they end, so a chained stream needs a serial number
            // not used before in the file.
            return fail(at, "a second first page of a stream");
        }
        Stream& s = found->second;
        if (s.ended) return fail(at, "a page after the last page of its stream");
        if (h.sequence != s.nextSequence) return fail(at, "a page out of sequence");
        s.nextSequence = h.sequence + 1;
        // Pages without a granule position are passed over and leave the last known one to compare
        // with; equal positions are accepted.
        if (h.hasGranule()) {
            // Granule positions are signed 64-bit values; some codecs begin
            // below zero.
            const auto g = static_cast<int64_t>(h.granule);
            if (s.haveGranule && g < static_cast<int64_t>(s.granule))
                return fail(at, "a granule position that goes back");
            s.granule = h.granule;
            s.haveGranule = true;
        }
        if (h.last()) s.ended = true;
        check.pages.push_back(info);
    }
}

bool samePageLayout(const std::vector<PageInfo>& a, const std::vector<PageInfo>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const PageHeader& x = a[i].header;
        const PageHeader& y = b[i].header;
        // Compares total sizes and segment counts, not the single lacing values or the bodies.
        if (a[i].offset != b[i].offset || x.size() != y.size() || x.segments != y.segments || x.flags != y.flags ||
            x.granule != y.granule || x.serial != y.serial || x.sequence != y.sequence)
            return false;
    }
    return true;
}

}  // namespace ogg
