// Parsing and writing of the movie box and the sample tables of its tracks.
#include "mp4/mp4tree.h"

#include <algorithm>
#include <cstring>

// Turns the payload of a movie box into a tree of Box nodes and decoded track tables, and writes
// such a tree back out as bytes. parseMovie builds the tree through parseChildren and parseOne,
// which call each other down the nesting, and parseTrack then decodes the tables of each 'trak'
// child. A Track keeps raw pointers into the tree, so it must not be used once the tree is gone.
// serialize writes the box bytes and not the decoded tables, so after a change to chunkOffsets
// storeChunkOffsets has to run first.
std::string fourccText(uint32_t type) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        char c = char((type >> (24 - 8 * i)) & 0xFF);
        // Other bytes become '?', so a type from a damaged file still reads well in an error text:
        // 0xA96E616D gives "?nam".
        s[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

void putBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void putBe64(std::vector<uint8_t>& out, uint64_t v) {
    putBe32(out, uint32_t(v >> 32));
    putBe32(out, uint32_t(v));
}
void putType(std::vector<uint8_t>& out, uint32_t type) { putBe32(out, type); }

MP4Error invalidFile(const std::string& detail, const char* where) {
    return MP4Error("not a valid MP4 file: " + detail, where);
}

// Gives the first match when a type occurs more than once. The pointer is borrowed from the tree.
Box* Box::child(uint32_t t) const {
    for (auto& c : children)
        if (c->type == t) return c.get();
    return nullptr;
}

namespace {
uint64_t bodySize(const Box& b) {
    uint64_t body = b.data.size() + b.trailing.size();
    for (auto& c : b.children) body += c->totalSize();
    return body;
}
// The size field counts the 8 header bytes too, so the largest body with a short header is
// 0xFFFFFFF7 bytes.
bool wideHeader(const Box& b, uint64_t body) { return b.large || body + 8 > 0xFFFFFFFFull; }
}  // namespace

uint64_t Box::totalSize() const {
    const uint64_t body = bodySize(*this);
    return body + (wideHeader(*this, body) ? 16 : 8);
}

// The header goes out before the children, so the size must be worked out beforehand by the same
// rule as in totalSize, or the parent's size would not match what follows.
void Box::serialize(std::vector<uint8_t>& out) const {
    const uint64_t body = bodySize(*this);
    const uint64_t total = body + (wideHeader(*this, body) ? 16 : 8);
    if (wideHeader(*this, body)) {
        // A size field of 1 announces that the real size follows the type as 64 bits.
        putBe32(out, 1);
        putType(out, type);
        putBe64(out, total);
    } else {
        putBe32(out, uint32_t(total));
        putType(out, type);
    }
    out.insert(out.end(), data.begin(), data.end());
    for (auto& c : children) c->serialize(out);
    out.insert(out.end(), trailing.begin(), trailing.end());
}

// Replaces the payload in place, so the box keeps its position among its siblings. Switching to
// co64 adds 4 bytes per entry: with 10 offsets the payload grows from 48 to 88 bytes, and every
// enclosing box grows with it. Set co64 before an offset passes 0xFFFFFFFF, as the stco form holds
// only 32 bits.
void Track::storeChunkOffsets() {
    std::vector<uint8_t> d;
    putBe32(d, 0);  // version and flags
    putBe32(d, uint32_t(chunkOffsets.size()));
    for (uint64_t off : chunkOffsets) {
        if (co64) putBe64(d, off);
        else putBe32(d, uint32_t(off));
    }
    chunkBox->type = co64 ? fourcc("co64") : fourcc("stco");
    chunkBox->data = std::move(d);
}

namespace {

constexpr const char* kWhere = "MP4File::Read";

// Which boxes are parsed into children, by the type of their parent. Only
// the path to the tables and the metadata is opened up, which also bounds
// the nesting depth.
bool isContainer(uint32_t parent, uint32_t type) {
    switch (parent) {
    case fourcc("moov"): return type == fourcc("trak") || type == fourcc("udta");
    case fourcc("trak"): return type == fourcc("mdia");
    case fourcc("mdia"): return type == fourcc("minf");
    case fourcc("minf"): return type == fourcc("stbl");
    case fourcc("udta"): return type == fourcc("meta");
    case fourcc("meta"): return type == fourcc("ilst");
    // A container type under a different parent, such as 'meta' directly in 'moov', stays an
    // unparsed payload.
    default: return false;
    }
}

// Metadata containers that do not parse are kept as they are rather than
// making the whole file unreadable.
bool isLenient(uint32_t type) {
    return type == fourcc("udta") || type == fourcc("meta") || type == fourcc("ilst");
}

void parseChildren(Box& parent, const uint8_t* p, size_t n, int depth);

// Needs at least 8 readable bytes, which parseChildren checks. `used` receives the full box size
// with its header; it is at least 8, so the caller's loop moves forward.
std::unique_ptr<Box> parseOne(uint32_t parentType, const uint8_t* p, size_t avail, size_t& used,
                              int depth) {
    uint64_t size = be32(p);
    const uint32_t type = be32(p + 4);
    size_t hdr = 8;
    auto box = std::make_unique<Box>();
    box->type = type;
    if (size == 1) {
        if (avail < 16) throw invalidFile("box '" + fourccText(type) + "' does not fit its parent", kWhere);
        size = be64(p + 8);
        hdr = 16;
        box->large = true;
    } else if (size == 0) {
        // Size 0 means that the box runs to the end of the space it sits in.
        size = avail;
    }
    // A 'uuid' box has a 16-byte extended type after its header. It must be there, and it stays at
    // the front of the payload.
    const size_t minSize = hdr + (type == fourcc("uuid") ? 16 : 0);
    // The lower bound keeps bodyLen from wrapping below zero, and the upper one makes the
    // narrowing to size_t lossless.
    if (size < minSize || size > avail)
        throw invalidFile("box '" + fourccText(type) + "' does not fit its parent", kWhere);
    used = size_t(size);
    const uint8_t* body = p + hdr;
    const size_t bodyLen = size_t(size) - hdr;
    if (isContainer(parentType, type) && depth < 8) {
        try {
            size_t prefix = 0;
            if (type == fourcc("meta")) {
                // A full box, except in files that follow the QuickTime form
                // and put the handler box first.
                prefix = (bodyLen >= 8 && be32(body + 4) == fourcc("hdlr")) ? 0 : 4;
                if (bodyLen < prefix) throw invalidFile("short 'meta' box", kWhere);
            }
            box->container = true;
            // The version and flags stay in `data`, from where serialize writes them ahead of the
            // children.
            box->data.assign(body, body + prefix);
            parseChildren(*box, body + prefix, bodyLen - prefix, depth + 1);
            return box;
        } catch (const MP4Error&) {
            // `used` is already set, so a lenient box can fall through to the raw copy below and
            // the caller still skips it correctly. Children parsed before the error must go, or
            // serialize would write them in addition to the payload.
            if (!isLenient(type)) throw;
            box->container = false;
            box->children.clear();
            box->trailing.clear();
        }
    }
    box->data.assign(body, body + bodyLen);
    return box;
}

void parseChildren(Box& parent, const uint8_t* p, size_t n, int depth) {
    size_t pos = 0;
    while (pos < n) {
        if (n - pos < 8) {
            // Up to 7 bytes can be left, such as the 32-bit zero that may end a QuickTime user
            // data list.
            parent.trailing.assign(p + pos, p + n);
            break;
        }
        size_t used = 0;
        parent.children.push_back(parseOne(parent.type, p + pos, n - pos, used, depth));
        pos += used;
    }
}

// Bounded reading of a table box's payload.
struct TableReader {
    // Refers to the box's own payload, so that must not change while the reader is in use.
    const std::vector<uint8_t>& d;
    const char* name;
    size_t pos = 0;
    uint32_t u32() {
        need(4);
        uint32_t v = be32(d.data() + pos);
        pos += 4;
        return v;
    }
    uint64_t u64() {
        need(8);
        uint64_t v = be64(d.data() + pos);
        pos += 8;
        return v;
    }
    void need(size_t k) const {
        if (d.size() - pos < k) throw invalidFile(std::string("short '") + name + "' box", kWhere);
    }
    // An entry count must fit the rest of the box.
    void checkCount(uint64_t count, uint64_t entryBytes) const {
        // Called before the tables are sized, so a false count cannot cause a huge allocation.
        // With 16 bytes left and 8-byte entries, 2 passes and 3 throws; spare bytes after the
        // entries are accepted.
        if (count > (d.size() - pos) / entryBytes)
            throw invalidFile(std::string("entry count of '") + name + "' does not fit the box", kWhere);
    }
};

// A null parent counts as a missing box. `type` must have at least four characters, as be32 reads
// that many.
Box* need(const Box* parent, const char* type) {
    Box* b = parent ? parent->child(be32(reinterpret_cast<const uint8_t*>(type))) : nullptr;
    if (!b) throw invalidFile(std::string("track without '") + type + "' box", kWhere);
    return b;
}

Box* needContainer(const Box* parent, const char* type) {
    Box* b = need(parent, type);
    if (!b->container) throw invalidFile(std::string("unreadable '") + type + "' box", kWhere);
    return b;
}

Track parseTrack(const Box& trak, uint64_t fileSize) {
    Track t;
    const Box* tkhd = need(&trak, "tkhd");
    if (tkhd->data.size() < 4) throw invalidFile("short 'tkhd' box", kWhere);
    // Version 1 stores the creation and modification times in 64 bits, so the id comes after 4 + 8
    // + 8 bytes instead of 4 + 4 + 4.
    const size_t idPos = tkhd->data[0] == 1 ? 20 : 12;
    if (tkhd->data.size() < idPos + 4) throw invalidFile("short 'tkhd' box", kWhere);
    t.id = be32(tkhd->data.data() + idPos);

    const Box* mdia = needContainer(&trak, "mdia");
    const Box* mdhd = need(mdia, "mdhd");
    // The same two layouts as in 'tkhd'. An empty payload counts as version 0 and then fails the
    // size check.
    const size_t tsPos = (!mdhd->data.empty() && mdhd->data[0] == 1) ? 20 : 12;
    if (mdhd->data.size() < tsPos + 4) throw invalidFile("short 'mdhd' box", kWhere);
    t.timescale = be32(mdhd->data.data() + tsPos);
    const Box* hdlr = need(mdia, "hdlr");
    if (hdlr->data.size() < 12) throw invalidFile("short 'hdlr' box", kWhere);
    t.handler = be32(hdlr->data.data() + 8);

    const Box* stbl = needContainer(needContainer(mdia, "minf"), "stbl");
    t.stsd = need(stbl, "stsd");

    {
        TableReader r{need(stbl, "stts")->data, "stts"};
        r.u32();
        uint32_t n = r.u32();
        r.checkCount(n, 8);
        t.stts.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            // Read on its own first: with both reads as arguments of one call, their order would
            // be unspecified and count and delta could swap.
            uint32_t c = r.u32();
            t.stts.emplace_back(c, r.u32());
        }
    }

    t.chunkBox = stbl->child(fourcc("stco"));
    if (!t.chunkBox) {
        t.chunkBox = need(stbl, "co64");
        t.co64 = true;
    }
    {
        TableReader r{t.chunkBox->data, t.co64 ? "co64" : "stco"};
        r.u32();
        uint32_t n = r.u32();
        r.checkCount(n, t.co64 ? 8 : 4);
        t.chunkOffsets.resize(n);
        for (auto& off : t.chunkOffsets) off = t.co64 ? r.u64() : r.u32();
    }

    uint64_t totalBytes = 0;
    if (Box* stsz = stbl->child(fourcc("stsz"))) {
        TableReader r{stsz->data, "stsz"};
        r.u32();
        t.constSize = r.u32();
        t.sampleCount = r.u32();
        // With one size for all samples, `sizes` and `prefix` stay empty, and sampleSize and
        // bytesOf calculate from constSize.
        if (t.constSize) {
            totalBytes = uint64_t(t.constSize) * t.sampleCount;
        } else {
            r.checkCount(t.sampleCount, 4);
            t.sizes.resize(t.sampleCount);
            for (auto& s : t.sizes) {
                s = r.u32();
                totalBytes += s;
            }
        }
    } else {
        Box* stz2 = need(stbl, "stz2");
        TableReader r{stz2->data, "stz2"};
        r.u32();
        const uint32_t field = r.u32() & 0xFF;
        t.sampleCount = r.u32();
        if (field != 4 && field != 8 && field != 16) throw invalidFile("bad 'stz2' field size", kWhere);
        // Rounded up to whole bytes: 5 samples of 4 bits need (20 + 7) / 8 = 3.
        const uint64_t bytes = (uint64_t(t.sampleCount) * field + 7) / 8;
        r.checkCount(bytes, 1);
        const uint8_t* p = stz2->data.data() + r.pos;
        t.sizes.resize(t.sampleCount);
        for (uint32_t i = 0; i < t.sampleCount; ++i) {
            uint32_t s;
            // Two samples share a byte, and the earlier one is in the upper half.
            if (field == 4) s = (i & 1) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4);
            else if (field == 8) s = p[i];
            else s = be16(p + 2 * i);
            t.sizes[i] = s;
            totalBytes += s;
        }
    }
    if (totalBytes > fileSize) throw invalidFile("sample sizes exceed the file", kWhere);
    if (!t.constSize) {
        // One entry more than there are samples, so that the last one has an end too. Sizes 10,
        // 20, 5 give 0, 10, 30, 35, and bytesOf(2, 2) is 35 - 10 = 25.
        t.prefix.resize(t.sizes.size() + 1);
        t.prefix[0] = 0;
        for (size_t i = 0; i < t.sizes.size(); ++i) t.prefix[i + 1] = t.prefix[i] + t.sizes[i];
    }

    {
        TableReader r{need(stbl, "stsc")->data, "stsc"};
        r.u32();
        uint32_t n = r.u32();
        r.checkCount(n, 12);
        const uint64_t chunkCount = t.chunkOffsets.size();
        uint64_t nextSample = 1;
        for (uint32_t i = 0; i < n; ++i) {
            // Braces evaluate from left to right, so the two reads keep their file order. The last
            // two fields are filled in below.
            StscRun run{r.u32(), r.u32(), 0, 0};
            r.u32();  // sample description index
            if (i == 0 ? run.firstChunk != 1 : run.firstChunk <= t.stsc.back().firstChunk)
                throw invalidFile("sample-to-chunk runs out of order", kWhere);
            if (!t.stsc.empty()) {
                StscRun& prev = t.stsc.back();
                // The length of a run is known only when the next one starts. Starts are capped
                // just past the last chunk: with 10 chunks and runs from 1, 4 and 15, the lengths
                // are 3, 7 and 0.
                prev.chunks = std::min<uint64_t>(run.firstChunk, chunkCount + 1) -
                              std::min<uint64_t>(prev.firstChunk, chunkCount + 1);
                nextSample += prev.chunks * prev.samplesPerChunk;
            }
            run.firstSample = nextSample;
            t.stsc.push_back(run);
        }
        if (!t.stsc.empty()) {
            StscRun& last = t.stsc.back();
            last.chunks = chunkCount + 1 - std::min<uint64_t>(last.firstChunk, chunkCount + 1);
            nextSample += last.chunks * last.samplesPerChunk;
        }
        // nextSample - 1 is the number of samples the runs have room for. Spare room is accepted,
        // and a table without runs passes only when there are no samples.
        if (nextSample - 1 < t.sampleCount)
            throw invalidFile("chunks hold fewer samples than the sample size table lists", kWhere);
    }
    return t;
}

}  // namespace

// The boxes copy what they need, so the payload may be released afterwards. moovIndex and the
// output plan keep their defaults here.
std::unique_ptr<MP4Tree> parseMovie(const std::vector<uint8_t>& payload, bool large, uint64_t fileSize) {
    auto tree = std::make_unique<MP4Tree>();
    tree->moov = std::make_unique<Box>();
    Box& moov = *tree->moov;
    moov.type = fourcc("moov");
    moov.large = large;
    moov.container = true;
    parseChildren(moov, payload.data(), payload.size(), 1);

    tree->mvhd = moov.child(fourcc("mvhd"));
    if (!tree->mvhd) throw invalidFile("no movie header", kWhere);
    const auto& h = tree->mvhd->data;
    // The first test guards the read of the version byte. The minimum reaches to the end of the
    // duration: 4 + 8 + 8 + 4 + 8 bytes in version 1, 4 + 4 + 4 + 4 + 4 otherwise.
    if (h.size() < 4 || h.size() < (h[0] == 1 ? 32u : 20u)) throw invalidFile("short 'mvhd' box", kWhere);

    for (auto& c : moov.children) {
        if (c->type != fourcc("trak")) continue;
        // An error in one track leaves parseMovie as an exception, so no partial tree is returned.
        tree->tracks.push_back(parseTrack(*c, fileSize));
    }
    return tree;
}
