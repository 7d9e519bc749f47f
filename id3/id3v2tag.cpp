/*
 * Replaces the ReplayGain TXXX frames of an ID3v2 tag held in memory; no file is opened or written
 * here. In withReplayGain an empty tag leads to a new one, a request for another version goes to
 * converted, where TagLib renders the whole tag, and otherwise walkLayout finds the frame bounds
 * so that the remaining frames can be copied byte for byte. The walk is compared with what TagLib
 * reads of the old tag, and a result built from an existing tag is read back through
 * replayGainFrames. A tag that fails a check comes back as Refused, with a reason and no bytes.
 */
#include "id3/id3v2tag.h"

#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tdebuglistener.h>
#include <taglib/textidentificationframe.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace id3v2 {

namespace {

// The tag header, a frame header in 2.3 and 2.4, and the footer are all ten bytes long, so this
// one constant serves for each of them.
constexpr size_t HEADER = 10;
constexpr unsigned char FLAG_UNSYNCHRONISED = 0x80, FLAG_EXTENDED = 0x40, FLAG_FOOTER = 0x10;

// TagLib tells what it makes of odd tags through a debug listener; a
// library layer says nothing.
class SilentListener : public TagLib::DebugListener {
public:
    void printMessage(const TagLib::String&) override {}
};

// Runs before TagLib parses anything here. The listener is static because TagLib keeps the
// pointer, and call_once makes the setting happen a single time even with several threads.
void silenceTagLib() {
    static std::once_flag once;
    static SilentListener silent;
    std::call_once(once, [] { TagLib::setDebugListener(&silent); });
}

// Seven bits per byte: 00 00 02 01 gives 2 * 128 + 1 = 257. A byte with its top bit set would
// spill into its neighbour, so isSynchsafe has to be asked first.
uint32_t synchsafe(const unsigned char* p) { return (uint32_t(p[0]) << 21) | (p[1] << 14) | (p[2] << 7) | p[3]; }
bool isSynchsafe(const unsigned char* p) { return ((p[0] | p[1] | p[2] | p[3]) & 0x80) == 0; }
uint32_t bigEndian(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
void putBigEndian(unsigned char* p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xFF);
}
// The inverse of synchsafe: 257 becomes 00 00 02 01. Four bytes hold 28 bits, and higher bits of v
// are dropped without a sign.
void putSynchsafe(unsigned char* p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 7) p[i] = static_cast<unsigned char>(v & 0x7F);
}

// The order must match the `values` arrays in ourFrames and converted, which use the same index.
// The names must stay upper case, since isReplayGainDescription raises only the other side of its
// comparison.
const char* const kDescriptions[4] = {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_ALBUM_GAIN",
                                      "REPLAYGAIN_ALBUM_PEAK"};

// A whole tag read by TagLib from memory. The tag is followed by zeros, so
// that its last bytes are never taken for a trailing tag.
class ParsedTag {
public:
    // The last argument of the file constructor tells TagLib not to look for audio properties, as
    // there is no audio in these bytes.
    explicit ParsedTag(const std::vector<unsigned char>& bytes) {
        silenceTagLib();
        TagLib::ByteVector data(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
        data.append(TagLib::ByteVector(256, '\0'));
        stream_ = std::make_unique<TagLib::ByteVectorStream>(data);
        file_ = std::make_unique<TagLib::MPEG::File>(stream_.get(), TagLib::ID3v2::FrameFactory::instance(), false);
    }
    // Null when TagLib finds no ID3v2 tag. The tag belongs to file_, so the pointer and the frames
    // reached through it are valid only while this ParsedTag lives.
    TagLib::ID3v2::Tag* tag() { return file_->hasID3v2Tag() ? file_->ID3v2Tag(false) : nullptr; }

private:
    // Declared before file_ so that it is destroyed after it: the file works on this stream
    // through a bare pointer.
    std::unique_ptr<TagLib::ByteVectorStream> stream_;
    std::unique_ptr<TagLib::MPEG::File> file_;
};

std::string descriptionOf(const TagLib::ID3v2::UserTextIdentificationFrame& f) { return f.description().to8Bit(true); }

// Gives the first value after the description; further values of the frame are not returned. A
// frame with a description alone gives an empty text.
std::string textOf(const TagLib::ID3v2::UserTextIdentificationFrame& f) {
    const TagLib::StringList fields = f.fieldList();
    // The first field is the description.
    return fields.size() > 1 ? fields[1].to8Bit(true) : std::string();
}

// The descriptions of the TXXX frames TagLib finds in a tag, in order.
std::vector<std::string> userTextDescriptions(TagLib::ID3v2::Tag& tag) {
    std::vector<std::string> out;
    for (TagLib::ID3v2::Frame* f : tag.frameList("TXXX"))
        if (auto* u = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(f)) out.push_back(descriptionOf(*u));
    return out;
}

// Where the frames of a 2.3 or 2.4 tag lie.
struct Layout {
    // The defaults describe nothing yet; walkLayout fills them in, and on failure leaves the
    // reason in `why` and the rest half filled.
    int major = 0;
    bool footer = false;
    size_t framesStart = HEADER;                    // after the extended header
    size_t bodyEnd = HEADER;                        // end of frames and padding
    std::vector<std::pair<size_t, size_t>> frames;  // offset, length (header included)
    std::string why;
};

bool validFrameId(const unsigned char* p) {
    for (int i = 0; i < 4; ++i)
        if (!std::isupper(p[i]) && !std::isdigit(p[i])) return false;
    return true;
}

// Expects a tag that tagLength has accepted, since it reads the ten header bytes unchecked.
// Example for 2.4: a size field of 00 00 01 00 is 128, so bodyEnd is 138; a first frame at 10 with
// size 20 is noted as (10, 30) and the walk goes on at 40.
bool walkLayout(const std::vector<unsigned char>& t, Layout& L) {
    L.major = t[3];
    const unsigned char flags = t[5];
    L.footer = L.major == 4 && (flags & FLAG_FOOTER);
    L.bodyEnd = HEADER + synchsafe(t.data() + 6);
    if (L.bodyEnd + (L.footer ? HEADER : 0) != t.size()) return L.why = "its length is not what its header says", false;
    // In 2.3 unsynchronisation runs over the whole tag and inserts bytes that the frame sizes do
    // not count, so stepping by those sizes would go astray. In 2.4 it is applied frame by frame
    // and the walk still holds.
    if (L.major == 3 && (flags & FLAG_UNSYNCHRONISED)) return L.why = "it is unsynchronised as a whole", false;
    size_t pos = HEADER;
    if (flags & FLAG_EXTENDED) {
        // A 2.3 extended header can state the padding and a CRC of the frames,
        // which a new layout would make wrong; a 2.4 one can hold a CRC.
        if (L.major == 3) return L.why = "it has an extended header", false;
        if (pos + 6 > L.bodyEnd || !isSynchsafe(t.data() + pos))
            return L.why = "its extended header cannot be read", false;
        // The 2.4 size counts the whole extended header, its own four bytes included, so adding it
        // to pos lands on the first frame.
        const size_t ext = synchsafe(t.data() + pos);
        if (ext < 6 || pos + ext > L.bodyEnd) return L.why = "its extended header cannot be read", false;
        if (t[pos + 5] & 0x20) return L.why = "its extended header holds a CRC", false;
        pos += ext;
    }
    L.framesStart = pos;
    // A zero where an identifier should start means padding. Fewer than ten bytes left cannot hold
    // a frame header, so the walk stops there too.
    while (pos + HEADER <= L.bodyEnd && t[pos] != 0) {
        const unsigned char* f = t.data() + pos;
        if (!validFrameId(f) || (L.major == 4 && !isSynchsafe(f + 4)))
            return L.why = "its frames cannot be walked exactly", false;
        // 64 bits wide, so that a 2.3 size close to 2^32 cannot wrap the sum in the bounds check
        // below, even where size_t has 32 bits.
        const uint64_t size = L.major == 4 ? synchsafe(f + 4) : bigEndian(f + 4);
        if (pos + HEADER + size > L.bodyEnd) return L.why = "its frames cannot be walked exactly", false;
        L.frames.emplace_back(pos, size_t(HEADER + size));
        pos += HEADER + size;
    }
    // The rest must be zeros because the new tag does not copy it: it gets fresh padding, and any
    // other bytes here would be lost unnoticed.
    for (size_t i = pos; i < L.bodyEnd; ++i)
        if (t[i] != 0) return L.why = "its frames cannot be walked exactly", false;
    return true;
}

// The description of a raw TXXX frame of a tag with header `header`; false
// when it is not one TagLib reads.
bool rawUserTextDescription(const std::vector<unsigned char>& t, std::pair<size_t, size_t> frame,
                            const TagLib::ID3v2::Header& header, std::string& description) {
    if (std::memcmp(t.data() + frame.first, "TXXX", 4) != 0) return false;
    const TagLib::ByteVector raw(reinterpret_cast<const char*>(t.data() + frame.first), unsigned(frame.second));
    // The header tells TagLib the version and flags by which the raw bytes are to be read. A frame
    // it cannot make, or makes as another type, fails the cast below and is then kept untouched by
    // the caller.
    std::unique_ptr<TagLib::ID3v2::Frame> f(TagLib::ID3v2::FrameFactory::instance()->createFrame(raw, &header));
    auto* u = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(f.get());
    if (!u) return false;
    description = descriptionOf(*u);
    return true;
}

// Renders one frame for each text that is not empty, in the order of kDescriptions. withReplayGain
// compares these bytes with the stored frames, so a change in how they are rendered makes tags
// that were up to date be written again.
std::vector<std::vector<unsigned char>> ourFrames(const ReplayGainTexts& texts, int major) {
    const std::string* values[4] = {&texts.trackGain, &texts.trackPeak, &texts.albumGain, &texts.albumPeak};
    std::vector<std::vector<unsigned char>> frames;
    for (int i = 0; i < 4; ++i) {
        if (values[i]->empty()) continue;
        TagLib::ID3v2::UserTextIdentificationFrame f(TagLib::String::Latin1);
        f.setDescription(kDescriptions[i]);
        f.setText(TagLib::String(*values[i], TagLib::String::Latin1));
        const TagLib::ByteVector b = f.render();
        std::vector<unsigned char>& out = frames.emplace_back(b.begin(), b.end());
        // TagLib renders a 2.4 frame; a 2.3 one differs only in its size,
        // which is a plain number there.
        if (major == 3) putBigEndian(out.data() + 4, static_cast<uint32_t>(b.size() - HEADER));
    }
    return frames;
}

std::vector<unsigned char> joined(const std::vector<std::vector<unsigned char>>& frames) {
    std::vector<unsigned char> out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// Header with `flags`, body, then padding or footer.
std::vector<unsigned char> assemble(int major, unsigned char flags, const std::vector<unsigned char>& body,
                                    size_t padding, bool footer) {
    // Filled with zeros, which already sets the revision byte p[4] and the padding.
    std::vector<unsigned char> out(HEADER + body.size() + padding + (footer ? HEADER : 0), 0);
    unsigned char* p = out.data();
    p[0] = 'I', p[1] = 'D', p[2] = '3';
    p[3] = static_cast<unsigned char>(major);
    p[5] = flags;
    // The size leaves out the header and the footer. A body of 60 bytes with 1024 of padding gives
    // 1084, stored as 00 00 08 3C.
    putSynchsafe(p + 6, static_cast<uint32_t>(body.size() + padding));
    if (!body.empty()) std::memcpy(p + HEADER, body.data(), body.size());
    if (footer) {
        unsigned char* f = p + HEADER + body.size() + padding;
        // The footer repeats the header with its identifier reversed, so it is copied only once
        // the header is complete.
        std::memcpy(f, p, HEADER);
        std::memcpy(f, "3DI", 3);
    }
    return out;
}

// The outcome of replacing the tag `old` by `neu`.
Rendered fitted(const std::vector<unsigned char>& old, std::vector<unsigned char> neu) {
    // Starts as Same with no bytes, which is what an unchanged tag returns. Otherwise the length
    // alone decides: equal lengths can be written in place, and a shorter tag needs a rewrite just
    // as a longer one does.
    Rendered r;
    if (neu == old) return r;
    r.outcome = old.size() == neu.size() ? Outcome::Fits : Outcome::Rewrite;
    r.bytes = std::move(neu);
    return r;
}

// Called when the wanted version differs from that of the tag. TagLib parses the old tag, its
// ReplayGain frames are exchanged, and everything is rendered anew, so the other frames need not
// keep their bytes here.
Rendered converted(const std::vector<unsigned char>& old, const ReplayGainTexts& texts, int version) {
    ParsedTag parsed(old);
    TagLib::ID3v2::Tag* tag = parsed.tag();
    Rendered r;
    if (!tag) {
        r.outcome = Outcome::Refused;
        r.why = "TagLib cannot read it";
        return r;
    }
    // A copy of the list, because removeFrame changes the tag's own list while the loop runs.
    const TagLib::ID3v2::FrameList userTexts = tag->frameList("TXXX");
    for (TagLib::ID3v2::Frame* f : userTexts) {
        auto* u = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(f);
        if (u && isReplayGainDescription(descriptionOf(*u))) tag->removeFrame(f, true);
    }
    const std::string* values[4] = {&texts.trackGain, &texts.trackPeak, &texts.albumGain, &texts.albumPeak};
    for (int i = 0; i < 4; ++i) {
        if (values[i]->empty()) continue;
        // addFrame hands the frame to the tag, which deletes it; deleting it here as well would
        // free it twice.
        auto* f = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::Latin1);
        f->setDescription(kDescriptions[i]);
        f->setText(TagLib::String(*values[i], TagLib::String::Latin1));
        tag->addFrame(f);
    }
    const TagLib::ByteVector b = tag->render(version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4);
    std::vector<unsigned char> neu(b.begin(), b.end());
    size_t asked = 0;
    for (const std::string* v : values) asked += !v->empty();
    // Reads the rendered tag back: its header must state its true length, and with three texts
    // given exactly three ReplayGain frames must be found.
    if (tagLength(neu.data(), neu.size()) != neu.size() || replayGainFrames(neu).size() != asked) {
        r.outcome = Outcome::Refused;
        r.why = "TagLib cannot convert it";
        return r;
    }
    // TagLib pads the tag to its old length where it can; a shorter one is
    // padded to it here, unless it ends in a footer.
    const bool footer = neu.size() >= HEADER && (neu[5] & FLAG_FOOTER);
    // An old tag of 2048 bytes and a new one of 1500 give 2048 again, with a size field of 2038,
    // so the outcome can be Fits. A footer has to stay at the very end, so zeros cannot be
    // appended after it.
    if (neu.size() < old.size() && !footer) {
        const size_t body = old.size() - HEADER;
        neu.resize(old.size(), 0);
        putSynchsafe(neu.data() + 6, static_cast<uint32_t>(body));
    }
    return fitted(old, std::move(neu));
}

}  // namespace

// Looks at the first ten bytes only, so the result can exceed n, and callers holding a whole tag
// compare it with their size. A size field of 00 00 02 01 gives 267, or 277 for a 2.4 tag with a
// footer. The size check on n comes first, so an empty buffer is never read.
uint64_t tagLength(const unsigned char* p, size_t n) {
    if (n < HEADER || p[0] != 'I' || p[1] != 'D' || p[2] != '3' || p[3] == 0xFF || p[4] == 0xFF || !isSynchsafe(p + 6))
        return 0;
    return HEADER + synchsafe(p + 6) + ((p[3] == 4 && (p[5] & FLAG_FOOTER)) ? HEADER : 0);
}

// A tag is at least ten bytes long, so a length of 0 means there is none. The version byte is
// returned as it stands, and withReplayGain checks for 3 and 4 itself.
int tagVersion(const unsigned char* p, size_t n) { return tagLength(p, n) ? p[3] : 0; }

bool holdsNoFrames(const std::vector<unsigned char>& tag) {
    // An extended header or a footer is taken for content: such a tag is kept.
    if (tag.size() < HEADER || tagLength(tag.data(), tag.size()) != tag.size() || (tag[5] & FLAG_EXTENDED) ||
        (tag[3] == 4 && (tag[5] & FLAG_FOOTER)))
        return false;
    // A tag of just ten header bytes passes as well, since all_of is true for an empty range.
    return std::all_of(tag.begin() + HEADER, tag.end(), [](unsigned char b) { return b == 0; });
}

bool isReplayGainDescription(const std::string& d) {
    for (const char* k : kDescriptions) {
        if (d.size() != std::strlen(k)) continue;
        bool same = true;
        // The cast matters: toupper is undefined for the negative values a plain char can have in
        // UTF-8 text.
        for (size_t i = 0; i < d.size() && same; ++i) same = std::toupper(static_cast<unsigned char>(d[i])) == k[i];
        if (same) return true;
    }
    return false;
}

// An empty result can mean no such frames, no tag, or a tag TagLib cannot read; the caller cannot
// tell these apart.
std::vector<std::pair<std::string, std::string>> replayGainFrames(const std::vector<unsigned char>& bytes) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!tagLength(bytes.data(), bytes.size())) return out;
    ParsedTag parsed(bytes);
    TagLib::ID3v2::Tag* tag = parsed.tag();
    if (!tag) return out;
    for (TagLib::ID3v2::Frame* f : tag->frameList("TXXX")) {
        auto* u = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(f);
        if (u && isReplayGainDescription(descriptionOf(*u))) out.emplace_back(descriptionOf(*u), textOf(*u));
    }
    return out;
}

// The order of checks matters: the length is verified before any path reads further into the tag,
// and conversion is tried before versions other than 3 and 4 are refused, so that a 2.2 tag can be
// converted though it cannot be kept.
Rendered withReplayGain(const std::vector<unsigned char>& old, const ReplayGainTexts& texts, int version) {
    Rendered r;
    if (old.empty()) {
        if (texts.empty()) return r;
        const int major = version ? version : 4;
        r.outcome = Outcome::Rewrite;
        r.bytes = assemble(major, 0, joined(ourFrames(texts, major)), GROWN_TAG_PADDING, false);
        return r;
    }
    const int major = tagVersion(old.data(), old.size());
    if (major == 0 || tagLength(old.data(), old.size()) != old.size()) {
        r.outcome = Outcome::Refused;
        r.why = "its length is not what its header says";
        return r;
    }
    if (version && version != major) return converted(old, texts, version);
    if (major != 3 && major != 4) {
        r.outcome = Outcome::Refused;
        r.why = "it is ID3v2." + std::to_string(major) + ", which is only converted";
        return r;
    }
    Layout L;
    if (!walkLayout(old, L)) {
        r.outcome = Outcome::Refused;
        r.why = L.why;
        return r;
    }
    // TagLib must see the same user text frames as the walk, or the walk is
    // not to be trusted with the tag.
    silenceTagLib();
    const TagLib::ID3v2::Header header(TagLib::ByteVector(reinterpret_cast<const char*>(old.data()), HEADER));
    std::vector<std::string> walked;
    std::vector<unsigned char> kept;
    std::vector<std::vector<unsigned char>> oldOurs;
    // Sorts each frame into one of two heaps: ReplayGain frames go to oldOurs for the comparison
    // below, everything else is copied to `kept` unread and in its old order.
    for (const auto& frame : L.frames) {
        std::string description;
        const bool userText = rawUserTextDescription(old, frame, header, description);
        const auto from = old.begin() + long(frame.first), to = from + long(frame.second);
        if (userText) walked.push_back(description);
        if (userText && isReplayGainDescription(description))
            oldOurs.emplace_back(from, to);
        else
            kept.insert(kept.end(), from, to);
    }
    ParsedTag parsed(old);
    // Number, order and descriptions must all agree. If TagLib saw a ReplayGain frame that the
    // walk missed, that frame would stay among the kept ones beside the new one.
    if (!parsed.tag() || userTextDescriptions(*parsed.tag()) != walked) {
        r.outcome = Outcome::Refused;
        r.why = "its frames cannot be walked exactly";
        return r;
    }
    std::vector<std::vector<unsigned char>> ours = ourFrames(texts, major);
    // The very frames, wherever they stand, need no write.
    auto inOrder = [](const std::vector<std::vector<unsigned char>>& frames) {
        // Sorting makes this a comparison regardless of order that still counts duplicates: a
        // frame stored twice differs from the same frame asked for once, and is written again as
        // one. Without old frames and without texts both sides are empty, and the tag stays as it
        // is.
        std::vector<std::string> keys;
        for (const std::vector<unsigned char>& f : frames) keys.emplace_back(f.begin(), f.end());
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    if (inOrder(ours) == inOrder(oldOurs)) return r;
    // Ours come first: a reader that gives up at a frame it cannot read
    // still finds them.
    std::vector<unsigned char> body(old.begin() + HEADER, old.begin() + long(L.framesStart));
    const std::vector<unsigned char> added = joined(ours);
    body.insert(body.end(), added.begin(), added.end());
    body.insert(body.end(), kept.begin(), kept.end());
    // The space between header and end of padding. With room 500, a body of 460 gets 40 bytes of
    // padding and the tag keeps its length; a body of 520 gets 1024, making 10 + 520 + 1024 = 1554
    // bytes and a Rewrite.
    const size_t room = L.bodyEnd - HEADER;
    size_t padding;
    if (L.footer)
        padding = 0;  // a tag with a footer has no padding
    else
        padding = body.size() <= room ? room - body.size() : GROWN_TAG_PADDING;
    // The old flags go along because the extended header and the kept frames are copied as they
    // were and are still read by them.
    std::vector<unsigned char> neu = assemble(major, old[5], body, padding, L.footer);
    // What TagLib reads of the new tag must be what was asked for.
    if (replayGainFrames(neu).size() != ours.size()) {
        r.outcome = Outcome::Refused;
        r.why = "its frames cannot be walked exactly";
        return r;
    }
    return fitted(old, std::move(neu));
}

}  // namespace id3v2
