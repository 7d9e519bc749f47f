// The MP3 stream reader: a 3,000,000-byte window onto one file at a time,
// ID3v2 skipping, Layer III frame search and bit access inside the window.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

class Report;

#ifdef QUELMOR_FUZZ_BUILD
// The fuzzing build's inputs are a few kilobytes, far shorter than the
// window: a small one spares the sanitizer's mapping and poisoning of 3 MB
// for every run of every input, and reads such a file whole all the same.
constexpr int32_t BUFFERSIZE = 65536;
#else
constexpr int32_t BUFFERSIZE = 3000000;
#endif

// A file offset that no audio end can reach: the whole file is audio.
constexpr uint32_t NO_AUDIO_END = 0xFFFFFFFFu;

// The reader of one MP3 file, owned by its caller: the window, the position
// in it and what the search for frames learnt of the stream. Messages (a
// Layer I/II file) go to the Report it was made with.
class Mp3Reader {
public:
    explicit Mp3Reader(Report& report);
    Mp3Reader(const Mp3Reader&) = delete;
    Mp3Reader& operator=(const Mp3Reader&) = delete;

    // Calling order step 1 for one file: adopt `f` as the input, empty the
    // window, skip Layer I/II headers silently when `reckless`, clear BadLayer.
    void start(FILE* f, uint32_t audioEnd = NO_AUDIO_END, bool reckless = false);

    // File offset of a byte inside the window.
    uint32_t windowFileOffset(const unsigned char* p) const;

    uint32_t fillBuffer(int32_t savelastbytes);
    void skipBits(int nbits);
    uint8_t peek8Bits();
    uint32_t skipID3v2();
    // Finds the next frame from wrdpntr on (startup: the first frame, which
    // fixes the version and sampling rate). A free-format stream is found only
    // where its frames follow one another; its frame length is the distance
    // between the first two headers, as decoders take it. 0 when none is left.
    uint32_t frameSearch(int startup);

    // The start of every walk over the frames (after start): the window
    // filled from the start of the file, a leading ID3v2 tag passed over and
    // the first frame found (curframe), after which Layer I/II headers are
    // passed over silently. `audioStart`, when given, is set to the file
    // offset after the ID3v2 tag.
    enum class FirstFrame { Found, EmptyFile, NoFrame };
    FirstFrame findFirstFrame(uint32_t* audioStart = nullptr);
    // Moves past the frame at curframe when it is a VBR information frame.
    // False when no frame is left.
    bool passInformationFrame();
    // Moves past the frame `frame` (of `bytes` bytes) to the next one
    // (curframe). False when no frame is left.
    bool nextFrame(unsigned char* frame, int32_t bytes) {
        wrdpntr = frame + bytes;
        return frameSearch(0) != 0;
    }

    // Length in bytes of the frame whose header is at p (header included).
    int32_t frameLength(const unsigned char* p) const;

    // True when the frame at p is a "Xing" or "Info" VBR information frame.
    bool isInformationFrame(const unsigned char* p) const;
    // The gapless playback figures of such a frame with a frame count and an
    // encoder's tag (LAME, Lavc, Lavf): the audio frames of the stream and
    // the samples the encoder added in front (delay) and at the end (padding).
    // False when the frame holds no such figures.
    bool encoderDelays(const unsigned char* p, uint32_t& frames, int& delay, int& padding) const;

    // The window's bytes start on a page: reads into it then copy at full speed.
    static constexpr size_t WINDOW_ALIGNMENT = 4096;
    struct WindowRelease {
        void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(WINDOW_ALIGNMENT)); }
    };

    Report& report;
    std::unique_ptr<unsigned char[], WindowRelease> window;  // BUFFERSIZE bytes
    unsigned char* const buffer;       // the read window; byte 0 is the oldest byte held
    int32_t inbuffer = 0;              // valid bytes in buffer
    uint32_t filepos = 0;              // file offset of buffer[inbuffer]
    unsigned char* wrdpntr = nullptr;  // current read position
    uint32_t bitidx = 0;               // bit within *wrdpntr, 0 = most significant
    unsigned char* curframe = nullptr; // header of the frame the last frameSearch found
    int32_t arrbytesinframe[16] = {};  // frame length per bitrate index, without padding
    int32_t startmpegver = 0;          // header byte 1 & 0x18 of the first frame
    int32_t startfreq = 0;             // header byte 2 & 0x0C of the first frame
    // Free-format stream (bitrate index 0): the frame length without padding,
    // fixed by the first frames; 0 for a stream whose headers carry a bitrate.
    int32_t freeFrameBytes = 0;
    unsigned char freeHeader[3] = {};  // header bytes 0-2 of the first frame, padding and private bits clear
    // The walk of a free-format stream stopped where no header of the stream
    // followed a frame, short of the end of the audio.
    int freeStreamBroken = 0;
    // The search for the first frame met a free-format stream that cannot be
    // walked exactly (its first frames do not follow one another, or they are
    // longer than MAX_FREE_FRAME_BYTES) and gave up: no frame was found.
    int freeStreamRefused = 0;
    FILE* inf = nullptr;               // input file, opened and closed by the caller
    FILE* outf = nullptr;              // the copy being written while NowWriting, else null
    // The copy begins with `copyHead` instead of the first copyHeadReplaces
    // bytes of the file (a leading tag written anew); null: as the file.
    const std::vector<unsigned char>* copyHead = nullptr;
    uint64_t copyHeadReplaces = 0;
    std::string curfilename;           // name used in messages
    int LayerSet = 0;                  // skip Layer I/II headers silently
    int BadLayer = 0;                  // a Layer I/II file was reported
    int NowWriting = 0;                // a rewrite is in progress
    // File offset where the audio ends (the trailing tags begin); frames that
    // do not lie wholly before it are never found.
    uint32_t audioEnd = NO_AUDIO_END;
    // Set when a bit access fell outside the window; such reads yield zeros.
    int bitOverrun = 0;
    // A read error of the input (as opposed to its end) was met.
    int readFailed = 0;

private:
    int32_t remainingInWindow() const;
    void buildFrameSizes(int versionBits, int freqIndex);
    const unsigned char* audioEndInWindow() const;
    bool ensureFourBytes(uint32_t& ok);
    size_t writeOut(const unsigned char* data, size_t n);
    uint64_t copied_ = 0;  // bytes of the file that went into the copy (or were replaced) since start()
    enum class FreeStart { Found, NoStream, Refused };
    FreeStart startFreeStream();
    uint32_t nextFreeFrame();
};

// Longest free-format frame the decoder can hold (its MAXFRAMESIZE).
constexpr int32_t MAX_FREE_FRAME_BYTES = 1792;
// Distance up to which the header after a free-format header is looked for
// (past the longest free-format Layer III frame, 640 kbit/s at 32 kHz).
constexpr int32_t FREE_HEADER_SEARCH_BYTES = 4096;

// Sampling rate in kHz of the Layer III frame whose header is at p.
double frameRateKHz(const unsigned char* p);

// Length of the side information of the frame at p, in bytes.
int sideInfoLength(const unsigned char* p);
