// The run: options, then the files, then the close-down.
#include "cli/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aac/aacfile.h"
#include "base/report.h"
#include "cli/library.h"
#include "cli/options.h"
#include "cli/paths.h"
#include "cli/run.h"
#include "cli/runtime/settings.h"
#include "mp3/gain.h"

namespace {

// The names of a --files-from list; a list that cannot be read is an error
// of the run, which goes on with the names it has.
void readListedNames(LibraryRun& lib, const char* list, bool nul, std::vector<std::string>& names) {
    const bool fromStdin = std::strcmp(list, "-") == 0;
    std::FILE* from = fromStdin ? stdin : std::fopen(list, "rb");
    bool ok = from && readNameList(from, nul, names);
    const int err = errno;
    if (from && !fromStdin) ok = std::fclose(from) == 0 && ok;
    if (ok) return;
    passError(1, 5, "Can't read the list of files ", list, ": ", std::strerror(err), "\n");
    std::fflush(stdout);
    lib.noteFailed(list);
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
    start.r128 = 0;
    start.r128Target = -18.0;
    start.truePeak = 0;
    setRunSettings(start);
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
    if (d.jobs == 0) d.jobs = usableProcessors();

    // With --json the JSON lines have standard output to themselves: the
    // error texts go to standard error and the text report is not written.
    std::FILE* json = nullptr;
    if (d.json) {
        json = stdout;
        setErrorOutput(stderr);
        setTextReport(false);
    }
    DriverRun run;
    run.d = d;
    run.mp3.rewrite.onLimitedFields = warnLimitedFields;
    LibraryRun lib(run, json);
    bool whole = true;
    bool summary = rs.totFiles > 1;
    if (!d.recursive && !d.filesFrom) {
        // The names of the command line, one album, as they always were.
        whole = lib.runGroup(argv, argc, d.fileStart, nullptr);
    } else {
        std::vector<std::string> names(argv + d.fileStart, argv + argc);
        if (d.filesFrom) readListedNames(lib, d.filesFrom, d.nulSeparated, names);
        summary = d.recursive || names.size() > 1;
        lib.runLibrary(names, d.recursive);
    }
    if (summary) lib.printSummary();
    if (!whole) {
        // A run that stopped early: no change of an MP4 file was finished and
        // nothing is left behind.
        std::fflush(stdout);
        std::fflush(stderr);
        return 1;
    }

    // Results that could not be written out are a failure too.
    const bool outputLost = std::fclose(stdout) != 0;
    std::fclose(stderr);
    return (rs.gSuccess && !outputLost) ? 0 : 1;
}
