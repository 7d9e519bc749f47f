// libopusfile's decoder of Ogg Opus files. It applies the header's output
// gain, as every conforming player does, and gives 48 kHz floats.
#include <opusfile.h>

#include "base/report.h"
#include "decode/decoder.h"
#include "decode/fdsource.h"

namespace decode {

namespace {

// Reads Ogg Opus through libopusfile, which pulls bytes from source_ by callbacks and decodes
// straight into the caller's vector. read() sizes that vector for the longest packet, lets the
// library fill it, and cuts it to what came. The link number kept between calls shows when a
// chained stream has moved on, so its channel count can be checked again.
class OpusDecoder : public Decoder {
public:
    explicit OpusDecoder(int fd) {
        source_.fd = fd;
        // The null is the close callback: the descriptor stays the caller's to close.
        const OpusFileCallbacks callbacks = {readCb, seekCb, tellCb, nullptr};
        int error = 0;
        file_.reset(op_open_callbacks(&source_, &callbacks, nullptr, 0, &error));
        if (!file_) throw QuelmorError("no Opus stream");
        rate_ = 48000;
        channels_ = static_cast<unsigned>(op_channel_count(file_.get(), -1));
        link_ = op_current_link(file_.get());
    }

    void read(std::vector<float>& out) override {
        out.resize(kFrames * channels_);
        int link = -1;
        // The library takes the buffer's size in floats over all channels but returns frames: 960
        // frames of stereo fill 1920 floats.
        const int frames = op_read_float(file_.get(), out.data(), static_cast<int>(out.size()), &link);
        if (frames < 0) throw QuelmorError("a damaged Opus packet");
        // At the end `frames` is 0 and there is no new link to check; the resize below then leaves
        // `out` empty.
        if (frames > 0 && link != link_) {
            if (static_cast<unsigned>(op_channel_count(file_.get(), link)) != channels_)
                throw QuelmorError("a chained stream whose number of channels changes");
            link_ = link;
        }
        out.resize(static_cast<size_t>(frames) * channels_);
    }

private:
    static constexpr size_t kFrames = 5760;  // 120 ms, the longest packet
    struct Free {
        void operator()(OggOpusFile* f) const { op_free(f); }
    };
    // Declared before file_, so that it is destroyed after the library's handle that points to it.
    FdSource source_;
    std::unique_ptr<OggOpusFile, Free> file_;
    int link_ = 0;

    static int readCb(void* s, unsigned char* p, int n) {
        return static_cast<int>(static_cast<FdSource*>(s)->read(p, static_cast<size_t>(n)));
    }
    static int seekCb(void* s, opus_int64 offset, int whence) {
        return static_cast<FdSource*>(s)->seek(offset, whence) ? 0 : -1;
    }
    static opus_int64 tellCb(void* s) { return static_cast<FdSource*>(s)->pos; }
};

}  // namespace

std::unique_ptr<Decoder> openOpusFile(int fd) { return std::make_unique<OpusDecoder>(fd); }

}  // namespace decode
