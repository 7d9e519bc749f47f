// The packets of the first logical stream of an Ogg file, put together
// from its pages, with the granule position of the page each ends on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ogg/page.h"

namespace ogg {

class PacketReader {
public:
    // Reads the pages of the file open as fd from the start; the stream
    // read is the one of the first page.
    explicit PacketReader(int fd) : pages_(fd) {}

    struct Packet {
        std::vector<unsigned char> bytes;
        // The granule position of the page it ends on when it is the last
        // packet to end there; ~0 otherwise.
        uint64_t granule = ~uint64_t(0);
        bool last = false;  // the last packet of the stream's last page
    };

    enum class Step { Packet, End, Damaged };
    // The next packet of the stream in `out`. End after the stream's last
    // page, or at the end of the file; Damaged at a page that does not read
    // back (see why()), a page out of sequence, a packet that begins
    // inside another, a stream that holds a page over a packet of more
    // than kMaxPacket bytes, or (after the last packet) a second stream
    // chained after the first.
    Step next(Packet& out);
    const std::string& why() const { return why_; }
    const PageHeader& page() const { return page_; }

    static constexpr size_t kMaxPacket = 16 << 20;

private:
    PageReader pages_;
    std::vector<unsigned char> bytes_;  // the page being read
    PageHeader page_;
    std::vector<PacketPart> parts_;
    size_t part_ = 0;
    bool havePage_ = false, started_ = false, ended_ = false;
    uint32_t serial_ = 0, sequence_ = 0;
    std::vector<unsigned char> pending_;  // a packet going on from the page before
    bool open_ = false;
    std::string why_;
    Step damaged(const std::string& why);
    void lookPastTheEnd();
};

}  // namespace ogg
