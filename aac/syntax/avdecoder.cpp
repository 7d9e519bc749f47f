// libavcodec opened, fed and closed in one place.
#include "aac/syntax/avdecoder.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

struct AvAacDecoder::Context {
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~Context() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
    }
};

namespace {

// The library would print its complaints about damaged units on standard
// error: the walk reports a refused unit itself.
void silenceLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

AvAacDecoder::AvAacDecoder() = default;
AvAacDecoder::~AvAacDecoder() = default;

bool AvAacDecoder::open(const uint8_t* asc, size_t size) {
    silenceLibrary();
    ctx_.reset();
    frames_ = 0;
    channels_ = 0;
    rate_ = 0;
    if (!asc || size == 0 || size > 1024) return false;
    const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!aac) return false;
    auto c = std::make_unique<Context>();
    c->codec = avcodec_alloc_context3(aac);
    c->packet = av_packet_alloc();
    c->frame = av_frame_alloc();
    if (!c->codec || !c->packet || !c->frame) return false;
    c->codec->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->codec->extradata) return false;
    std::memcpy(c->codec->extradata, asc, size);
    c->codec->extradata_size = int(size);
    c->codec->thread_count = 1;
    if (avcodec_open2(c->codec, aac, nullptr) < 0) return false;
    ctx_ = std::move(c);
    return true;
}

bool AvAacDecoder::decode(const uint8_t* unit, size_t size) {
    frames_ = 0;
    channels_ = 0;
    rate_ = 0;
    if (!ctx_ || !unit || size == 0 || size > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return false;
    unit_.assign(unit, unit + size);
    unit_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    AVPacket* p = ctx_->packet;
    av_packet_unref(p);
    p->data = unit_.data();
    p->size = int(size);
    if (avcodec_send_packet(ctx_->codec, p) < 0) return false;
    AVFrame* f = ctx_->frame;
    av_frame_unref(f);
    const int r = avcodec_receive_frame(ctx_->codec, f);
    if (r == AVERROR(EAGAIN)) return true;
    if (r < 0) return false;
    if (f->format != AV_SAMPLE_FMT_FLTP || f->nb_samples < 0 || f->ch_layout.nb_channels <= 0) return false;
    // The decoder gives each unit's samples as one frame: nothing is left
    // in it for the next unit to find.
    frames_ = size_t(f->nb_samples);
    channels_ = unsigned(f->ch_layout.nb_channels);
    rate_ = f->sample_rate > 0 ? uint32_t(f->sample_rate) : 0;
    return true;
}

const float* AvAacDecoder::plane(unsigned c) const {
    if (!ctx_ || c >= channels_) return nullptr;
    return reinterpret_cast<const float*>(ctx_->frame->extended_data[c]);
}

int AvAacDecoder::planeOf(Speaker s) const {
    if (!ctx_ || channels_ == 0) return -1;
    AVChannel ch = AV_CHAN_NONE;
    switch (s) {
    case Speaker::FrontLeft: ch = AV_CHAN_FRONT_LEFT; break;
    case Speaker::FrontRight: ch = AV_CHAN_FRONT_RIGHT; break;
    case Speaker::FrontCenter: ch = AV_CHAN_FRONT_CENTER; break;
    case Speaker::LowFrequency: ch = AV_CHAN_LOW_FREQUENCY; break;
    case Speaker::BackLeft: ch = AV_CHAN_BACK_LEFT; break;
    case Speaker::BackRight: ch = AV_CHAN_BACK_RIGHT; break;
    case Speaker::SideLeft: ch = AV_CHAN_SIDE_LEFT; break;
    case Speaker::SideRight: ch = AV_CHAN_SIDE_RIGHT; break;
    }
    const int i = av_channel_layout_index_from_channel(&ctx_->frame->ch_layout, ch);
    return i >= 0 && unsigned(i) < channels_ ? i : -1;
}

std::string AvAacDecoder::libraryName() {
    const unsigned v = avcodec_version();
    return "libavcodec " + std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." +
           std::to_string(v & 0xff);
}
