// The trailing-tag reader (APE, Lyrics3 v2, ID3v1) and a rewrite of the
// tag area from what was read.
#include <cstdint>
#include <cstdio>

#include "cli/runtime/settings.h"
#include "fuzz/fuzz_util.h"
#include "mp3/apetag.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzutil::scratchFile("in.mp3");
    fuzzutil::writeFile(path, data, size);
    resetRunSettings();

    TavrickTagInfo info;
    FileTagsStruct tags;
    trailingTagsOffset(path.c_str());
    if (ReadTavrickAPETag(path.c_str(), &info, &tags) == 1) {
        // Formatting what was read must work for any stored value.
        if (info.haveTrackGain) (void)gainValueText(info.trackGain);
        if (info.haveTrackPeak) (void)peakValueText(info.trackPeak);
        if (info.haveUndo) (void)undoValueText(info.undoLeft, info.undoRight, info.undoWrap);
        recordGainChange(info, 2, 2, 0);
        WriteTavrickAPETag(stdioReport(), path.c_str(), &info, &tags, 0);
        TavrickTagInfo again;
        FileTagsStruct tagsAgain;
        ReadTavrickAPETag(path.c_str(), &again, &tagsAgain);
        releaseFileTags(tagsAgain);
        if (size && (data[size - 1] & 1)) RemoveTavrickAPETag(stdioReport(), path.c_str(), 0);
    }
    releaseFileTags(tags);
    fuzzutil::clearScratch();
    return 0;
}
