// The run: options, then the files, then the close-down.
#include "cli/driver.h"

#include <cstdio>

#include "aac/aacfile.h"
#include "base/report.h"
#include "cli/options.h"
#include "cli/paths.h"
#include "cli/run.h"
#include "cli/runtime/settings.h"
#include "mp3/gain.h"

namespace {

// A run that stops early: no change of an MP4 file is finished and nothing
// is left behind. Status 1.
int stopped(DriverRun& run) {
    abandonAacFiles(run);
    std::fflush(stdout);
    std::fflush(stderr);
    return 1;
}

}  // namespace

int quelmorMain(int argc, char** argv) {
    RunStatus& rs = runStatus;
    rs.gSuccess = 1;
    const char* progname = argc > 0 && argv[0] ? argv[0] : "quelmor";
    if (argc < 2) errUsage(progname);

    RunSettings start = runSettings;
    start.maxAmpOnly = 0;
    start.saveTime = 0;
    setRunSettings(start);
    rs.numFiles = 0;
    DriverSettings d;

    switch (parseOptions(argc, argv, d)) {
    case ParseOutcome::Run:
        break;
    case ParseOutcome::Version:
        showVersion();
        std::fprintf(stderr, "AAC decoding: %s\n", aac_sample_decoder_name().c_str());
        std::fclose(stdout);
        std::fclose(stderr);
        return 0;
    case ParseOutcome::FullUsage:
        fullUsage(progname);
    case ParseOutcome::WrapExplanation:
        wrapExplanation();
    case ParseOutcome::ShortUsage:
        errUsage(progname);
    }
    rs.totFiles = argc - d.fileStart;
    if (d.jobs == 0) d.jobs = usableProcessors();

    DriverRun run;
    run.d = d;
    run.argc = argc;
    run.argv = argv;
    run.mp3.rewrite.onLimitedFields = warnLimitedFields;
    try {
        setupFiles(run);
        processFiles(run);
        albumSteps(run);
        releaseFiles(run);
    } catch (const QuelmorError& e) {
        std::fputs(e.what(), stderr);
        return stopped(run);
    } catch (const RunStopped&) {
        return stopped(run);
    }

    // Results that could not be written out are a failure too.
    const bool outputLost = std::fclose(stdout) != 0;
    std::fclose(stderr);
    return (rs.gSuccess && !outputLost) ? 0 : 1;
}
