// The run: options, then the files, then the close-down.
#include "cli/driver.h"

#include <cstdio>

#include "cli/options.h"
#include "cli/paths.h"
#include "cli/run.h"
#include "cli/runtime/settings.h"
#include "mp3/gain.h"

int quelmorMain(int argc, char** argv) {
    RunSettings& rs = runSettings;
    rs.gSuccess = 1;
    const char* progname = argc > 0 && argv[0] ? argv[0] : "quelmor";
    if (argc < 2) errUsage(progname);

    rs.maxAmpOnly = 0;
    rs.saveTime = 0;
    rs.numFiles = 0;
    DriverSettings d;

    switch (parseOptions(argc, argv, d)) {
    case ParseOutcome::Run:
        break;
    case ParseOutcome::Version:
        showVersion();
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

    resetAnalysisPath();
    DriverRun run;
    run.d = d;
    run.argc = argc;
    run.argv = argv;
    run.mp3.rewrite.onLimitedFields = warnLimitedFields;
    setupFiles(run);
    processFiles(run);
    albumSteps(run);
    releaseFiles(run);

    // Results that could not be written out are a failure too.
    const bool outputLost = std::fclose(stdout) != 0;
    std::fclose(stderr);
    return (rs.gSuccess && !outputLost) ? 0 : 1;
}
