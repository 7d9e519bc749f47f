// libavcodec's Opus and Vorbis decoders, fed the packets of ogg/'s reader:
// faster than libopusfile and libvorbisfile on one thread (bench/decode).
// The stream's end is trimmed to the granule position of its last page, as
// players do; the Opus decoder itself skips the pre-skip and applies the
// header's output gain.
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "base/report.h"
#include "decode/decoder.h"
#include "ogg/packets.h"

namespace decode {

namespace {

// Turns the Opus or Vorbis packets of one Ogg stream into interleaved float frames. The
// constructor reads the header packets first, since they give libavcodec its extradata, rate and
// channel count, and only then opens the codec. read() runs libavcodec's receive and send loop:
// take() trims and interleaves a decoded frame, and feed() hands over the next packet when the
// codec wants input. The two meet in end_, which feed() sets from the last page and take()
// compares with given_.
enum class Codec { Opus, Vorbis };

class AvOggDecoder : public Decoder {
public:
    AvOggDecoder(int fd, Codec codec) : packets_(fd), codec_(codec) {
        av_log_set_level(AV_LOG_QUIET);
        // Reading the headers also sets channels_ and rate_, so it has to come before the context
        // is filled in below.
        std::vector<unsigned char> extradata = codec == Codec::Opus ? opusHeaders() : vorbisHeaders();
        const AVCodec* c = avcodec_find_decoder(codec == Codec::Opus ? AV_CODEC_ID_OPUS : AV_CODEC_ID_VORBIS);
        ctx_.reset(c ? avcodec_alloc_context3(c) : nullptr);
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!ctx_ || !packet_ || !frame_) throw QuelmorError("libavcodec cannot start");
        // The context owns its extradata and frees it with libavutil's allocator, so the vector
        // cannot be lent to it. The zeroed padding is there because libavcodec's bit readers may
        // read past the end.
        ctx_->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx_->extradata) throw QuelmorError("libavcodec cannot start");
        std::memcpy(ctx_->extradata, extradata.data(), extradata.size());
        ctx_->extradata_size = static_cast<int>(extradata.size());
        ctx_->sample_rate = static_cast<int>(rate_);
        av_channel_layout_default(&ctx_->ch_layout, static_cast<int>(channels_));
        ctx_->thread_count = 1;
        if (avcodec_open2(ctx_.get(), c, nullptr) < 0) throw QuelmorError(name() + " stream libavcodec refuses");
    }

    void read(std::vector<float>& out) override {
        out.clear();
        // take() may trim a frame down to nothing, so one decoded frame is not enough to stop on.
        // Looping until samples come keeps an empty `out` for the end of the audio.
        while (out.empty()) {
            const int got = avcodec_receive_frame(ctx_.get(), frame_.get());
            if (got == 0) {
                take(out);
                continue;
            }
            if (got == AVERROR_EOF) return;
            if (got != AVERROR(EAGAIN)) throw QuelmorError("a damaged " + name() + " packet");
            feed();
        }
    }

private:
    struct FreeContext {
        void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    };
    struct FreePacket {
        void operator()(AVPacket* p) const { av_packet_free(&p); }
    };
    struct FreeFrame {
        void operator()(AVFrame* f) const { av_frame_free(&f); }
    };
    ogg::PacketReader packets_;
    Codec codec_;
    std::unique_ptr<AVCodecContext, FreeContext> ctx_;
    std::unique_ptr<AVPacket, FreePacket> packet_;
    std::unique_ptr<AVFrame, FreeFrame> frame_;
    ogg::PacketReader::Packet next_;
    uint64_t preSkip_ = 0;
    uint64_t given_ = 0;           // frames handed out so far
    uint64_t end_ = ~uint64_t(0);  // frames in the stream, once its last page is read
    bool flushed_ = false;

    std::string name() const { return codec_ == Codec::Opus ? "Opus" : "Vorbis"; }

    ogg::PacketReader::Packet packet() {
        ogg::PacketReader::Packet p;
        const ogg::PacketReader::Step step = packets_.next(p);
        if (step == ogg::PacketReader::Step::Damaged) throw QuelmorError("an Ogg stream with " + packets_.why());
        if (step == ogg::PacketReader::Step::End) throw QuelmorError("no " + name() + " stream");
        return p;
    }

    std::vector<unsigned char> opusHeaders() {
        const ogg::PacketReader::Packet head = packet();
        const std::vector<unsigned char>& h = head.bytes;
        // The version byte may be 0 to 15: its high four bits are the major version, and a change
        // there is an incompatible format.
        if (h.size() < 19 || std::memcmp(h.data(), "OpusHead", 8) != 0 || h[8] >= 16 || h[9] == 0)
            throw QuelmorError("no Opus stream");
        channels_ = h[9];
        rate_ = 48000;
        // Little-endian: the bytes 0x38 0x01 give 0x138, a pre-skip of 312 frames.
        preSkip_ = uint64_t(h[10] | h[11] << 8);
        // The tags are checked and dropped; they must be taken here so that the next packet feed()
        // reads is audio.
        const ogg::PacketReader::Packet tags = packet();
        if (tags.bytes.size() < 8 || std::memcmp(tags.bytes.data(), "OpusTags", 8) != 0)
            throw QuelmorError("no Opus stream");
        return h;
    }

    // The three header packets, laced as Xiph does for libavcodec.
    std::vector<unsigned char> vorbisHeaders() {
        ogg::PacketReader::Packet headers[3];
        for (int i = 0; i < 3; ++i) {
            headers[i] = packet();
            const std::vector<unsigned char>& b = headers[i].bytes;
            // The packet types run 1, 3, 5 for i of 0, 1, 2, so headers out of order are refused
            // too.
            if (b.size() < 7 || b[0] != 1 + 2 * i || std::memcmp(b.data() + 1, "vorbis", 6) != 0)
                throw QuelmorError("no Vorbis stream");
        }
        const std::vector<unsigned char>& id = headers[0].bytes;
        if (id.size() < 30) throw QuelmorError("no Vorbis stream");
        channels_ = id[11];
        // Little-endian: 0x44 0xAC 0x00 0x00 gives 44100. The casts keep a high top byte from
        // being shifted into the sign of an int.
        rate_ = uint32_t(id[12]) | uint32_t(id[13]) << 8 | uint32_t(id[14]) << 16 | uint32_t(id[15]) << 24;
        if (channels_ == 0 || rate_ == 0 || rate_ > 1000000) throw QuelmorError("no Vorbis stream");
        // The 2 is the number of packets less one. Two sizes follow; the third packet's is
        // whatever remains.
        std::vector<unsigned char> x = {2};
        for (int i = 0; i < 2; ++i) {
            size_t n = headers[i].bytes.size();
            // A size of 600 is laced as 255, 255, 90. A size of exactly 255 becomes 255, 0, since
            // a byte below 255 must end the number.
            for (; n >= 255; n -= 255) x.push_back(255);
            x.push_back(static_cast<unsigned char>(n));
        }
        for (const auto& h : headers) x.insert(x.end(), h.bytes.begin(), h.bytes.end());
        return x;
    }

    void feed() {
        // A flushed codec gives its remaining frames and then AVERROR_EOF; if it still asks for
        // input, there is none left to give.
        if (flushed_) throw QuelmorError("a damaged " + name() + " stream");
        ogg::PacketReader::Packet p;
        const ogg::PacketReader::Step step = packets_.next(p);
        if (step == ogg::PacketReader::Step::Damaged) throw QuelmorError("an Ogg stream with " + packets_.why());
        if (step == ogg::PacketReader::Step::End) {
            // A null packet starts the draining: frames the codec holds back come out before it
            // reports its end.
            avcodec_send_packet(ctx_.get(), nullptr);
            flushed_ = true;
            return;
        }
        // A granule of all ones marks a page on which no packet ends, so it tells no length.
        // Otherwise an Opus granule of 48312 with a pre-skip of 312 gives an end_ of 48000; one
        // below the pre-skip gives 0 instead of wrapping round.
        if (p.last && p.granule != ~uint64_t(0)) {
            const uint64_t skip = codec_ == Codec::Opus ? preSkip_ : 0;
            end_ = p.granule > skip ? p.granule - skip : 0;
        }
        // Sent on, a packet without data would be taken for the flush. The test comes after end_
        // is set, so an empty last packet still gives the length.
        if (p.bytes.empty()) return;
        packet_->data = p.bytes.data();
        packet_->size = static_cast<int>(p.bytes.size());
        const int sent = avcodec_send_packet(ctx_.get(), packet_.get());
        // The bytes belong to `p`, which dies on return. libavcodec copies a packet that is not
        // reference-counted, so packet_ must only forget the pointer.
        packet_->data = nullptr;
        packet_->size = 0;
        if (sent < 0 && sent != AVERROR(EAGAIN)) throw QuelmorError("a damaged " + name() + " packet");
    }

    void take(std::vector<float>& out) {
        const unsigned ch = static_cast<unsigned>(frame_->ch_layout.nb_channels);
        // The copy below relies on one float plane per channel, and the caller on a constant rate
        // and channel count.
        if (ch != channels_ || frame_->format != AV_SAMPLE_FMT_FLTP || frame_->sample_rate != static_cast<int>(rate_))
            throw QuelmorError("a " + name() + " stream libavcodec decodes otherwise");
        uint64_t n = static_cast<uint64_t>(frame_->nb_samples);
        // With end_ at 48000 and 47500 frames given, a frame of 960 is cut to 500, and later ones
        // to 0. Until the last page is read end_ is the largest value, so nothing is cut.
        if (given_ + n > end_) n = end_ > given_ ? end_ - given_ : 0;
        out.resize(n * ch);
        for (unsigned c = 0; c < ch; ++c) {
            // extended_data reaches the planes past the eighth channel, which data[] has no room
            // for.
            const float* in = reinterpret_cast<const float*>(frame_->extended_data[c]);
            float* o = out.data() + c;
            for (uint64_t i = 0; i < n; ++i) o[i * ch] = in[i];
        }
        given_ += n;
        av_frame_unref(frame_.get());
    }
};

}  // namespace

std::unique_ptr<Decoder> openOpus(int fd) { return std::make_unique<AvOggDecoder>(fd, Codec::Opus); }
std::unique_ptr<Decoder> openVorbis(int fd) { return std::make_unique<AvOggDecoder>(fd, Codec::Vorbis); }

}  // namespace decode
