// The MP4 box layer: reading arbitrary files, then every read-side query,
// and a modification and a rewrite of what could be read, in place and as
// the AAC engine makes them (staged in memory, rewritten into a descriptor,
// read back through it).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mp4/mp4metafile.h"
#include "fuzz/fuzz_util.h"

namespace {

// Every query the AAC engine makes of a file it has read.
void touch(const MP4File& f) {
    (void)f.Dump();
    (void)f.GetIntegerProperty("moov.mvhd.timeScale");
    (void)f.GetIntegerProperty("moov.mvhd.duration");
    std::vector<uint8_t> value;
    (void)f.GetMetadataFreeForm("replaygain_track_gain", value);
    const uint32_t tracks = f.GetNumberOfTracks();
    // A damaged file can claim any number of tracks, so the cap bounds the time one input takes.
    for (uint32_t i = 0; i < tracks && i < 8; ++i) {
        // The try block stands inside the loop so that an error in one track does not keep the
        // next ones from being queried.
        try {
            const MP4TrackId id = f.FindTrackId(static_cast<uint16_t>(i));
            (void)f.GetTrackType(id);
            (void)f.GetTrackMediaDataName(id);
            (void)f.GetTrackTimeScale(id);
            std::vector<uint8_t> config;
            (void)f.GetTrackESConfiguration(id, config);
            const MP4SampleId n = f.GetTrackNumberOfSamples(id);
            std::vector<uint8_t> bytes;
            // The first and last samples and a few between.
            for (MP4SampleId s = 1; s <= n && s <= 16; ++s) {
                (void)f.GetSampleSize(id, s);
                (void)f.GetSampleFileOffset(id, s);
                f.ReadSample(id, s, bytes);
            }
            // Samples are numbered from 1. With n = 40, the loop reads 1 to 16, this line reads
            // 40, and the size query below asks for 41, one past the end. With n = 0 nothing is
            // read and sample 1 is asked for.
            if (n > 16) f.ReadSample(id, n, bytes);
            (void)f.GetSampleSize(id, n + 1);
        } catch (const MP4Error&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzutil::scratchFile("in.mp4");
    fuzzutil::writeFile(path, data, size);
    bool readable = false;
    try {
        MP4MetaFile f;
        f.Read(path.c_str());
        // Set before the queries run, so a file that opens but fails in one of them still goes
        // through the modifications below.
        readable = true;
        touch(f);
        (void)f.GetFreeAtomSize();
        f.Close();
    } catch (const MP4Error&) {
    }
    if (readable) {
        try {
            MP4MetaFile f;
            // This changes in.mp4 itself, so the two later passes start from whatever this one
            // left there.
            f.Modify(path.c_str());
            const uint8_t v[] = {'-', '1', '.', '5', '0'};
            f.SetMetadataFreeForm("replaygain_track_gain", v, sizeof v);
            f.DeleteMetadataFreeForm("replaygain_undo");
            if (f.GetNumberOfTracks(MP4_AUDIO_TRACK_TYPE) > 0) {
                const MP4TrackId id = f.FindTrackId(0, MP4_AUDIO_TRACK_TYPE);
                // The first sample is changed only when it holds at least two bytes. The last
                // argument, size & 7, lets the input's length choose a value from 0 to 7.
                if (f.GetTrackNumberOfSamples(id) > 0 && f.GetSampleSize(id, 1) > 1)
                    f.ModifySampleByte(id, 1, 0x5A, 0, size & 7);
            }
            f.Close();
        } catch (const MP4Error&) {
        }
        const int fd = open(fuzzutil::scratchFile("staged.mp4").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Failing to create the scratch file is a fault of the environment, not of the input, so
        // it stops the run instead of passing as a rejected file.
        if (fd < 0) std::abort();
        try {
            MP4MetaFile f;
            f.Read(path.c_str());
            f.StageChanges();
            const uint8_t v[] = {'1', ',', '1'};
            f.SetMetadataFreeForm("replaygain_undo", v, sizeof v);
            if (f.GetNumberOfTracks(MP4_AUDIO_TRACK_TYPE) > 0) {
                const MP4TrackId id = f.FindTrackId(0, MP4_AUDIO_TRACK_TYPE);
                const MP4SampleId n = f.GetTrackNumberOfSamples(id);
                (void)f.GetTrackSampleBytes(id);
                // The first and last samples are patched. A track with one sample has it patched
                // twice, and one with no samples gives n = 0, which the test below skips.
                for (MP4SampleId s : {MP4SampleId(1), n}) {
                    if (s == 0 || f.GetSampleSize(id, s) < 2) continue;
                    const MP4MetaFile::SamplePatch p[] = {{0xA5, 0, uint8_t(size & 7)}, {0x3C, 1, 0}};
                    f.ModifySampleBytes(id, s, p, 2);
                    std::vector<uint8_t> bytes;
                    // Reads the sample back while its patches are still only staged, before
                    // OptimizeInto has written a file.
                    f.ReadSample(id, s, bytes);
                }
            }
            (void)f.IsFragmented();
            (void)f.ChunksLieInsideFile();
            f.OptimizeInto(fd, size & 32);
            MP4MetaFile g;
            // Goes through the same descriptor OptimizeInto has just written to, without opening
            // the file again.
            g.Read(fd, "staged.mp4");
            touch(g);
            (void)g.ChunksLieInsideFile();
        } catch (const MP4Error&) {
        }
        // Reached after success and after an MP4Error alike. Both file objects are gone by then,
        // since they live inside the try block.
        close(fd);
        // A try block of its own, so that an error in the staged pass does not skip the rewrite
        // from path to path.
        try {
            MP4MetaFile f;
            f.Optimize(path.c_str(), fuzzutil::scratchFile("out.mp4").c_str(), size & 64);
            MP4MetaFile g;
            g.Read(fuzzutil::scratchFile("out.mp4").c_str());
            touch(g);
        } catch (const MP4Error&) {
        }
    }
    fuzzutil::clearScratch();
    return 0;
}
