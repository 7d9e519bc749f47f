// One open AAC file: the checks at open, write mode through a private copy,
// and the rewrite that replaces the file at close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "aac/aacengine.h"
#include "aac/syntax/faaddecoder.h"
#include "cli/runtime/fileutil.h"
#include "cli/runtime/settings.h"

AacEngineState aacEngine;

namespace {

// The audio object type a configuration starts with (5 bits, escape 31).
int leadingObjectType(const std::vector<uint8_t>& asc) {
    if (asc.empty()) return -1;
    const int t = asc[0] >> 3;
    if (t != 31) return t;
    if (asc.size() < 2) return -1;
    return 32 + (((asc[0] & 7) << 3) | (asc[1] >> 5));
}

bool acceptedObjectType(int t) {
    switch (t) {
    case 1: case 2: case 4: case 5: case 17: case 19: case 23: return true;
    default: return false;
    }
}

void forget(GainData* gd) {
    auto& v = aacEngine.openFiles;
    v.erase(std::remove(v.begin(), v.end(), gd), v.end());
    if (aacWalkState.theGainData == gd) aacWalkState.theGainData = nullptr;
}

// A copy of a file cannot be made: nothing may be left half-done, so every
// temporary copy of the run goes before the process ends.
[[noreturn]] void fatalStop() {
    aac_abandon_all();
    std::fflush(stdout);
    std::exit(1);
}

std::string directoryOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// Copies `from` into the already created file `to`; false on any short read or write.
bool copyWholeFile(FILE* in, FILE* out) {
    char buf[4096];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, in);
        if (n && std::fwrite(buf, 1, n, out) != n) return false;
        if (n < sizeof buf) return !std::ferror(in);
    }
}

}  // namespace

void reportMp4Failure(GainData* gd, const char* doing, const std::string& report) {
    gd->abort = 1;
    passError(1, 6, "Error: ", doing, " ", gd->mp4file_name.c_str(), ": ", (report + "\n").c_str());
}

int aac_open(const char* mp4_file_name, int /*use_temp*/, int preserve_timestamp, GainData** gh) {
    if (!gh) return 1;
    *gh = nullptr;
    if (!mp4_file_name) return 0;
    const size_t len = std::strlen(mp4_file_name);
    if (len > 4 && std::strcmp(mp4_file_name + len - 4, ".m4p") == 0) {
        std::fprintf(stderr, "Error: DRM protected file %s is not supported.\n", mp4_file_name);
        return 1;
    }

    FILE* probe = openRegularFile(mp4_file_name, "rb");
    if (!probe) return 0;
    unsigned char head[8];
    const size_t got = std::fread(head, 1, sizeof head, probe);
    std::fclose(probe);
    if (got != sizeof head || std::memcmp(head + 4, "ftyp", 4) != 0) return 0;

    // Whatever ends the process early, no temporary copy may stay behind.
    static const bool cleanupRegistered = std::atexit(aac_abandon_all) == 0;
    (void)cleanupRegistered;

    GainData* gd = new GainData;
    gd->mp4file_name = mp4_file_name;
    gd->use_temp = 1;
    gd->peak = 0.0;
    aacEngine.openFiles.push_back(gd);
    if (preserve_timestamp) {
        gd->preserve_timestamp = new PreserveTimestamp;
        if (stat(mp4_file_name, &gd->preserve_timestamp->savedAttributes) != 0) {
            delete gd->preserve_timestamp;
            gd->preserve_timestamp = nullptr;
        }
    }

    std::vector<uint8_t> asc;
    try {
        gd->mp4MetaFile = new MP4MetaFile(3);
        gd->mp4MetaFile->Read(mp4_file_name);
        if (gd->mp4MetaFile->GetNumberOfTracks(MP4_AUDIO_TRACK_TYPE, 0) != 1) {
            std::fprintf(stderr, "File must contain a single audio track.\n");
            throw MP4Error("not exactly one audio track", "aac_open");
        }
        gd->free_atom_size = uint32_t(std::min<uint64_t>(gd->mp4MetaFile->GetFreeAtomSize(), UINT32_MAX));
        gd->track = int(gd->mp4MetaFile->FindTrackId(0, MP4_AUDIO_TRACK_TYPE, 0));
        gd->mp4MetaFile->GetTrackESConfiguration(MP4TrackId(gd->track), asc);
    } catch (const MP4Error&) {
        std::fprintf(stderr, "Error opening file: %s\n", gd->mp4file_name.c_str());
        gd->abort = 1;
        aac_close(gd);
        return 1;
    }

    FaadDecoder decoder;
    uint32_t rate = 0;
    uint8_t channels = 0;
    mp4AudioSpecificConfig rec;
    std::memset(&rec, 0, sizeof rec);
    const bool usable = decoder.handle() && !asc.empty() && decoder.initConfig(asc.data(), asc.size(), rate, channels) &&
                        acceptedObjectType(leadingObjectType(asc)) &&
                        NeAACDecAudioSpecificConfig(asc.data(), (unsigned long)asc.size(), &rec) >= 0;
    // The decoder only checks the configuration here: each walk opens its own
    // from it, so a handle waiting for its turn holds no decoder.
    if (!usable) {
        std::fprintf(stderr, "Error: file format not recognized.\n");
        gd->abort = 1;
        aac_close(gd);
        return 1;
    }
    gd->samplerate = rate;
    gd->channels = channels;
    if (rec.sbr_present_flag == 1) {
        std::fprintf(stderr, "Error: HE_AAC/SBR files are not supported.\n");
        gd->abort = 1;
        aac_close(gd);
        return 1;
    }

    gd->config = streamConfigOf(rec);
    gd->audioSpecificConfig = std::move(asc);
    *gh = gd;
    return 0;
}

void aac_abandon_all() {
    for (GainData* gd : aacEngine.openFiles) {
        if (gd->temp_name.empty()) continue;
        std::remove(gd->temp_name.c_str());
        gd->temp_name.clear();
        gd->abort = 1;
    }
}

uint32_t aac_get_sample_rate(GainData* gh) { return gh ? gh->samplerate : 0; }

MP4MetaFile* PrepareToWrite(GainData* gd) {
    if (gd->open_for_write) return gd->mp4MetaFile;
    // A failed file is never replaced: a copy of it would serve nothing.
    if (gd->abort) return nullptr;
    try {
        gd->temp_name = MP4MetaFile::TempFileName(gd->mp4file_name.c_str());
    } catch (const MP4Error&) {
        std::fprintf(stderr, "Error: unable to create temporary file %s\n",
                     (directoryOf(gd->mp4file_name) + "tmp" + std::to_string(getpid()) + ".mp4").c_str());
        fatalStop();
    }
    // The name was created exclusively for us, so opening it cannot reach anyone else's file.
    FILE* out = std::fopen(gd->temp_name.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "Error: unable to create temporary file %s\n", gd->temp_name.c_str());
        fatalStop();
    }
    FILE* in = std::fopen(gd->mp4file_name.c_str(), "rb");
    if (!in) {
        std::fclose(out);
        std::fprintf(stderr, "Error: unable to reopen file %s to create temporary file\n", gd->mp4file_name.c_str());
        fatalStop();
    }
    // What was read at open (items, located fields) belongs to that file
    // alone: another one put under its name since then is left untouched.
    if (gd->mp4MetaFile && !gd->mp4MetaFile->IsSameFile(fileno(in))) {
        std::fclose(in);
        std::fclose(out);
        std::remove(gd->temp_name.c_str());
        gd->temp_name.clear();
        reportMp4Failure(gd, "could not change", "the file was replaced or changed after it was read");
        return nullptr;
    }
    if (gd->mp4MetaFile) {
        gd->mp4MetaFile->Close();
        delete gd->mp4MetaFile;
        gd->mp4MetaFile = nullptr;
    }
    const bool copied = copyWholeFile(in, out);
    std::fclose(in);
    if (std::fclose(out) != 0 || !copied) {
        // A partial copy must never become the file.
        std::fprintf(stderr, "Error: unable to create temporary file %s\n", gd->temp_name.c_str());
        fatalStop();
    }
    try {
        gd->mp4MetaFile = new MP4MetaFile(3);
        gd->mp4MetaFile->Modify(gd->temp_name.c_str());
    } catch (const MP4Error&) {
        std::fprintf(stderr, "Unable to open file %s for writing.\n", gd->temp_name.c_str());
        fatalStop();
    }
    gd->open_for_write = 1;
    return gd->mp4MetaFile;
}

int aac_close(GainData* gd) {
    if (!gd) return 0;
    if (gd->hDecoder) NeAACDecClose(gd->hDecoder);
    gd->hDecoder = nullptr;
    releaseGainFixups(*gd);
    bool replaced = true;  // false: the named file keeps its old content and times are left alone
    if (gd->mp4MetaFile) {
        const bool wrote = gd->use_temp && !gd->temp_name.empty();
        try {
            gd->mp4MetaFile->Close();
        } catch (const MP4Error& e) {
            if (wrote && !gd->abort) reportMp4Failure(gd, "could not finish", e.report());
        }
        delete gd->mp4MetaFile;
        gd->mp4MetaFile = nullptr;
        if (wrote) {
            if (!gd->abort) {
                // A symbolic link stays a link: its target is what the rewrite
                // replaces, from beside the target so that the rename stays on
                // the target's file system.
                const std::string target = replacementTarget(gd->mp4file_name.c_str());
                std::string out;
                try {
                    out = MP4MetaFile::TempFileName(target.c_str());
                    MP4MetaFile rewrite(0);
                    rewrite.Optimize(gd->temp_name.c_str(), out.c_str(), gd->free_atom_size);
                } catch (const MP4Error& e) {
                    // The named file is untouched; the partial rewrite goes.
                    if (!out.empty()) std::remove(out.c_str());
                    out.clear();
                    reportMp4Failure(gd, "could not rewrite", e.report());
                }
                if (!out.empty()) {
                    // The rewrite takes the file's place in one step, with the file's
                    // permission bits (and owner and group where we may set them).
                    copyFileMode(target.c_str(), out.c_str());
                    if (std::rename(out.c_str(), target.c_str()) != 0) {
                        std::fprintf(stderr, "Error: attempt to create file %s failed. Your output file is named %s",
                                     gd->mp4file_name.c_str(), out.c_str());
                        runSettings.gSuccess = 0;
                        replaced = false;
                    }
                }
            }
            std::remove(gd->temp_name.c_str());
            gd->temp_name.clear();
        }
    }
    if (gd->preserve_timestamp) {
        if (!gd->abort && replaced) {
            const struct stat& st = gd->preserve_timestamp->savedAttributes;
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            utimensat(AT_FDCWD, gd->mp4file_name.c_str(), times, 0);
        }
        delete gd->preserve_timestamp;
        gd->preserve_timestamp = nullptr;
    }
    forget(gd);
    delete gd;
    return 0;
}
