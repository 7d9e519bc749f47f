// libavcodec loaded, opened, fed and closed in one place.
//
// The library is loaded when the first AAC decoder is opened, not when the
// program starts: it brings some ninety libraries of its own (every codec
// FFmpeg is built with), whose loading would add tens of milliseconds and
// megabytes to every run, MP3 runs included.
#include "aac/syntax/avdecoder.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

// The functions used, from the libraries of the major versions built against.
struct Library {
    bool loaded = false;
#define QUELMOR_AV_FUNCTION(name) decltype(&::name) name = nullptr
    QUELMOR_AV_FUNCTION(avcodec_version);
    QUELMOR_AV_FUNCTION(avcodec_find_decoder);
    QUELMOR_AV_FUNCTION(avcodec_alloc_context3);
    QUELMOR_AV_FUNCTION(avcodec_open2);
    QUELMOR_AV_FUNCTION(avcodec_free_context);
    QUELMOR_AV_FUNCTION(avcodec_send_packet);
    QUELMOR_AV_FUNCTION(avcodec_receive_frame);
    QUELMOR_AV_FUNCTION(av_packet_alloc);
    QUELMOR_AV_FUNCTION(av_packet_free);
    QUELMOR_AV_FUNCTION(av_packet_unref);
    QUELMOR_AV_FUNCTION(av_frame_alloc);
    QUELMOR_AV_FUNCTION(av_frame_free);
    QUELMOR_AV_FUNCTION(av_frame_unref);
    QUELMOR_AV_FUNCTION(av_mallocz);
    QUELMOR_AV_FUNCTION(av_buffer_alloc);
    QUELMOR_AV_FUNCTION(av_buffer_ref);
    QUELMOR_AV_FUNCTION(av_buffer_unref);
    QUELMOR_AV_FUNCTION(av_buffer_is_writable);
    QUELMOR_AV_FUNCTION(av_log_set_level);
    QUELMOR_AV_FUNCTION(av_channel_layout_index_from_channel);
#undef QUELMOR_AV_FUNCTION
};

template <class F>
bool find(void* handle, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    return f != nullptr;
}

// Loaded once for the whole program (walks on several threads share it)
// and never unloaded. Not loaded: every call of the decoder fails.
const Library& library() {
    static Library lib;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string codec = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
        const std::string util = "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR);
        void* c = dlopen(codec.c_str(), RTLD_NOW | RTLD_LOCAL);
        void* u = c ? dlopen(util.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!c || !u) return;
        Library l;
#define QUELMOR_AV_FIND(handle, name) find(handle, #name, l.name)
        const bool all = QUELMOR_AV_FIND(c, avcodec_version) && QUELMOR_AV_FIND(c, avcodec_find_decoder) &&
                         QUELMOR_AV_FIND(c, avcodec_alloc_context3) && QUELMOR_AV_FIND(c, avcodec_open2) &&
                         QUELMOR_AV_FIND(c, avcodec_free_context) && QUELMOR_AV_FIND(c, avcodec_send_packet) &&
                         QUELMOR_AV_FIND(c, avcodec_receive_frame) && QUELMOR_AV_FIND(c, av_packet_alloc) &&
                         QUELMOR_AV_FIND(c, av_packet_free) && QUELMOR_AV_FIND(c, av_packet_unref) &&
                         QUELMOR_AV_FIND(u, av_frame_alloc) && QUELMOR_AV_FIND(u, av_frame_free) &&
                         QUELMOR_AV_FIND(u, av_frame_unref) && QUELMOR_AV_FIND(u, av_mallocz) &&
                         QUELMOR_AV_FIND(u, av_buffer_alloc) && QUELMOR_AV_FIND(u, av_buffer_ref) &&
                         QUELMOR_AV_FIND(u, av_buffer_unref) && QUELMOR_AV_FIND(u, av_buffer_is_writable) &&
                         QUELMOR_AV_FIND(u, av_log_set_level) &&
                         QUELMOR_AV_FIND(u, av_channel_layout_index_from_channel);
#undef QUELMOR_AV_FIND
        if (!all) return;
        // The library would print its complaints about damaged units on
        // standard error: the walk reports a refused unit itself.
        l.av_log_set_level(AV_LOG_QUIET);
        l.loaded = true;
        lib = l;
    });
    return lib;
}

}  // namespace

struct AvAacDecoder::Context {
    const Library& av;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // The bytes of the unit being decoded, with the zeroed tail the decoder
    // reads ahead into; handed over by reference, and used again once the
    // decoder has let go of it, so no unit is copied or allocated again.
    AVBufferRef* unit = nullptr;
    explicit Context(const Library& lib) : av(lib) {}
    ~Context() {
        av.av_buffer_unref(&unit);
        av.av_frame_free(&frame);
        av.av_packet_free(&packet);
        av.avcodec_free_context(&codec);
    }
};

AvAacDecoder::AvAacDecoder() = default;
AvAacDecoder::~AvAacDecoder() = default;

bool AvAacDecoder::open(const uint8_t* asc, size_t size) {
    ctx_.reset();
    frames_ = 0;
    channels_ = 0;
    rate_ = 0;
    if (!asc || size == 0 || size > 1024) return false;
    const Library& av = library();
    if (!av.loaded) return false;
    const AVCodec* aac = av.avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!aac) return false;
    auto c = std::make_unique<Context>(av);
    c->codec = av.avcodec_alloc_context3(aac);
    c->packet = av.av_packet_alloc();
    c->frame = av.av_frame_alloc();
    if (!c->codec || !c->packet || !c->frame) return false;
    c->codec->extradata = static_cast<uint8_t*>(av.av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->codec->extradata) return false;
    std::memcpy(c->codec->extradata, asc, size);
    c->codec->extradata_size = int(size);
    c->codec->thread_count = 1;
    if (av.avcodec_open2(c->codec, aac, nullptr) < 0) return false;
    ctx_ = std::move(c);
    return true;
}

bool AvAacDecoder::decode(const uint8_t* unit, size_t size) {
    frames_ = 0;
    channels_ = 0;
    rate_ = 0;
    if (!ctx_ || !unit || size == 0 || size > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return false;
    const Library& av = ctx_->av;
    const size_t need = size + AV_INPUT_BUFFER_PADDING_SIZE;
    AVBufferRef*& bytes = ctx_->unit;
    if (!bytes || size_t(bytes->size) < need || !av.av_buffer_is_writable(bytes)) {
        av.av_buffer_unref(&bytes);
        bytes = av.av_buffer_alloc(std::max<size_t>(need, 8192));
        if (!bytes) return false;
    }
    std::memcpy(bytes->data, unit, size);
    std::memset(bytes->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    AVPacket* p = ctx_->packet;
    av.av_packet_unref(p);
    p->buf = av.av_buffer_ref(bytes);
    if (!p->buf) return false;
    p->data = bytes->data;
    p->size = int(size);
    const int sent = av.avcodec_send_packet(ctx_->codec, p);
    av.av_packet_unref(p);
    if (sent < 0) return false;
    AVFrame* f = ctx_->frame;
    av.av_frame_unref(f);
    const int r = av.avcodec_receive_frame(ctx_->codec, f);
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
    const int i = ctx_->av.av_channel_layout_index_from_channel(&ctx_->frame->ch_layout, ch);
    return i >= 0 && unsigned(i) < channels_ ? i : -1;
}

std::string AvAacDecoder::builtWith() {
    return "libavcodec " + std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." + std::to_string(LIBAVCODEC_VERSION_MINOR) +
           "." + std::to_string(LIBAVCODEC_VERSION_MICRO);
}
