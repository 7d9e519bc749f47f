// Ogg pages and Opus headers of any content: the walk over the pages in
// memory and through a file never reads outside them (nor does the packet
// reader), a file that reads back whole does so in the same pages as the
// walk, and an Opus file whose output gain can change gets it changed and
// set back to every byte, and its tags written in place read back.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "ogg/packets.h"
#include "ogg/page.h"
#include "opus/opushead.h"
#include "opus/opustags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // In memory: page after page while they parse, the packets of each.
    std::vector<ogg::PageInfo> walked;
    size_t at = 0;
    ogg::PageHeader h;
    while (at < size && ogg::parsePage(data + at, size - at, h) == ogg::PageParse::Ok) {
        if (h.size() > ogg::kMaxPage || at + h.size() > size) std::abort();
        size_t total = 0;
        for (const ogg::PacketPart& part : ogg::packetParts(data + at, h)) {
            if (part.offset != total || part.offset + part.length > h.bodySize) std::abort();
            total += part.length;
            (void)opus::parseOpusHead(data + at + h.headerSize + part.offset, part.length);
        }
        if (total != h.bodySize) std::abort();
        if (ogg::crcMatches(data + at, h)) walked.push_back({at, h});
        at += h.size();
    }
    (void)opus::parseOpusHead(data, size);

    const std::string path = fuzzutil::scratchFile("in.opus");
    fuzzutil::writeFile(path, data, size);
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) std::abort();
    const ogg::StreamCheck check = ogg::verifyFile(fd);
    if (check.ok && (at != size || !ogg::samePageLayout(check.pages, walked))) std::abort();

    // The packets of the first stream: never more bytes than its pages hold.
    ogg::PacketReader packets(fd);
    ogg::PacketReader::Packet packet;
    size_t packetBytes = 0;
    while (packets.next(packet) == ogg::PacketReader::Step::Packet) {
        packetBytes += packet.bytes.size();
        if (packetBytes > size) std::abort();
    }

    opus::OpusFileHead head;
    std::string why;
    if (opus::surveyOpusFile(fd, head, why)) {
        if (!check.ok) std::abort();
        int16_t was = 0, changed = 0;
        const auto other = static_cast<int16_t>(head.head.outputGain ^ 0x1234);
        if (!opus::setOutputGain(path, fd, other, was, why) || was != head.head.outputGain) std::abort();
        if (!opus::setOutputGain(path, fd, was, changed, why) || changed != other) std::abort();
        std::vector<unsigned char> back(size);
        if (size && pread(fd, back.data(), size, 0) != static_cast<ssize_t>(size)) std::abort();
        if (!std::equal(back.begin(), back.end(), data)) std::abort();
        // Tags written in place read back, in pages that read back.
        vorbiscomment::Comment tags;
        if (opus::readTags(fd, tags, why)) {
            tags.set("R128_TRACK_GAIN", opus::r128Text(size % 2 ? -1234 : 7));
            if (opus::writeTagsInPlace(path, fd, tags, why)) {
                vorbiscomment::Comment again;
                if (!opus::readTags(fd, again, why) || again.fields != tags.fields || !ogg::verifyFile(fd).ok)
                    std::abort();
            }
        }
    }
    close(fd);
    fuzzutil::clearScratch();
    return 0;
}
