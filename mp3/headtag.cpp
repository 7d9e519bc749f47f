// The record's ReplayGain frames in the ID3v2 tag an MP3 file starts with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fileutil.h"
#include "base/report.h"
#include "mp3/apetag.h"

namespace {

// The whole leading ID3v2 tag of the open file `fd`, ending at or before
// `limit` (the end of the audio); empty when there is none. False when it
// cannot be read.
bool readLeadingTag(int fd, uint64_t limit, std::vector<unsigned char>& tag) {
    tag.clear();
    unsigned char head[10];
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (st.st_size < 10) return true;
    if (!preadAll(fd, head, sizeof head, 0)) return false;
    const uint64_t length = id3v2::tagLength(head, sizeof head);
    if (length == 0) return true;
    if (length > limit || length > uint64_t(st.st_size)) return false;
    tag.resize(length);
    return preadAll(fd, tag.data(), tag.size(), 0);
}

// The file opened for reading if it is a regular file (never waiting on a
// pipe or a device), else -1.
int openRegular(const char* filename) {
    const int fd = open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

id3v2::ReplayGainTexts textsOf(const TavrickTagInfo& info) {
    id3v2::ReplayGainTexts t;
    if (info.haveTrackGain) t.trackGain = gainValueText(info.trackGain);
    if (info.haveTrackPeak) t.trackPeak = peakValueText(info.trackPeak);
    if (info.haveAlbumGain) t.albumGain = gainValueText(info.albumGain);
    if (info.haveAlbumPeak) t.albumPeak = peakValueText(info.albumPeak);
    return t;
}

}  // namespace

HeadPlan planHead(Report& report, int fd, const char* filename, const TavrickTagInfo& info,
                  const FileTagsStruct& fileTags, bool audioChanges) {
    HeadPlan plan;
    if (fileTags.id3v2 == Id3v2Frames::Leave || (fileTags.id3v2 == Id3v2Frames::Follow && !audioChanges) ||
        fileTags.tagOffset < 0)
        return plan;
    std::vector<unsigned char> tag;
    if (!readLeadingTag(fd, uint64_t(fileTags.tagOffset), tag)) {
        report.error(std::string("\nThe ID3v2 tag of ") + filename +
                     " cannot be read; its ReplayGain frames were not written\n");
        return plan;
    }
    // Frames the tag does not have are not made for a change alone.
    if (fileTags.id3v2 == Id3v2Frames::Follow && id3v2::replayGainFrames(tag).empty()) return plan;
    id3v2::Rendered r = id3v2::withReplayGain(tag, textsOf(info), fileTags.id3v2Version);
    if (r.outcome == id3v2::Outcome::Refused) {
        report.error(std::string("\nThe ID3v2 tag of ") + filename + " is not rewritten (" + r.why +
                     "); its ReplayGain frames were not written\n");
        return plan;
    }
    plan.outcome = r.outcome;
    plan.oldLength = tag.size();
    plan.bytes = std::move(r.bytes);
    // A tag that held nothing but our frames goes with them, whole, as it came.
    if (plan.outcome != id3v2::Outcome::Same && !tag.empty() && id3v2::holdsNoFrames(plan.bytes)) {
        plan.outcome = id3v2::Outcome::Rewrite;
        plan.bytes.clear();
    }
    return plan;
}

HeadPlan planHead(Report& report, const char* filename, const TavrickTagInfo& info, const FileTagsStruct& fileTags,
                  bool audioChanges) {
    if (fileTags.id3v2 == Id3v2Frames::Leave || (fileTags.id3v2 == Id3v2Frames::Follow && !audioChanges) ||
        fileTags.tagOffset < 0)
        return HeadPlan{};
    const int fd = openRegular(filename);
    if (fd < 0) {
        report.error(std::string("\nThe ID3v2 tag of ") + filename +
                     " cannot be read; its ReplayGain frames were not written\n");
        return HeadPlan{};
    }
    HeadPlan plan = planHead(report, fd, filename, info, fileTags, audioChanges);
    close(fd);
    return plan;
}

bool leadingTagWanted(const char* filename, const TavrickTagInfo& info, const FileTagsStruct& fileTags) {
    if (fileTags.id3v2 != Id3v2Frames::Write) return false;
    CollectingReport quiet;
    const HeadPlan plan = planHead(quiet, filename, info, fileTags, false);
    return plan.outcome != id3v2::Outcome::Same || quiet.failure;
}

std::vector<std::pair<std::string, std::string>> leadingReplayGainFrames(const char* filename, bool* read) {
    const int fd = openRegular(filename);
    std::vector<unsigned char> tag;
    const bool ok = fd >= 0 && readLeadingTag(fd, UINT64_MAX, tag);
    if (fd >= 0) close(fd);
    if (read) *read = ok;
    return ok ? id3v2::replayGainFrames(tag) : std::vector<std::pair<std::string, std::string>>{};
}
