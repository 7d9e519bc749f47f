/*
 * Joins the packet parts of successive pages into whole packets, one per call. The reader uses up
 * the parts of the current page before it fetches another, and a part left open waits in pending_
 * until a later page completes it. Once ended_ is set no more packets come: why_ alone decides
 * between End and Damaged.
 */
#include "ogg/packets.h"

namespace ogg {

PacketReader::Step PacketReader::damaged(const std::string& why) {
    why_ = why;
    ended_ = true;
    return Step::Damaged;
}

// Reuses bytes_, so next() calls this only after the last packet has been swapped into out. A
// reason set here shows at the following call.
void PacketReader::lookPastTheEnd() {
    ended_ = true;
    // Another stream chained after this one would go unread: that is said.
    // Pages of streams multiplexed with it, and bytes that are no pages,
    // are left alone.
    PageInfo info;
    for (;;) {
        const PageReader::Step step = pages_.next(info, bytes_);
        if (step != PageReader::Step::Page && step != PageReader::Step::BadCrc) return;
        if (step == PageReader::Step::Page && info.header.first()) {
            why_ = "a chained stream after the first";
            return;
        }
    }
}

PacketReader::Step PacketReader::next(Packet& out) {
    for (;;) {
        if (ended_) return why_.empty() ? Step::End : Step::Damaged;
        if (havePage_ && part_ < parts_.size()) {
            const PacketPart& part = parts_[part_++];
            const unsigned char* body = bytes_.data() + page_.headerSize;
            // Tested before the copy, so pending_ never outgrows the limit.
            if (pending_.size() + part.length > kMaxPacket) return damaged("a packet too long");
            pending_.insert(pending_.end(), body + part.offset, body + part.offset + part.length);
            if (!part.complete) {
                open_ = true;
                continue;
            }
            open_ = false;
            out.bytes.swap(pending_);
            pending_.clear();
            // One unfinished part may follow the last packet that ends here: of three parts with
            // the third open, the second gets the granule.
            const bool lastOnPage = part_ == parts_.size() || (part_ + 1 == parts_.size() && !parts_.back().complete);
            out.granule = lastOnPage ? page_.granule : ~uint64_t(0);
            out.last = lastOnPage && page_.last();
            if (out.last) lookPastTheEnd();
            return Step::Packet;
        }
        // Reached only when no packet ends on the last page, for example when it has no segments.
        if (havePage_ && page_.last()) {
            lookPastTheEnd();
            continue;
        }
        PageInfo info;
        switch (pages_.next(info, bytes_)) {
        case PageReader::Step::Page:
            break;
        case PageReader::Step::End:
            ended_ = true;
            continue;
        case PageReader::Step::BadCrc:
            return damaged("a page with a wrong CRC");
        case PageReader::Step::Truncated:
            return damaged("a cut page");
        case PageReader::Step::ReadError:
            return damaged("a read error");
        case PageReader::Step::NotAPage:
            return damaged("no Ogg page");
        }
        const PageHeader& h = info.header;
        if (!started_) {
            if (!h.first()) return damaged("a stream that does not start with its first page");
            started_ = true;
            serial_ = h.serial;
            // Any starting number is accepted; each later page of this serial must be one higher.
            sequence_ = h.sequence;
        } else if (h.serial != serial_) {
            continue;  // a stream multiplexed with this one
        } else if (h.sequence != ++sequence_) {
            return damaged("a page out of sequence");
        }
        // The continued flag must be set exactly when the page before left a packet open.
        if (h.continued() != open_) return damaged(open_ ? "a packet cut short" : "a packet that begins nowhere");
        page_ = h;
        parts_ = packetParts(bytes_.data(), h);
        part_ = 0;
        havePage_ = true;
    }
}

}  // namespace ogg
