// A whole run of the program on an arbitrary file (MP3 or MP4): analysis
// with a Track change (ReplayGain 1, then EBU R128), a fixed change and its
// undo, the stored results, as the command line would ask.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "aac/aacfile.h"
#include "base/report.h"
#include "cli/analysis.h"
#include "cli/options.h"
#include "cli/paths.h"
#include "cli/run.h"
#include "cli/runtime/settings.h"
#include "fuzz/fuzz_util.h"
#include "mp3/gain.h"
#include "mp3/reader.h"

namespace {

// The steps of the program's main after option parsing; main itself ends
// by closing the standard streams, which a fuzzing process must keep.
void runDriver(std::vector<std::string> words) {
    resetRunSettings();
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    DriverSettings d;
    if (parseOptions(argc, argv.data(), d) != ParseOutcome::Run) return;
    runStatus.totFiles = argc - d.fileStart;
    DriverRun run;
    run.d = d;
    run.argc = argc;
    run.argv = argv.data();
    setupFiles(run);
    processFiles(run);
    albumSteps(run);
    releaseFiles(run);
}

// An MP4 file that cannot be opened or whose track cannot be walked ends
// the program's run by design; such inputs stop here.
bool refusedMp4File(const std::string& path) {
    CollectingReport report;
    GainData* gh = nullptr;
    if (aac_open(path.c_str(), 0, report, &gh) != 0) return true;
    if (!gh) return false;
    double peak = 0.0;
    uint8_t lo = 0, hi = 0;
    const bool walkable = aac_compute_peak(gh, &peak, &lo, &hi, nullptr) == 0;
    aac_close(gh);
    return !walkable;
}

}  // namespace

// The scratch files live in memory (a tmpfs where there is one) and no
// input needs them to reach a disk: in this program the syncs of every
// change, journal and folder only check that the descriptor is open.
extern "C" int fsync(int fd) { return fcntl(fd, F_GETFD) == -1 ? -1 : 0; }
extern "C" int fdatasync(int fd) { return fcntl(fd, F_GETFD) == -1 ? -1 : 0; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "r", stdin);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzutil::scratchFile("in.mp3");
    fuzzutil::writeFile(path, data, size);
    const uint8_t knobs = size ? data[size - 1] : 0;
    const std::string temp = (knobs & 1) ? "-t" : "-q";
    if (refusedMp4File(path)) {
        fuzzutil::clearScratch();
        return 0;
    }
    runDriver({"quelmor", "-q", "-c", temp, "-r", path});
    runDriver({"quelmor", "-q", "-c", temp, (knobs & 4) ? "--true-peak" : "--r128", "-r", path});
    runDriver({"quelmor", "-q", temp, (knobs & 2) ? "-w" : "-q", "-g", "3", path});
    runDriver({"quelmor", "-q", temp, "-u", path});
    runDriver({"quelmor", "-q", "-o", "-s", "c", path});
    fuzzutil::clearScratch();
    return 0;
}
