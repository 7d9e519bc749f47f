// One open AAC file: the checks at open, write mode (changes kept in memory),
// and the rewrite that replaces the file at close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "aac/aacengine.h"
#include "aac/syntax/avdecoder.h"
#include "aac/syntax/faaddecoder.h"
#include "base/fileutil.h"
#include "base/filelock.h"
#include "base/journal.h"
#include "base/report.h"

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

std::string folderOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
}

// The rewrite of one file, from a new file no name leads to (or, where the
// file system has no unnamed files, one under an unpredictable name created
// for it alone) to that file under the target's name. A symbolic link stays
// a link: its target is what the rewrite replaces, from beside the target so
// that the rename stays on the target's file system.
class Rewrite {
public:
    explicit Rewrite(GainData* gd) : gd_(gd), target_(replacementTarget(gd->mp4file_name.c_str())) {}
    ~Rewrite() {
        if (fd_ >= 0) close(fd_);
        if (originalFd_ >= 0) close(originalFd_);
        dropName();
        journal_.end();
        // The run's lock on the file follows it to the rewrite.
        if (renamed_)
            FileLock::handOver(uint64_t(original_.st_dev), uint64_t(original_.st_ino), std::move(successor_));
    }
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;

    // True when the rewrite now has the file's name; otherwise the failure
    // has been reported.
    bool run();

private:
    bool fail(const std::string& why) {
        reportMp4Failure(gd_, "could not rewrite", why);
        return false;
    }
    bool failErrno(const char* what) { return fail(std::string(what) + ": " + std::strerror(errno)); }
    bool create();
    bool giveName();
    bool verify();
    void dropName() {
        if (gd_->temp_name.empty()) return;
        unlink(gd_->temp_name.c_str());
        gd_->temp_name.clear();
    }

    struct TrackSize {
        MP4TrackId id;
        uint32_t samples;
        uint64_t bytes;
    };
    bool sameFileAtTarget();
    bool targetWritable();

    GainData* gd_;
    std::string target_;
    std::string copyName_;
    struct stat original_ {};
    std::vector<TrackSize> tracks_;  // every track of the file, as the rewrite must hold it
    int fd_ = -1;
    int originalFd_ = -1;  // the file the rewrite replaces, as checked at the start
    bool unnamed_ = false;
    RollbackJournal journal_;
    FileLock successor_;  // the rewrite's lock, taken before a name leads to it
    bool renamed_ = false;
};

bool Rewrite::create() {
    copyName_ = copyNameFor(target_);
    // An unnamed file can be named at the end only through /proc.
    if (gd_->unnamedRewrite && access("/proc/self/fd", X_OK) == 0) {
        fd_ = open(folderOf(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        unnamed_ = fd_ >= 0;
    }
    if (fd_ < 0) {
        // The journal names the copy before it exists, so that a run cut
        // short leaves nothing the next one does not remove.
        if (!journal_.beginCopy(target_, originalFd_, copyName_))
            return fail(std::string("the rollback journal cannot be made: ") + std::strerror(journal_.error()));
        fd_ = open(copyName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0 && !journal_.noteCopy(fd_)) {
            const int e = journal_.error();
            close(fd_);
            fd_ = -1;
            unlink(copyName_.c_str());
            return fail(std::string("the rollback journal cannot be made: ") + std::strerror(e));
        }
        if (fd_ < 0) {
            gd_->report->diagnostic("Error: unable to create temporary file " + copyName_ + "\n");
            gd_->report->failed();
            return false;
        }
        gd_->temp_name = copyName_;
    }
    // The file's permission bits, and owner and group where we may set them.
    if (fchown(fd_, original_.st_uid, original_.st_gid) != 0) {
        if (fchown(fd_, uid_t(-1), original_.st_gid) != 0) { /* keep ours */ }
    }
    if (fchmod(fd_, original_.st_mode & 07777) != 0) return failErrno("can't set the mode of the rewrite");
    return true;
}

// The name leads to the file that was read at open (whose bytes the
// rewrite is made of); its status gives the rewrite's mode and owner.
bool Rewrite::sameFileAtTarget() {
    originalFd_ = open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (originalFd_ < 0) return failErrno(("can't open " + target_).c_str());
    const bool same = gd_->mp4MetaFile->IsSameFile(originalFd_) && fstat(originalFd_, &original_) == 0;
    return same || fail("the file was replaced or changed after it was read");
}

// Checked where it is used, just before the rename: the name still leads to
// the file that was read, and that file may still be written (a file made
// read-only during the run, or one that can no longer be opened, is left
// as it was, its changes and record with it).
bool Rewrite::targetWritable() {
    const int fd = open(target_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failErrno(("can't open " + target_ + " for modifying").c_str());
    struct stat now;
    const bool same = fstat(fd, &now) == 0 && now.st_dev == original_.st_dev && now.st_ino == original_.st_ino &&
                      now.st_size == original_.st_size && now.st_mtim.tv_sec == original_.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == original_.st_mtim.tv_nsec;
    close(fd);
    return same || fail("the file was replaced or changed after it was read");
}

// The rewrite read back: it must hold every sample the file held when it
// was read, byte for byte as many, inside the file, in every track.
bool Rewrite::verify() {
    MP4MetaFile check(0);
    try {
        check.Read(fd_, gd_->mp4file_name.c_str());
        const MP4TrackId audio = MP4TrackId(gd_->track);
        const uint32_t samples = check.GetTrackNumberOfSamples(audio);
        const uint64_t bytes = check.GetTrackSampleBytes(audio);
        bool whole = !check.IsFragmented() && check.ChunksLieInsideFile() && samples == gd_->sample_count &&
                     bytes == gd_->sample_bytes && check.GetNumberOfTracks() == tracks_.size();
        for (const TrackSize& t : tracks_)
            whole =
                whole && check.GetTrackNumberOfSamples(t.id) == t.samples && check.GetTrackSampleBytes(t.id) == t.bytes;
        if (!whole) {
            char msg[160];
            std::snprintf(msg, sizeof msg, "the rewrite holds %u samples of %llu bytes instead of %u of %llu", samples,
                          static_cast<unsigned long long>(bytes), gd_->sample_count,
                          static_cast<unsigned long long>(gd_->sample_bytes));
            return fail(std::string("MP4MetaFile::Optimize: ") + msg);
        }
    } catch (const MP4Error& e) {
        return fail("the rewrite cannot be read back: " + e.report());
    }
    return true;
}

bool Rewrite::giveName() {
    if (!unnamed_) return true;
    if (!journal_.beginCopy(target_, originalFd_, copyName_) || !journal_.noteCopy(fd_))
        return fail(std::string("the rollback journal cannot be made: ") + std::strerror(journal_.error()));
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, copyName_.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return failErrno(("can't create temporary file " + copyName_).c_str());
    gd_->temp_name = copyName_;
    return true;
}

bool Rewrite::run() {
    if (!sameFileAtTarget()) return false;
    try {
        MP4MetaFile& file = *gd_->mp4MetaFile;
        const uint32_t n = file.GetNumberOfTracks();
        if (n > UINT16_MAX) return fail("too many tracks to check the rewrite");
        for (uint32_t i = 0; i < n; ++i) {
            const MP4TrackId id = file.FindTrackId(uint16_t(i));
            tracks_.push_back({id, file.GetTrackNumberOfSamples(id), file.GetTrackSampleBytes(id)});
        }
    } catch (const MP4Error& e) {
        return fail(e.report());
    }
    if (!create()) return false;
    try {
        gd_->mp4MetaFile->OptimizeInto(fd_, gd_->free_atom_size);
    } catch (const MP4Error& e) {
        return fail(e.report());
    }
    if (!verify()) return false;
    if (gd_->preserve_timestamp) {
        const struct stat& st = gd_->preserve_timestamp->savedAttributes;
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (futimens(fd_, times) != 0) { /* the content is what matters */ }
    }
    // On disk before it has the file's name, and locked: a run that opens
    // the file after the rename waits until this one is done with it.
    if (fsync(fd_) != 0) return failErrno("can't sync the rewrite");
    if (!targetWritable()) return false;
    if (!successor_.lockDescriptor(fd_)) return failErrno("can't lock the rewrite");
    if (!giveName()) return false;
    if (std::rename(copyName_.c_str(), target_.c_str()) != 0) {
        // The file is as it was; the rewrite is kept for the user.
        gd_->report->diagnostic("Error: attempt to create file " + gd_->mp4file_name +
                                " failed. Your output file is named " + copyName_);
        gd_->report->failed();
        gd_->temp_name.clear();
        return false;
    }
    gd_->temp_name.clear();
    renamed_ = true;
    syncFolderOf(target_);
    return true;
}

}  // namespace

void reportMp4Failure(GainData* gd, const char* doing, const std::string& report) {
    gd->abort = 1;
    gd->report->error(std::string("Error: ") + doing + " " + gd->mp4file_name + ": " + report + "\n");
}

bool aac_is_mp4_head(const unsigned char* head, size_t n) { return n >= 8 && std::memcmp(head + 4, "ftyp", 4) == 0; }

int aac_open(const char* mp4_file_name, int preserve_timestamp, Report& report, GainData** gh) {
    if (!gh) return 1;
    *gh = nullptr;
    if (!mp4_file_name) return 0;
    const size_t len = std::strlen(mp4_file_name);
    if (len > 4 && std::strcmp(mp4_file_name + len - 4, ".m4p") == 0) {
        report.diagnostic(std::string("Error: DRM protected file ") + mp4_file_name + " is not supported.\n");
        return 1;
    }

    FILE* probe = openRegularFile(mp4_file_name, "rb");
    if (!probe) return 0;
    unsigned char head[8];
    const size_t got = std::fread(head, 1, sizeof head, probe);
    std::fclose(probe);
    if (!aac_is_mp4_head(head, got)) return 0;

    GainData* gd = new GainData;
    gd->mp4file_name = mp4_file_name;
    gd->report = &report;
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
            report.diagnostic("File must contain a single audio track.\n");
            throw MP4Error("not exactly one audio track", "aac_open");
        }
        gd->free_atom_size = uint32_t(std::min<uint64_t>(gd->mp4MetaFile->GetFreeAtomSize(), UINT32_MAX));
        gd->track = int(gd->mp4MetaFile->FindTrackId(0, MP4_AUDIO_TRACK_TYPE, 0));
        gd->mp4MetaFile->GetTrackESConfiguration(MP4TrackId(gd->track), asc);
        gd->sample_count = gd->mp4MetaFile->GetTrackNumberOfSamples(MP4TrackId(gd->track));
        gd->sample_bytes = gd->mp4MetaFile->GetTrackSampleBytes(MP4TrackId(gd->track));
    } catch (const MP4Error&) {
        report.diagnostic("Error opening file: " + gd->mp4file_name + "\n");
        gd->abort = 1;
        aac_close(gd);
        return 1;
    }

    // The movie box of a fragmented file describes only part of its samples
    // (often none): a rewrite would keep that part alone.
    if (gd->mp4MetaFile->IsFragmented()) {
        report.diagnostic("Error: fragmented MP4 file " + gd->mp4file_name + " is not supported.\n");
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
        report.diagnostic("Error: file format not recognized.\n");
        gd->abort = 1;
        aac_close(gd);
        return 1;
    }
    // libavcodec decodes the samples at the rate the configuration gives;
    // libfaad, for a configuration libavcodec refuses, reports twice that
    // for low rates, which it upsamples.
    gd->faadSamples = !AvAacDecoder().open(asc.data(), asc.size());
    gd->samplerate = gd->faadSamples ? rate : uint32_t(rec.samplingFrequency);
    gd->channels = channels;
    if (rec.sbr_present_flag == 1) {
        report.diagnostic("Error: HE_AAC/SBR files are not supported.\n");
        gd->abort = 1;
        aac_close(gd);
        return 1;
    }

    gd->config = streamConfigOf(rec);
    gd->audioSpecificConfig = std::move(asc);
    *gh = gd;
    return 0;
}

void aac_use_named_rewrite(GainData* gh) {
    if (gh) gh->unnamedRewrite = false;
}

void aac_abandon(GainData* gd) {
    if (!gd) return;
    // Changes live in memory until the rewrite at close: letting the file
    // go without one drops them. A rewrite under its temporary name goes.
    if (!gd->temp_name.empty()) unlink(gd->temp_name.c_str());
    delete gd->mp4MetaFile;
    delete gd->preserve_timestamp;
    delete gd;
}

void aac_set_report(GainData* gh, Report& report) {
    if (gh) gh->report = &report;
}

uint32_t aac_get_sample_rate(GainData* gh) { return gh ? gh->samplerate : 0; }

MP4MetaFile* PrepareToWrite(GainData* gd) {
    if (gd->open_for_write) return gd->mp4MetaFile;
    // A failed file is never replaced: changes to it would serve nothing.
    if (gd->abort || !gd->mp4MetaFile) return nullptr;
    FILE* in = openRegularFile(gd->mp4file_name.c_str(), "rb");
    if (!in) {
        // Nothing may be left half-done: the run stops, and its caller drops
        // every open file's changes.
        throw QuelmorError("Error: unable to reopen file " + gd->mp4file_name + " to create temporary file\n");
    }
    // What was read at open (items, located fields) belongs to that file
    // alone: another one put under its name since then is left untouched.
    const bool same = gd->mp4MetaFile->IsSameFile(fileno(in));
    std::fclose(in);
    if (!same) {
        reportMp4Failure(gd, "could not change", "the file was replaced or changed after it was read");
        return nullptr;
    }
    // Every change stays in memory, over the file's own bytes; nothing is
    // written before the rewrite at close, which is the one copy there is.
    try {
        gd->mp4MetaFile->StageChanges();
    } catch (const MP4Error& e) {
        reportMp4Failure(gd, "could not change", e.report());
        return nullptr;
    }
    gd->open_for_write = 1;
    return gd->mp4MetaFile;
}

int aac_close(GainData* gd) {
    if (!gd) return 0;
    gd->walk.releaseFixups();
    bool wrote = false;  // the rewrite has the file's name, with the file's times when they are kept
    if (gd->mp4MetaFile) {
        if (gd->open_for_write && !gd->abort) {
            const DeferredSignals deferred;
            Rewrite rewrite(gd);
            wrote = rewrite.run();
            if (!wrote) gd->abort = 1;
        }
        try {
            gd->mp4MetaFile->Close();
        } catch (const MP4Error&) {
            // Only ever read: nothing of the file depends on it.
        }
        delete gd->mp4MetaFile;
        gd->mp4MetaFile = nullptr;
    }
    if (gd->preserve_timestamp) {
        if (!gd->abort && !wrote) {
            const struct stat& st = gd->preserve_timestamp->savedAttributes;
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            utimensat(AT_FDCWD, gd->mp4file_name.c_str(), times, 0);
        }
        delete gd->preserve_timestamp;
        gd->preserve_timestamp = nullptr;
    }
    delete gd;
    return 0;
}
