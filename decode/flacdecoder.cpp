// libFLAC's stream decoder, for native FLAC and FLAC in Ogg.
#include <FLAC/stream_decoder.h>

#include "base/report.h"
#include "decode/decoder.h"
#include "decode/fdsource.h"

namespace decode {

namespace {

// Decodes FLAC, native or in Ogg, by letting libFLAC call back into the object. The constructor
// runs the decoder through the metadata, where metadataCb records the format, and read() then
// steps it until writeCb has put samples into the vector that out_ points to. The callbacks reach
// the object through the pointer given at init and report trouble through their status or failed_,
// which the constructor and read() turn into exceptions.
class FlacDecoder : public Decoder {
public:
    FlacDecoder(int fd, bool ogg) {
        source_.fd = fd;
        decoder_.reset(FLAC__stream_decoder_new());
        if (!decoder_) throw QuelmorError("libFLAC cannot start");
        // Both init functions have the same signature, so the container is chosen once here and
        // the callbacks are shared.
        const auto init = ogg ? FLAC__stream_decoder_init_ogg_stream : FLAC__stream_decoder_init_stream;
        if (init(decoder_.get(), readCb, seekCb, tellCb, lengthCb, eofCb, writeCb, metadataCb, errorCb, this) !=
            FLAC__STREAM_DECODER_INIT_STATUS_OK)
            throw QuelmorError("libFLAC cannot start");
        // The format stays 0 when no STREAMINFO came, so these tests also catch a stream without
        // one. The range of bits_ keeps the shift in writeCb within 3 to 31.
        if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_.get()) || failed_ || rate_ == 0 ||
            channels_ == 0 || bits_ < 4 || bits_ > 32)
            throw QuelmorError("no FLAC stream");
    }

    void read(std::vector<float>& out) override {
        out_ = &out;
        out.clear();
        // One step may process metadata or end without a frame, so the loop goes on until writeCb
        // has added samples or the end is reached.
        while (out.empty()) {
            if (FLAC__stream_decoder_get_state(decoder_.get()) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
            if (!FLAC__stream_decoder_process_single(decoder_.get()) || failed_) {
                // out_ points to the caller's vector and must not outlive this call, even when it
                // throws.
                out_ = nullptr;
                throw QuelmorError("a damaged FLAC frame");
            }
        }
        out_ = nullptr;
    }

private:
    struct Delete {
        void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
    };
    std::unique_ptr<FLAC__StreamDecoder, Delete> decoder_;
    FdSource source_;
    std::vector<float>* out_ = nullptr;
    unsigned bits_ = 0;
    // Not reset once set: after a damaged frame, a later read() that decodes further throws again.
    bool failed_ = false;

    static FlacDecoder& self(void* d) { return *static_cast<FlacDecoder*>(d); }
    static FLAC__StreamDecoderReadStatus readCb(const FLAC__StreamDecoder*, FLAC__byte* p, size_t* n, void* d) {
        const long got = self(d).source_.read(p, *n);
        // A failed read aborts the decoder, so that it is not mistaken for the end of the file.
        if (got < 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        *n = static_cast<size_t>(got);
        return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    static FLAC__StreamDecoderSeekStatus seekCb(const FLAC__StreamDecoder*, FLAC__uint64 at, void* d) {
        return self(d).source_.seek(static_cast<int64_t>(at), SEEK_SET) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                                        : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
    static FLAC__StreamDecoderTellStatus tellCb(const FLAC__StreamDecoder*, FLAC__uint64* at, void* d) {
        *at = static_cast<FLAC__uint64>(self(d).source_.pos);
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }
    static FLAC__StreamDecoderLengthStatus lengthCb(const FLAC__StreamDecoder*, FLAC__uint64* n, void* d) {
        const int64_t size = self(d).source_.size();
        if (size < 0) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
        *n = static_cast<FLAC__uint64>(size);
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }
    static FLAC__bool eofCb(const FLAC__StreamDecoder*, void* d) {
        return self(d).source_.pos >= self(d).source_.size();
    }
    static void metadataCb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* d) {
        // libFLAC hands over STREAMINFO by default; the test keeps the union member read below the
        // right one.
        if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        FlacDecoder& s = self(d);
        s.rate_ = m->data.stream_info.sample_rate;
        s.channels_ = m->data.stream_info.channels;
        s.bits_ = m->data.stream_info.bits_per_sample;
    }
    static FLAC__StreamDecoderWriteStatus writeCb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                  const FLAC__int32* const planes[], void* d) {
        FlacDecoder& s = self(d);
        const FLAC__FrameHeader& h = frame->header;
        // A null out_ means a frame came outside read(), with nowhere to put it. A frame that
        // differs from STREAMINFO is refused because rate() and channels() have already been told
        // to the caller, and the scale must stay that of the stream.
        if (!s.out_ || h.channels != s.channels_ || h.sample_rate != s.rate_ || h.bits_per_sample != s.bits_) {
            s.failed_ = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        // At 16 bits the scale is 1/32768, so -32768 becomes -1.0 and 16384 becomes 0.5. The
        // unsigned 1 is needed at 32 bits, where the shift reaches the top bit.
        const float scale = 1.0f / static_cast<float>(1u << (h.bits_per_sample - 1));
        std::vector<float>& out = *s.out_;
        // Samples are appended after what is there, so a second frame within one step would not
        // overwrite the first.
        const size_t base = out.size();
        out.resize(base + size_t(h.blocksize) * h.channels);
        float* o = out.data() + base;
        for (unsigned i = 0; i < h.blocksize; ++i)
            for (unsigned c = 0; c < h.channels; ++c) *o++ = static_cast<float>(planes[c][i]) * scale;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    // Lost sync or a bad checksum arrives here while libFLAC may carry on, so the flag is what
    // makes read() stop.
    static void errorCb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* d) { self(d).failed_ = true; }
};

}  // namespace

std::unique_ptr<Decoder> openFlac(int fd) { return std::make_unique<FlacDecoder>(fd, false); }
std::unique_ptr<Decoder> openOggFlac(int fd) { return std::make_unique<FlacDecoder>(fd, true); }

}  // namespace decode
