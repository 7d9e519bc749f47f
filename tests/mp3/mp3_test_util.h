// Calling the MP3 engine from tests with chosen run settings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/runtime/settings.h"
#include "mp3/gain.h"
#include "mp3/reader.h"
#include "support/fixtures.h"

struct ChangeOptions {
    bool temp = false;
    bool wrap = false;
    bool saveTime = false;
    uint32_t keptBlockPairs = 0;  // pairs per block of kept originals; 0: the default
    bool namedSpill = false;      // spill them to a named file (unlinked at once)
    void (*notice)(const char*, uint64_t) = nullptr;  // told the fields the limits hold
};

struct ChangeOutcome {
    int result = 0;
    std::string out;  // what went to standard output (the error route)
    int gSuccess = 1;
};

// Fresh settings and engine state, then one changeGain call on path.
inline ChangeOutcome applyChange(const std::string& path, int left, int right, ChangeOptions o = {}) {
    resetRunSettings();
    resetMP3Reader();
    resetGainRewrite();
    runSettings.QuietMode = 1;
    runSettings.UsingTemp = o.temp;
    runSettings.saveTime = o.saveTime;
    if (o.keptBlockPairs) gainRewrite.originals.blockPairs = o.keptBlockPairs;
    gainRewrite.originals.unnamedFile = !o.namedSpill;
    gainRewrite.onLimitedFields = o.notice;
    mp3Reader.curfilename = path;
    ChangeOutcome c;
    testing::internal::CaptureStdout();
    c.result = changeGain(path.c_str(), left, right, o.wrap);
    c.out = testing::internal::GetCapturedStdout();
    c.gSuccess = runSettings.gSuccess;
    return c;
}

inline void copyFile(const std::string& from, const std::string& to) {
    ASSERT_TRUE(writeFileBytes(to, readFileBytes(from)));
}
