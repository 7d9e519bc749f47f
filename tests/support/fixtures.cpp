// Fixtures for tests: temporary folders, lame-made MP3 files, ffmpeg decodes
// and a frame walker of its own, kept apart from the code under test.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/run.h"

namespace fs = std::filesystem;

// mkdtemp writes the folder's name over the X's in place, hence the writable buffer with its own
// terminating zero. On failure path_ stays empty and the test is marked as failed, but the
// constructor returns normally.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quelmor-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
    else ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
}

// An empty path_ means that no folder was made. The error code keeps remove_all from throwing file
// system errors out of the destructor.
TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Lists the names directly inside the folder, without going into subfolders. They are sorted
// because directory order is unspecified and tests compare whole lists.
std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path_, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

int defaultRate(MpegVersion v) {
    switch (v) {
    case MpegVersion::MPEG1: return 44100;
    case MpegVersion::MPEG2: return 22050;
    default: return 11025;
    }
}

int defaultBitrate(MpegVersion v) {
    switch (v) {
    case MpegVersion::MPEG1: return 128;
    case MpegVersion::MPEG2: return 64;
    default: return 32;
    }
}

// lame takes its rates in kHz, and %g drops needless zeros: 44100 gives "44.1", 48000 gives "48",
// 11025 gives "11.025".
std::string khz(int rate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", rate / 1000.0);
    return buf;
}

// Standard Layer III bitrates in kbit/s: MPEG-1, then MPEG-2/2.5.
constexpr int kBitrates[2][16] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};
// Indexed by the two version bits as they stand in the header: 0 is MPEG-2.5, 1 is reserved, 2 is
// MPEG-2 and 3 is MPEG-1.
constexpr int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// freeBytes: the frame length without padding of a free-format stream
// (bitrate index 0); 0 when free-format headers are not taken.
bool headerAt(const std::vector<unsigned char>& b, size_t at, Mp3Frame& f, size_t freeBytes = 0) {
    if (at + 4 > b.size()) return false;
    const unsigned char* p = &b[at];
    // The sync word is eleven set bits: the whole first byte and the top three bits of the second.
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    const int ver = (p[1] >> 3) & 3, layer = (p[1] >> 1) & 3, bri = p[2] >> 4, sri = (p[2] >> 2) & 3;
    // Refuses the reserved version, layers other than III, the invalid bitrate and rate codes, and
    // free format while its length is unknown. This must come before the division below, since the
    // reserved version has a rate of 0 in the table.
    if (ver == 1 || layer != 1 || (bri == 0 && freeBytes == 0) || bri == 15 || sri == 3) return false;
    const bool mpeg1 = ver == 3;
    const int kbps = kBitrates[mpeg1 ? 0 : 1][bri];
    const int rate = kRates[ver][sri];
    f.offset = at;
    // A frame holds 1152 samples in MPEG-1 and 576 in the others, which gives the factors 144000
    // and 72000 for kbit/s. At 128 kbit/s and 44100 Hz that is 417 bytes, rounded down, or 418
    // with the padding byte.
    const size_t base = bri == 0 ? freeBytes : static_cast<size_t>((mpeg1 ? 144000 : 72000) * kbps / rate);
    f.length = base + ((p[2] >> 1) & 1);
    f.mpeg1 = mpeg1;
    f.channelMode = p[3] >> 6;
    f.mono = f.channelMode == 3;
    // The protection bit is inverted: 0 means that a CRC follows the header.
    f.crc = (p[1] & 1) == 0;
    // A frame cut off by the end of the data is refused. f has been filled by then, so it counts
    // only if the result is true.
    return at + f.length <= b.size();
}

}  // namespace

// Builds a label of letters, digits and underscores: MPEG-1 joint stereo with CRC and VBR gives
// "mpeg1_joint_crc_vbr". VBR goes before free format here, just as makeMp3 ignores freeFormat when
// vbr is set.
std::string describe(const Mp3Spec& s) {
    std::string d = s.version == MpegVersion::MPEG1 ? "mpeg1" : s.version == MpegVersion::MPEG2 ? "mpeg2" : "mpeg25";
    d += s.mode == ChannelMode::Mono ? "_mono" : s.mode == ChannelMode::Stereo ? "_stereo"
                                               : s.mode == ChannelMode::JointStereo ? "_joint" : "_dual";
    if (s.crc) d += "_crc";
    d += s.vbr ? "_vbr" : s.freeFormat ? "_free" : (s.infoFrame ? "_cbr" : "_cbr_noinfo");
    if (s.id3v2) d += "_id3v2";
    if (s.id3v1) d += "_id3v1";
    return d;
}

// Synthesizes a WAV file with ffmpeg, encodes it with lame and returns the path of the MP3. If
// either program fails, the test is marked as failed and the result is empty, so callers have to
// check it before going on.
std::string makeMp3(const std::string& dir, const std::string& name, const Mp3Spec& s) {
    const int rate = s.sampleRate ? s.sampleRate : defaultRate(s.version);
    const bool mono = s.mode == ChannelMode::Mono;
    const std::string wav = dir + "/" + name + ".src.wav";
    const std::string mp3 = dir + "/" + name;
    char a[32];
    std::snprintf(a, sizeof a, "%.4f", s.amplitude);
    const std::string A = a;
    // Two tones per channel with a slow swell, so that global_gain varies.
    const std::string left = A + "*(0.55+0.45*sin(2*PI*0.7*t))*(0.7*sin(2*PI*440*t)+0.3*sin(2*PI*1330*t))";
    // Other tones and another swell than on the left, so that mixing up the channels shows.
    const std::string right = A + "*(0.55+0.45*cos(2*PI*0.4*t))*(0.6*sin(2*PI*554*t)+0.4*sin(2*PI*2210*t))";
    char dur[32];
    std::snprintf(dur, sizeof dur, "%g", s.seconds);
    // aevalsrc makes one channel for each expression between the bars, so leaving out the second
    // gives a mono source.
    const std::string src = "aevalsrc=" + left + (mono ? "" : "|" + right) + ":s=" + std::to_string(rate) + ":d=" + dur;
    RunResult r = runProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", src, "-c:a", "pcm_s16le", wav});
    if (r.status != 0) {
        ADD_FAILURE() << "ffmpeg could not make " << wav << ": " << r.err;
        return "";
    }
    std::vector<std::string> args = {"--quiet", "-m"};
    args.push_back(s.mode == ChannelMode::Mono ? "m" : s.mode == ChannelMode::Stereo ? "s"
                   : s.mode == ChannelMode::JointStereo ? "j" : "d");
    if (s.crc) args.push_back("-p");
    if (s.vbr) {
        // With VBR neither the bitrate nor infoFrame is looked at.
        args.insert(args.end(), {"-V", "4"});
    } else {
        if (s.freeFormat) args.push_back("--freeformat");
        args.insert(args.end(), {"-b", std::to_string(s.bitrate ? s.bitrate : defaultBitrate(s.version))});
        // -t makes lame leave out its Info frame, so that the first frame already holds sound.
        if (!s.infoFrame) args.push_back("-t");
    }
    // Named outright because lame may otherwise pick a lower output rate for a low bitrate.
    args.insert(args.end(), {"--resample", khz(rate)});
    // --add-id3v2 writes a version 2 tag beside the version 1 tag, while the two "only" switches
    // hold lame to one kind.
    if (s.id3v2 && s.id3v1) args.insert(args.end(), {"--add-id3v2", "--tt", "quelmor test"});
    else if (s.id3v2) args.insert(args.end(), {"--id3v2-only", "--tt", "quelmor test"});
    else if (s.id3v1) args.insert(args.end(), {"--id3v1-only", "--tt", "quelmor test"});
    args.push_back(wav);
    args.push_back(mp3);
    r = runProgram("lame", args);
    // Comes before the status check, so the WAV file goes even if lame failed.
    std::remove(wav.c_str());
    if (r.status != 0) {
        ADD_FAILURE() << "lame could not make " << mp3 << ": " << r.err;
        return "";
    }
    return mp3;
}

// A file that cannot be opened gives an empty vector, just like an empty file. The extra
// parentheses keep the line from being read as a function declaration.
std::vector<unsigned char> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may fail only when they reach the file, so the stream is flushed before its
    // state is asked.
    return static_cast<bool>(out.flush());
}

// Puts an ID3v2.3 tag of exactly tagBytes, header included, before the present contents and
// rewrites the file.
bool prependId3v2(const std::string& path, size_t tagBytes) {
    // The tag header, the frame header, the encoding byte and seven letters take 28 bytes, so 30
    // always has room for them.
    if (tagBytes < 10 + 20) return false;
    std::vector<unsigned char> tag(tagBytes, 0);
    // The size field leaves out the tag header and stores seven bits to a byte, so that no size
    // byte looks like a sync word. For tagBytes = 1034 the size is 1024, stored as 0, 0, 8, 0.
    const size_t size = tagBytes - 10;
    const unsigned char head[10] = {'I', 'D', '3', 3, 0, 0,
                                    static_cast<unsigned char>((size >> 21) & 0x7F),
                                    static_cast<unsigned char>((size >> 14) & 0x7F),
                                    static_cast<unsigned char>((size >> 7) & 0x7F),
                                    static_cast<unsigned char>(size & 0x7F)};
    std::memcpy(tag.data(), head, 10);
    // One title frame, then padding.
    const char title[] = "quelmor";
    // sizeof title counts the terminating zero, 8 in all, which is also the right frame size: one
    // encoding byte and seven letters. The zero itself is not copied below.
    const unsigned char frame[10] = {'T', 'I', 'T', '2', 0, 0, 0, sizeof title, 0, 0};
    std::memcpy(&tag[10], frame, 10);
    tag[20] = 0;  // ISO-8859-1
    std::memcpy(&tag[21], title, sizeof title - 1);
    std::vector<unsigned char> body = readFileBytes(path);
    tag.insert(tag.end(), body.begin(), body.end());
    return writeFileBytes(path, tag);
}

// The tag is the last 128 bytes of the file. The title field has 30 bytes: a longer title is cut,
// a shorter one is padded with zeros.
bool appendId3v1(const std::string& path, const std::string& title) {
    std::vector<unsigned char> body = readFileBytes(path);
    std::vector<unsigned char> tag(128, 0);
    std::memcpy(tag.data(), "TAG", 3);
    std::memcpy(&tag[3], title.data(), std::min<size_t>(30, title.size()));
    // Genre 255 stands for none.
    tag[127] = 255;
    body.insert(body.end(), tag.begin(), tag.end());
    return writeFileBytes(path, body);
}

// The options in before go ahead of -i, because ffmpeg applies options to the file that follows
// them. The result is interleaved when there is more than one channel.
std::vector<float> decodeFloat(const std::string& path, const std::vector<std::string>& before) {
    std::vector<std::string> args = {"-v", "error", "-nostdin"};
    args.insert(args.end(), before.begin(), before.end());
    for (const char* a : {"-i", path.c_str(), "-f", "f32le", "-c:a", "pcm_f32le", "-"}) args.push_back(a);
    RunResult r = runProgram("ffmpeg", args);
    std::vector<float> samples;
    if (r.status != 0) {
        ADD_FAILURE() << "ffmpeg could not decode " << path << ": " << r.err;
        return samples;
    }
    // Bytes that do not fill a whole float at the end are dropped. The memcpy below takes the
    // samples as they are, so the host must be little-endian like f32le.
    samples.resize(r.out.size() / sizeof(float));
    std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
    return samples;
}

// The float decoder does not clip samples beyond full scale, so a raised gain stays measurable.
// The channel count comes from the first frame's header, not from ffmpeg, and is 2 if no frame is
// found.
std::vector<float> decodeWithFfmpeg(const std::string& path, int* channels) {
    std::vector<float> samples = decodeFloat(path, {"-c:a", "mp3float"});
    if (channels) {
        const auto frames = listFrames(readFileBytes(path));
        *channels = !frames.empty() && frames[0].mono ? 1 : 2;
    }
    return samples;
}

std::vector<float> decodeWithLame(const std::string& path) {
    // With --decode, -t leaves out the WAV header, so the output is nothing but 16-bit samples.
    RunResult r = runProgram("lame", {"--quiet", "--decode", "-t", path, "-"});
    std::vector<float> samples;
    if (r.status != 0) {
        ADD_FAILURE() << "lame could not decode " << path << ": " << r.err;
        return samples;
    }
    samples.resize(r.out.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Without the casts a plain char may be negative, and its sign bits would spill into the
        // other byte. The low byte comes first: 00 C0 is 0xC000, read as -16384, which gives -0.5.
        const auto lo = static_cast<unsigned char>(r.out[2 * i]), hi = static_cast<unsigned char>(r.out[2 * i + 1]);
        samples[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)))) / 32768.0f;
    }
    return samples;
}

bool ffmpegCrcCheckPasses(const std::string& path, std::string* log) {
    RunResult r = runProgram("ffmpeg", {"-v", "error", "-err_detect", "crccheck", "-i", path, "-f", "null", "-"});
    if (log) *log = r.err;
    // ffmpeg can report a damaged frame and still end with status 0, so the error output must be
    // empty as well.
    return r.status == 0 && r.err.empty();
}

// Skips an ID3v2 tag, finds the first frame and then goes from one frame to the next by their
// lengths. It stops at the first place without a whole frame, such as an ID3v1 tag, and does not
// search on from there.
std::vector<Mp3Frame> listFrames(const std::vector<unsigned char>& b) {
    std::vector<Mp3Frame> frames;
    size_t at = 0;
    // Ten bytes of tag header plus the size, which has seven bits to a byte.
    if (b.size() >= 10 && std::memcmp(b.data(), "ID3", 3) == 0)
        at = 10 + ((size_t(b[6] & 0x7F) << 21) | (size_t(b[7] & 0x7F) << 14) | (size_t(b[8] & 0x7F) << 7) |
                   size_t(b[9] & 0x7F));
    Mp3Frame f;
    const size_t freeBytes = freeFormatFrameBytes(b, at);
    if (freeBytes > 0) {
        // Free format: the stream's headers, one after another, all alike but for padding and private bits.
        const unsigned char h1 = b[at + 1], h2 = b[at + 2] & 0xFC;
        while (headerAt(b, at, f, freeBytes) && b[at + 1] == h1 && (b[at + 2] & 0xFC) == h2) {
            frames.push_back(f);
            at += f.length;
        }
        return frames;
    }
    // The first frame: the first header whose successor is a header too.
    for (; at + 4 <= b.size(); ++at) {
        Mp3Frame next;
        // Two header-like bytes can turn up by chance in other data, so the place is taken only if
        // another header stands right where this frame ends. A file with a single frame therefore
        // gives an empty list.
        if (headerAt(b, at, f) && headerAt(b, at + f.length, next)) break;
    }
    // Here a header needs no successor, so the last frame is counted too.
    while (headerAt(b, at, f)) {
        frames.push_back(f);
        at += f.length;
    }
    return frames;
}

// A free-format header does not tell its length, so it is measured as the distance between like
// headers. The result is without padding, and 0 if there is no free-format header at this place or
// no distance fits.
size_t freeFormatFrameBytes(const std::vector<unsigned char>& b, size_t at) {
    // The mask 0xE6 checks the rest of the sync word and the layer bits, leaving version and CRC
    // open; the upper half of the third byte is the bitrate index, which must be 0.
    if (at + 4 > b.size() || b[at] != 0xFF || (b[at + 1] & 0xE6) != 0xE2 || (b[at + 2] & 0xF0) != 0) return 0;
    auto alike = [&](size_t q) {
        return q + 4 <= b.size() && b[q] == 0xFF && b[q + 1] == b[at + 1] && (b[q + 2] & 0xFC) == (b[at + 2] & 0xFC);
    };
    // The first frame's own padding byte lies between it and the next header, so it is added to
    // each distance tried.
    const size_t pad0 = (b[at + 2] >> 1) & 1;
    // The smallest distance to a like header from which three more follow
    // (or the file ends).
    for (size_t n = 21; n <= 4000 && at + n + pad0 + 4 <= b.size(); ++n) {
        size_t q = at + n + pad0;
        int k = 0;
        while (k < 4 && alike(q)) {
            // Each header found says whether its own frame is padded. For n = 1000 and a padded
            // second frame, the headers stand at 0, 1000, 2001.
            q += n + ((b[q + 2] >> 1) & 1);
            ++k;
        }
        // A stream too short for four further headers is accepted if the chain found so far runs
        // to the end of the data.
        if (k == 4 || (k > 0 && q >= b.size())) return n;
    }
    return 0;
}

bool isInfoFrame(const std::vector<unsigned char>& b, const Mp3Frame& f) {
    // With a CRC the tag is found after it, or (as lame writes it) where it
    // would be without the CRC.
    for (size_t extra : {f.crc ? size_t(2) : size_t(0), size_t(0)}) {
        const size_t pos = f.offset + 4 + extra + sideInfoBytes(f);
        // The four letters must lie inside both the frame and the buffer before they are compared.
        if (pos + 4 <= f.offset + f.length && pos + 4 <= b.size() &&
            (std::memcmp(&b[pos], "Xing", 4) == 0 || std::memcmp(&b[pos], "Info", 4) == 0))
            return true;
    }
    return false;
}

// Besides its use in finding the tag, this length sets how many bytes the frame's CRC covers.
size_t sideInfoBytes(const Mp3Frame& f) {
    if (f.mpeg1) return f.mono ? 17 : 32;
    return f.mono ? 9 : 17;
}

// Fields come granule by granule and, within one, channel by channel. MPEG-1 has two granules,
// with 59 bits from one field to the next (41, 100, 159, 218); the others have one granule and a
// step of 63 bits.
std::vector<GainField> gainFields(const Mp3Frame& f) {
    // Bit offsets of global_gain from the start of the side information
    // (ISO/IEC 11172-3 and 13818-3 side information layouts).
    static const std::vector<std::pair<int, int>> m1mono = {{39, 0}, {98, 0}};
    static const std::vector<std::pair<int, int>> m1stereo = {{41, 0}, {100, 1}, {159, 0}, {218, 1}};
    static const std::vector<std::pair<int, int>> m2mono = {{30, 0}};
    static const std::vector<std::pair<int, int>> m2stereo = {{31, 0}, {94, 1}};
    const auto& table = f.mpeg1 ? (f.mono ? m1mono : m1stereo) : (f.mono ? m2mono : m2stereo);
    // The side information follows four header bytes and, if there is one, a two-byte CRC. In an
    // MPEG-1 mono frame at offset 0 without CRC the first field is at bit 32 + 39 = 71.
    const size_t side = (f.offset + 4 + (f.crc ? 2 : 0)) * 8;
    std::vector<GainField> out;
    for (const auto& [bit, ch] : table) out.push_back({side + static_cast<size_t>(bit), ch});
    return out;
}

// Takes eight bits that may lie across two bytes. Bit 71 is the last bit of byte 8, so the result
// is that bit and the top seven of byte 9. A missing second byte counts as 0, but the first must
// exist.
unsigned readBits8(const std::vector<unsigned char>& b, size_t bitOffset) {
    const size_t byte = bitOffset / 8, shift = bitOffset % 8;
    const unsigned v = (unsigned(b[byte]) << 8) | (byte + 1 < b.size() ? b[byte + 1] : 0);
    return (v >> (8 - shift)) & 0xFF;
}

// The 12-bit length of the granule's data stands 21 bits before global_gain, with the 9-bit
// big_values between them. Eight bits and the top four of the next eight are joined: 0x12 and 0x3
// give 0x123.
unsigned granuleDataBits(const std::vector<unsigned char>& b, const GainField& f) {
    const size_t at = f.bitOffset - 21;
    return (readBits8(b, at) << 4) | (readBits8(b, at + 8) >> 4);
}

// Sets bit by bit, the highest first, so the neighbouring fields in the shared bytes stay as they
// are. The bytes must already exist.
void writeBits8(std::vector<unsigned char>& b, size_t bitOffset, unsigned value) {
    for (int i = 0; i < 8; ++i) {
        const size_t bit = bitOffset + static_cast<size_t>(i);
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        if ((value >> (7 - i)) & 1) b[bit / 8] |= mask;
        else b[bit / 8] &= static_cast<unsigned char>(~mask);
    }
}

// Has to run after the last change to a frame's side information, as the checksum covers it.
// Frames without CRC are left untouched.
void fixFrameCrc(std::vector<unsigned char>& b, const Mp3Frame& f) {
    if (!f.crc) return;
    unsigned crc = 0xFFFF;
    auto feed = [&](unsigned char byte) {
        for (int i = 7; i >= 0; --i) {
            const bool top = (crc >> 15) & 1;
            const bool in = (byte >> i) & 1;
            crc = (crc << 1) & 0xFFFF;
            if (top != in) crc ^= 0x8005;
        }
    };
    // The sum covers the last two header bytes and the side information, and passes over its own
    // two bytes at offsets 4 and 5.
    feed(b[f.offset + 2]);
    feed(b[f.offset + 3]);
    const size_t side = sideInfoBytes(f);
    for (size_t i = 0; i < side; ++i) feed(b[f.offset + 6 + i]);
    b[f.offset + 4] = static_cast<unsigned char>(crc >> 8);
    b[f.offset + 5] = static_cast<unsigned char>(crc & 0xFF);
}

// Gives the offset of the "LAME" part in the Info frame. 0 can stand for none, because a frame
// header always comes before it.
size_t lameExtension(const std::vector<unsigned char>& b) {
    const std::vector<Mp3Frame> frames = listFrames(b);
    if (frames.empty() || !isInfoFrame(b, frames[0])) return 0;
    const Mp3Frame& f = frames[0];
    for (size_t extra : {f.crc ? size_t(2) : size_t(0), size_t(0)}) {
        size_t pos = f.offset + 4 + extra + sideInfoBytes(f);
        if (std::memcmp(&b[pos], "Xing", 4) != 0 && std::memcmp(&b[pos], "Info", 4) != 0) continue;
        // The flags are a four-byte big-endian number after the tag's name, so the low bits sit in
        // its last byte.
        const unsigned flags = b[pos + 7];
        // Each flag adds an optional field: frame count, byte count, seek table and quality. With
        // all four the step is 8 + 4 + 4 + 100 + 4 = 120 bytes.
        pos += 8 + (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
        // The part is 36 bytes long, with its CRC in the last two, and must fit into the frame.
        return pos + 36 <= f.offset + f.length && std::memcmp(&b[pos], "LAME", 4) == 0 ? pos : 0;
    }
    return 0;
}

unsigned storedInfoCrc(const std::vector<unsigned char>& b) {
    const size_t ext = lameExtension(b);
    return ext ? unsigned(b[ext + 34]) << 8 | b[ext + 35] : 0;
}

unsigned computedInfoCrc(const std::vector<unsigned char>& b) {
    const size_t ext = lameExtension(b);
    if (!ext) return 0;
    unsigned crc = 0;
    // Starts at the first frame, so an ID3v2 tag does not count, and stops just before the stored
    // CRC. With the frame at 0 and ext at 156, bytes 0 to 189 are summed.
    for (size_t i = listFrames(b)[0].offset; i < ext + 34; ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

std::vector<unsigned char> withInfoGainCleared(const std::vector<unsigned char>& orig) {
    std::vector<unsigned char> b = orig;
    const size_t ext = lameExtension(b);
    if (!ext) return b;
    // Taken before the bytes change. A correct CRC gives 0 and stays correct; a wrong one stays
    // wrong by the same bits, so clearing the gain does not hide a CRC that was already bad.
    const unsigned mismatch = storedInfoCrc(b) ^ computedInfoCrc(b);
    std::fill(b.begin() + long(ext + 11), b.begin() + long(ext + 19), 0);
    const unsigned crc = computedInfoCrc(b) ^ mismatch;
    b[ext + 34] = static_cast<unsigned char>(crc >> 8);
    b[ext + 35] = static_cast<unsigned char>(crc & 0xFF);
    return b;
}

// Lays the Info frame of from over the same offset in a copy of bytes. The copy must reach at
// least to the end of that frame and should have its first frame at the same place. Without an
// Info frame in from, bytes come back unchanged.
std::vector<unsigned char> withInfoFrameOf(const std::vector<unsigned char>& bytes,
                                           const std::vector<unsigned char>& from) {
    std::vector<unsigned char> b = bytes;
    const auto frames = listFrames(from);
    if (frames.empty() || !isInfoFrame(from, frames[0])) return b;
    const Mp3Frame& f = frames[0];
    std::copy(from.begin() + long(f.offset), from.begin() + long(f.offset + f.length), b.begin() + long(f.offset));
    return b;
}

// A change of 0 on both sides leaves the Info frame's gain bytes alone; any other change is
// expected to clear them.
std::vector<unsigned char> expectedAfterRecordedChange(const std::vector<unsigned char>& orig, int left, int right,
                                                       bool wrap) {
    const std::vector<unsigned char> b = expectedAfterChange(orig, left, right, wrap);
    return left == 0 && right == 0 ? b : withInfoGainCleared(b);
}

// Writes the eight gain bytes as sixteen hex digits, 0xAB as "ab". No LAME part and eight zero
// bytes both give an empty text.
std::string infoGainText(const std::vector<unsigned char>& b) {
    const size_t ext = lameExtension(b);
    static const char d[] = "0123456789abcdef";
    std::string t;
    for (size_t i = ext + 11; ext && i < ext + 19; ++i) t += std::string{d[b[i] >> 4], d[b[i] & 15]};
    return t == "0000000000000000" ? "" : t;
}

// Works out independently what the file should look like after a gain change, so that tests can
// compare it byte by byte.
std::vector<unsigned char> expectedAfterChange(const std::vector<unsigned char>& orig, int left, int right, bool wrap) {
    std::vector<unsigned char> b = orig;
    const auto frames = listFrames(orig);
    for (size_t i = 0; i < frames.size(); ++i) {
        // The Info frame holds data about the stream, not sound, so its fields stay as they are.
        if (i == 0 && isInfoFrame(orig, frames[0])) continue;
        for (const GainField& f : gainFields(frames[i])) {
            if (granuleDataBits(orig, f) == 0) continue;  // not heard, left alone
            const int g = static_cast<int>(readBits8(b, f.bitOffset));
            // Mono frames have just channel 0, so they follow left.
            const int n = f.channel == 0 ? left : right;
            int v;
            // With wrap, 250 + 10 becomes 4 and 5 - 10 becomes 251. Without it they stop at 255
            // and 0, and a field that is 0 already stays 0.
            if (wrap) v = (g + n) & 0xFF;
            else if (g == 0) v = 0;
            else v = std::clamp(g + n, 0, 255);
            writeBits8(b, f.bitOffset, static_cast<unsigned>(v));
        }
        // Once for the whole frame, after its last field is written.
        fixFrameCrc(b, frames[i]);
    }
    return b;
}

// Writes value into the fields that pick chooses. pick gets the frame's index, the field and
// whether its granule has data; the index counts an Info frame, so the sound then starts at 1.
std::vector<unsigned char> setGainFields(const std::vector<unsigned char>& orig, unsigned value,
                                         const GainFieldPick& pick) {
    std::vector<unsigned char> b = orig;
    const auto frames = listFrames(orig);
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i == 0 && isInfoFrame(orig, frames[0])) continue;
        for (const GainField& f : gainFields(frames[i]))
            if (pick(i, f, granuleDataBits(orig, f) != 0)) writeBits8(b, f.bitOffset, value);
        fixFrameCrc(b, frames[i]);
    }
    return b;
}

// Uses the same frame indices and skips the Info frame as setGainFields does, so one pick means
// the same fields in both.
size_t countGainFields(const std::vector<unsigned char>& b, const GainFieldPick& pick) {
    size_t n = 0;
    const auto frames = listFrames(b);
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i == 0 && isInfoFrame(b, frames[0])) continue;
        for (const GainField& f : gainFields(frames[i])) n += pick(i, f, granuleDataBits(b, f) != 0) ? 1 : 0;
    }
    return n;
}
