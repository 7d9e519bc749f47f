// Test fixtures made at test time: temporary folders, lame-encoded MP3 files
// of every kind, ffmpeg decodes, and an independent view of MP3 frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

enum class MpegVersion { MPEG1, MPEG2, MPEG25 };
enum class ChannelMode { Mono, Stereo, JointStereo, DualChannel };

struct Mp3Spec {
    MpegVersion version = MpegVersion::MPEG1;
    ChannelMode mode = ChannelMode::JointStereo;
    bool crc = false;        // lame -p: a CRC after every header
    bool vbr = false;        // VBR (always with a Xing information frame)
    bool infoFrame = true;   // CBR files: keep lame's "Info" frame
    int bitrate = 0;         // CBR kbit/s; 0: 128 (MPEG-1), 64 (MPEG-2), 32 (MPEG-2.5)
    bool freeFormat = false; // CBR in free format (bitrate index 0) at `bitrate`, which may be any value
    int sampleRate = 0;      // Hz; 0: 44100, 22050, 11025 by version
    double seconds = 2.0;
    bool id3v2 = false;      // an ID3v2 tag at the start
    bool id3v1 = false;      // an ID3v1 tag at the end
    double amplitude = 0.3;  // of the test signal, full scale 1.0
};

// Makes dir/name from a synthesised signal (tones with a slow level
// change, different in the two channels). Fails the calling test through
// ADD_FAILURE and returns "" when lame or ffmpeg fail.
std::string makeMp3(const std::string& dir, const std::string& name, const Mp3Spec& spec);

// A short label of the fixture for SCOPED_TRACE and test names.
std::string describe(const Mp3Spec& spec);

std::vector<unsigned char> readFileBytes(const std::string& path);
bool writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Puts an ID3v2.3 tag of exactly tagBytes bytes (header included; mostly
// padding) in front of the file.
bool prependId3v2(const std::string& path, size_t tagBytes);

// Appends a 128-byte ID3v1 tag.
bool appendId3v1(const std::string& path, const std::string& title);

// ffmpeg's decode of any file as interleaved 32-bit floats (full scale
// 1.0), with `before` given ahead of its input (a decoder, say). Empty on
// failure.
std::vector<float> decodeFloat(const std::string& path, const std::vector<std::string>& before = {});

// Decodes with ffmpeg's floating-point MP3 decoder into interleaved samples
// (full scale 1.0). Empty on failure.
std::vector<float> decodeWithFfmpeg(const std::string& path, int* channels = nullptr);

// Decodes with lame (16-bit, full scale 1.0), which also decodes free-format
// streams. Empty on failure.
std::vector<float> decodeWithLame(const std::string& path);

// True when ffmpeg decodes the file with CRC checking and reports nothing.
bool ffmpegCrcCheckPasses(const std::string& path, std::string* log = nullptr);

// One MP3 frame as found by walking the headers one after another.
struct Mp3Frame {
    size_t offset = 0;
    size_t length = 0;
    bool mpeg1 = false;
    bool mono = false;
    bool crc = false;
    int channelMode = 0;  // header byte 3 bits 7-6
};

// Frames from the end of a leading ID3v2 tag on, each following the previous.
// A free-format stream (bitrate index 0) is taken when it starts right there.
std::vector<Mp3Frame> listFrames(const std::vector<unsigned char>& bytes);

// The frame length without padding of a free-format stream whose first
// header is at `at`; 0 when there is none.
size_t freeFormatFrameBytes(const std::vector<unsigned char>& bytes, size_t at);

// True when the frame is a "Xing"/"Info" information frame.
bool isInfoFrame(const std::vector<unsigned char>& bytes, const Mp3Frame& f);

// The global_gain fields of a frame: absolute bit offset in the file and channel.
struct GainField {
    size_t bitOffset;
    int channel;
};
std::vector<GainField> gainFields(const Mp3Frame& f);

// part2_3_length of the field's granule: 0 when it carries no audio data.
unsigned granuleDataBits(const std::vector<unsigned char>& bytes, const GainField& f);

// Picks fields of audio frames (information frames excluded): frame index,
// field, and whether its granule has audio data.
using GainFieldPick = std::function<bool(size_t, const GainField&, bool)>;

// The bytes with every picked field set to `value`, CRCs fixed.
std::vector<unsigned char> setGainFields(const std::vector<unsigned char>& bytes, unsigned value,
                                         const GainFieldPick& pick);

// The number of picked fields.
size_t countGainFields(const std::vector<unsigned char>& bytes, const GainFieldPick& pick);

// Reads / writes 8 bits at an absolute bit offset.
unsigned readBits8(const std::vector<unsigned char>& bytes, size_t bitOffset);
void writeBits8(std::vector<unsigned char>& bytes, size_t bitOffset, unsigned value);

// Size of the side information of a frame in bytes.
size_t sideInfoBytes(const Mp3Frame& f);

// Recomputes the CRC of a protected frame.
void fixFrameCrc(std::vector<unsigned char>& bytes, const Mp3Frame& f);

// The offset in the file of LAME's extension ("LAME") of the first frame's
// Xing/Info tag, by the published layout; 0 when there is none.
size_t lameExtension(const std::vector<unsigned char>& bytes);

// The extension's CRC-16 as stored, and as computed over the frame before it
// (the reflected polynomial 0xA001, from 0).
unsigned storedInfoCrc(const std::vector<unsigned char>& bytes);
unsigned computedInfoCrc(const std::vector<unsigned char>& bytes);

// The bytes with the extension's ReplayGain fields (peak, radio and
// audiophile gain: 8 bytes at offset 11) cleared and its CRC brought in step,
// a wrong one staying as wrong by as much: what a change leaves.
std::vector<unsigned char> withInfoGainCleared(const std::vector<unsigned char>& bytes);

// The bytes with the first frame of `from` (an information frame of the same
// length) in place of theirs: what the undo of every change gives back.
std::vector<unsigned char> withInfoFrameOf(const std::vector<unsigned char>& bytes,
                                           const std::vector<unsigned char>& from);

// The bytes a change of (left, right) steps must give, by this walker: every
// global_gain of every audio frame changed (limited, or modulo 256 with
// wrap) but those of granules without audio data (part2_3_length 0), CRCs
// recomputed, nothing else touched.
std::vector<unsigned char> expectedAfterChange(const std::vector<unsigned char>& orig, int left, int right, bool wrap);

// The same for a change that stores its record: the ReplayGain fields of
// LAME's information frame are cleared as well (withInfoGainCleared).
std::vector<unsigned char> expectedAfterRecordedChange(const std::vector<unsigned char>& orig, int left, int right,
                                                       bool wrap);

// Those fields (16 hex digits) as the record keeps them while a change has
// them cleared; "" when the file has none or they are all 0.
std::string infoGainText(const std::vector<unsigned char>& bytes);
