// Calling the MP3 engine from tests with chosen run settings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

// The engine of the last change a test made: what the change kept can be
// looked at (and taken back) afterwards.
inline std::unique_ptr<Mp3File>& lastEngine() {
    static std::unique_ptr<Mp3File> engine;
    return engine;
}

// A new engine for path, printing as the program does.
inline Mp3File& freshEngine(const std::string& path) {
    lastEngine() = std::make_unique<Mp3File>(stdioReport());
    lastEngine()->open(path.c_str());
    return *lastEngine();
}

// Fresh settings and engine, then one quiet changeGain call on path.
inline ChangeOutcome applyChange(const std::string& path, int left, int right, ChangeOptions o = {}) {
    resetRunSettings();
    Mp3File& e = freshEngine(path);
    if (o.keptBlockPairs) e.rewrite.originals.blockPairs = o.keptBlockPairs;
    e.rewrite.originals.unnamedFile = !o.namedSpill;
    e.rewrite.onLimitedFields = o.notice;
    Mp3ChangeOptions options;
    options.throughCopy = o.temp;
    options.keepTimes = o.saveTime;
    ChangeOutcome c;
    testing::internal::CaptureStdout();
    c.result = changeGain(e, path.c_str(), left, right, o.wrap, options);
    c.out = testing::internal::GetCapturedStdout();
    c.gSuccess = runStatus.gSuccess;
    return c;
}

inline void copyFile(const std::string& from, const std::string& to) {
    ASSERT_TRUE(writeFileBytes(to, readFileBytes(from)));
}
