// Decodes a whole file into interleaved floats, as the loudness analysis
// takes them, through one of the libraries quelmor may use, and prints the
// number of frames and a sum over every sample (so that no decode is
// skipped, and two libraries' results can be held side by side).
//
//   decodebench av|flac|oggflac|opus|opusfile|vorbis|vorbisfile FILE
//
// "av" is libavformat and libavcodec on one thread; the others are the
// decoders of decode/ ("opus" and "vorbis": ogg/'s packets fed to
// libavcodec; "opusfile" and "vorbisfile": libopusfile and libvorbisfile). The thread time printed covers opening,
// decoding and converting the samples, not the loading of the program's libraries.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/report.h"
#include "decode/decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {

// Measures the processor time of one decode: main picks a path by name, reads the thread clock on
// either side of it and prints the totals. Both paths feed one Sums, decodeAv frame by frame after
// converting to interleaved floats, decodeOurs block by block as its decoder delivers them. A path
// must set channels before its first add, which divides by it. Sums keeps running totals only, so
// the samples of earlier blocks need not be held.
struct Sums {
    double energy = 0;
    unsigned long long frames = 0;
    unsigned channels = 0, rate = 0;
    // n counts samples over all channels, not frames: 2048 floats in stereo add 1024 frames.
    void add(const float* p, size_t n) {
        double e = 0;
        for (size_t i = 0; i < n; ++i) e += double(p[i]) * p[i];
        energy += e;
        frames += n / channels;
    }
};

bool decodeAv(const char* path, Sums& sums) {
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path, nullptr, nullptr) < 0) return false;
    // Taken only once the open has succeeded, since avformat_open_input frees the context itself
    // on failure. From here the early returns close the input.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> formatOwner(
        format, [](AVFormatContext* f) { avformat_close_input(&f); });
    if (avformat_find_stream_info(format, nullptr) < 0) return false;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) return false;
    const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctxOwner(
        ctx, [](AVCodecContext* c) { avcodec_free_context(&c); });
    avcodec_parameters_to_context(ctx, format->streams[stream]->codecpar);
    // Must be set before avcodec_open2. The clock in main counts the calling thread alone, so work
    // done on decoder threads would be missed.
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return false;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> interleaved;
    auto drain = [&]() {
        // One packet may yield no frame or several, so frames are taken until the decoder has none
        // ready; that also makes room for the next packet.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const unsigned ch = static_cast<unsigned>(frame->ch_layout.nb_channels);
            const size_t n = static_cast<size_t>(frame->nb_samples);
            sums.channels = ch;
            sums.rate = static_cast<unsigned>(frame->sample_rate);
            interleaved.resize(n * ch);
            const auto fmt = static_cast<AVSampleFormat>(frame->format);
            const bool planar = av_sample_fmt_is_planar(fmt);
            auto convert = [&](auto type, float scale) {
                using T = decltype(type);
                for (unsigned c = 0; c < ch; ++c) {
                    // Planar data has one plane per channel, read with step 1; packed data has a
                    // single plane, entered at sample c and read with step ch. extended_data also
                    // reaches the planes beyond the eight that data can hold.
                    const T* in = reinterpret_cast<const T*>(frame->extended_data[planar ? c : 0]) + (planar ? 0 : c);
                    const size_t step = planar ? 1 : ch;
                    float* o = interleaved.data() + c;
                    // In stereo, sample 2 of channel 1 lands at index 1 + 2 * 2 = 5.
                    for (size_t i = 0; i < n; ++i) o[i * ch] = static_cast<float>(in[i * step]) * scale;
                }
            };
            // The packed equivalent folds planar and packed variants into one case, as the layout
            // is already dealt with in convert.
            switch (av_get_packed_sample_fmt(fmt)) {
            case AV_SAMPLE_FMT_FLT:
                convert(float(), 1.0f);
                break;
            case AV_SAMPLE_FMT_S16:
                // Brings integers to the float range: -32768 becomes -1.0 and 16384 becomes 0.5.
                convert(int16_t(), 1.0f / 32768);
                break;
            case AV_SAMPLE_FMT_S32:
                convert(int32_t(), 1.0f / 2147483648.0f);
                break;
            default:
                return;
            }
            sums.add(interleaved.data(), interleaved.size());
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream) {
            avcodec_send_packet(ctx, packet);
            drain();
        }
        av_packet_unref(packet);
    }
    // A null packet marks the end of the stream, so the decoder releases the frames it still holds
    // back; without it the tail would be missing from the sums.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    return true;
}

bool decodeOurs(const std::string& kind, const char* path, Sums& sums) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    try {
        // The decoder lives inside the try block, so it is destroyed before fd is closed, on the
        // normal path and when a QuelmorError is thrown.
        std::unique_ptr<decode::Decoder> d = kind == "flac"       ? decode::openFlac(fd)
                                             : kind == "oggflac"  ? decode::openOggFlac(fd)
                                             : kind == "opus"     ? decode::openOpus(fd)
                                             : kind == "opusfile" ? decode::openOpusFile(fd)
                                             : kind == "vorbis"   ? decode::openVorbis(fd)
                                                                  : decode::openVorbisFile(fd);
        sums.channels = d->channels();
        sums.rate = d->rate();
        std::vector<float> block;
        // An empty block marks the end; the same vector is handed to each read.
        for (d->read(block); !block.empty(); d->read(block)) sums.add(block.data(), block.size());
    } catch (const QuelmorError& e) {
        std::fprintf(stderr, "decodebench: %s\n", e.what());
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: decodebench av|flac|oggflac|opus|opusfile|vorbis|vorbisfile FILE\n");
        return 2;
    }
    const std::string kind = argv[1];
    Sums sums;
    timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    const bool ok = kind == "av" ? decodeAv(argv[2], sums) : decodeOurs(kind, argv[2], sums);
    if (!ok) {
        std::fprintf(stderr, "decodebench: cannot decode %s\n", argv[2]);
        return 1;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    // The nanosecond difference may be negative and still adds up: from 1.9 s to 3.1 s gives 2 -
    // 0.8 = 1.2 s.
    const double seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    // The mean is taken over frames times channels, and is printed as 0 when nothing was decoded,
    // avoiding a division by zero.
    std::printf("%s: %.4f s of thread time, %llu frames of %u channels at %u Hz, mean square %.9g\n", kind.c_str(),
                seconds, sums.frames, sums.channels, sums.rate,
                sums.frames ? sums.energy / double(sums.frames * sums.channels) : 0.0);
    return 0;
}
