// Ogg pages (RFC 3533): the header, the segment table, the CRC-32 that
// covers the whole page, and a walk over the pages of a file that never
// reads past what it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ogg {

inline constexpr size_t kHeaderFixed = 27;                          // up to the segment table
inline constexpr size_t kMaxPage = kHeaderFixed + 255 + 255 * 255;  // 65307 bytes
inline constexpr size_t kCrcOffset = 22;

enum PageFlags : uint8_t { Continued = 1, FirstOfStream = 2, LastOfStream = 4 };

// The CRC-32 of Ogg: polynomial 0x04c11db7, initial value 0, not reflected,
// no final inversion.
uint32_t crc32(const unsigned char* p, size_t n, uint32_t crc = 0);

// What a page's header says, and where its parts are.
struct PageHeader {
    uint8_t version = 0;
    uint8_t flags = 0;
    uint64_t granule = 0;  // as stored; ~0 means no packet ends on the page
    uint32_t serial = 0;
    uint32_t sequence = 0;
    uint32_t crc = 0;  // as stored
    uint8_t segments = 0;
    size_t headerSize = 0;  // 27 + segments
    size_t bodySize = 0;    // the sum of the lacing values
    size_t size() const { return headerSize + bodySize; }
    bool continued() const { return flags & Continued; }
    bool first() const { return flags & FirstOfStream; }
    bool last() const { return flags & LastOfStream; }
    bool hasGranule() const { return granule != ~uint64_t(0); }
};

enum class PageParse {
    Ok,
    NotAPage,   // no capture pattern "OggS", or a version other than 0, or unknown flags
    Truncated,  // a page starts here but the bytes end inside it
};

// Reads the page that starts at p (n bytes available). The CRC is not
// checked here (see crcMatches).
PageParse parsePage(const unsigned char* p, size_t n, PageHeader& out);

// The CRC of the page of `size` bytes at p, computed with its CRC field as
// zeros.
uint32_t computePageCrc(const unsigned char* p, size_t size);
// Whether the stored CRC is the computed one.
bool crcMatches(const unsigned char* p, const PageHeader& h);
// Writes the computed CRC into the page's CRC field.
void storePageCrc(unsigned char* p, size_t size);

// The packets of a page: for each, its offset in the body and length, and
// whether it ends on this page (the last one may go on in the next page).
struct PacketPart {
    size_t offset = 0;
    size_t length = 0;
    bool complete = false;
};
std::vector<PacketPart> packetParts(const unsigned char* p, const PageHeader& h);

// A page found in a file.
struct PageInfo {
    uint64_t offset = 0;
    PageHeader header;
};

// Reads a file's pages in order through a descriptor with positional reads,
// one page at a time in memory.
class PageReader {
public:
    explicit PageReader(int fd, uint64_t start = 0) : fd_(fd), pos_(start) {}

    enum class Step { Page, End, NotAPage, Truncated, ReadError, BadCrc };
    // Reads the page at the current position into `page` (its bytes) and
    // `info`, and moves past it. At the end of the file: End. A page whose
    // CRC does not match is returned as BadCrc (and skipped).
    Step next(PageInfo& info, std::vector<unsigned char>& page);
    uint64_t position() const { return pos_; }

private:
    int fd_;
    uint64_t pos_;
};

// The outcome of reading back every page of a file.
struct StreamCheck {
    bool ok = false;
    std::string why;              // the first fault, when not ok
    std::vector<PageInfo> pages;  // every page read, in order
};

// Reads every page of the file open as fd from the start: the pages follow
// each other with nothing between them up to the end of the file, each CRC
// matches, each logical stream starts with a first-of-stream page at
// sequence 0 and goes on with sequence numbers one apart, its granule
// positions never go down, and nothing follows its last-of-stream page.
// Streams may be multiplexed or chained.
StreamCheck verifyFile(int fd);

// Whether two walks describe the same pages (offsets, lengths, serials,
// sequence numbers, granule positions and flags), CRCs aside.
bool samePageLayout(const std::vector<PageInfo>& a, const std::vector<PageInfo>& b);

}  // namespace ogg
