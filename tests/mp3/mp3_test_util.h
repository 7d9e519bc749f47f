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
    resetMP3Gain();
    runSettings.QuietMode = 1;
    runSettings.UsingTemp = o.temp;
    runSettings.wrapGain = o.wrap;
    runSettings.saveTime = o.saveTime;
    mp3Reader.curfilename = path;
    ChangeOutcome c;
    testing::internal::CaptureStdout();
    c.result = changeGain(path.c_str(), nullptr, left, right);
    c.out = testing::internal::GetCapturedStdout();
    c.gSuccess = runSettings.gSuccess;
    return c;
}

// The bytes a change of (left, right) must give, computed with the test's
// own frame walker: every global_gain of every audio frame changed, CRCs
// recomputed, nothing else touched.
inline std::vector<unsigned char> expectedAfterChange(const std::vector<unsigned char>& orig, int left, int right,
                                                      bool wrap) {
    std::vector<unsigned char> b = orig;
    const auto frames = listFrames(orig);
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i == 0 && isInfoFrame(orig, frames[0])) continue;
        for (const GainField& f : gainFields(frames[i])) {
            const int g = static_cast<int>(readBits8(b, f.bitOffset));
            const int n = f.channel == 0 ? left : right;
            int v;
            if (wrap) v = (g + n) & 0xFF;
            else if (g == 0) v = 0;
            else v = std::clamp(g + n, 0, 255);
            writeBits8(b, f.bitOffset, static_cast<unsigned>(v));
        }
        fixFrameCrc(b, frames[i]);
    }
    return b;
}

inline void copyFile(const std::string& from, const std::string& to) {
    ASSERT_TRUE(writeFileBytes(to, readFileBytes(from)));
}
