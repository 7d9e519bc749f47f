// libvorbisfile's decoder of Ogg Vorbis files.
#include <vorbis/vorbisfile.h>

#include "base/report.h"
#include "decode/decoder.h"
#include "decode/fdsource.h"

namespace decode {

namespace {

// Reads Ogg Vorbis through libvorbisfile, with source_ supplying the bytes by callbacks. read()
// asks for one run of decoded planes, checks that the link they come from still has the rate and
// channels told at opening, and interleaves them into the caller's vector.
class VorbisDecoder : public Decoder {
public:
    explicit VorbisDecoder(int fd) {
        source_.fd = fd;
        // This struct has close before tell, unlike libopusfile's; the null leaves the descriptor
        // open for its owner.
        const ov_callbacks callbacks = {readCb, seekCb, nullptr, tellCb};
        if (ov_open_callbacks(&source_, &file_, nullptr, 0, callbacks) != 0) throw QuelmorError("no Vorbis stream");
        open_ = true;
        const vorbis_info* info = ov_info(&file_, -1);
        if (!info || info->channels <= 0 || info->rate <= 0) throw QuelmorError("no Vorbis stream");
        rate_ = static_cast<unsigned>(info->rate);
        channels_ = static_cast<unsigned>(info->channels);
    }
    ~VorbisDecoder() override {
        if (open_) ov_clear(&file_);
    }

    void read(std::vector<float>& out) override {
        out.clear();
        float** planes = nullptr;
        int link = 0;
        // 4096 is an upper limit in frames; fewer may come, and 0 is the end. The planes belong to
        // the library and hold only until its next call, so they are copied out below.
        const long frames = ov_read_float(&file_, &planes, 4096, &link);
        if (frames < 0) throw QuelmorError("a damaged Vorbis packet");
        if (frames == 0) return;
        // Asked for the link just decoded, as a chained stream may change its format there. The
        // check must precede the copy, which reads channels_ planes.
        const vorbis_info* info = ov_info(&file_, link);
        if (!info || static_cast<unsigned>(info->channels) != channels_ || static_cast<unsigned>(info->rate) != rate_)
            throw QuelmorError("a chained stream whose rate or number of channels changes");
        out.resize(static_cast<size_t>(frames) * channels_);
        float* o = out.data();
        for (long i = 0; i < frames; ++i)
            for (unsigned c = 0; c < channels_; ++c) *o++ = planes[c][i];
    }

private:
    FdSource source_;
    OggVorbis_File file_{};
    bool open_ = false;

    static size_t readCb(void* p, size_t size, size_t n, void* s) {
        if (size == 0) return 0;
        const long got = static_cast<FdSource*>(s)->read(p, size * n);
        // As with fread, the result counts items, and an error gives 0 like the end; libvorbisfile
        // tells the two apart by errno, which pread has set.
        return got < 0 ? 0 : static_cast<size_t>(got) / size;
    }
    static int seekCb(void* s, ogg_int64_t offset, int whence) {
        return static_cast<FdSource*>(s)->seek(offset, whence) ? 0 : -1;
    }
    static long tellCb(void* s) { return static_cast<long>(static_cast<FdSource*>(s)->pos); }
};

}  // namespace

std::unique_ptr<Decoder> openVorbisFile(int fd) { return std::make_unique<VorbisDecoder>(fd); }

}  // namespace decode
