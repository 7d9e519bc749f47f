/*
 * Keeps one set of settings, one status and one choice of outputs for the whole process. Error
 * texts from passError and StdioReport::error all pass through DoError, which updates runStatus
 * before printing. Progress lines bypass the output choice and go straight to stderr.
 */
#include "cli/runtime/settings.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
RunSettings theSettings;
// Where the run's texts go.
struct Outputs {
    std::FILE* errors = nullptr;  // null: standard output
    bool text = true;             // the text report is written
} outputs;
}  // namespace

std::FILE* errorOutput() { return outputs.errors ? outputs.errors : stdout; }
void setErrorOutput(std::FILE* to) { outputs.errors = to; }

void setTextReport(bool on) { outputs.text = on; }

void textf(const char* format, ...) {
    if (!outputs.text) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
}

void textPuts(const char* text) {
    if (outputs.text) std::fputs(text, stdout);
}

// Bound to the object itself, so a later setRunSettings or resetRunSettings shows through it at
// once.
const RunSettings& runSettings = theSettings;
RunStatus runStatus;

void setRunSettings(const RunSettings& settings) { theSettings = settings; }

void resetRunSettings() {
    theSettings = RunSettings{};
    runStatus = RunStatus{};
    outputs = Outputs{};
}

void DoError(const char* localerrstr, uint32_t /*localerrnum*/) {
    runStatus.gSuccess = 0;
    ++runStatus.failures;
    runStatus.lastError = localerrstr;
    // Not a printf format, so a percent sign in a file name prints as it is.
    std::fputs(localerrstr, errorOutput());
}

void noteFileFailure() {
    // lastError is left alone here, so it may still hold the text of an earlier failure.
    runStatus.gSuccess = 0;
    ++runStatus.failures;
}

void noteFileFailure(const std::string& why) {
    noteFileFailure();
    runStatus.lastError = why;
}

void passError(uint32_t lerrnum, int numStrings, ...) {
    std::string message;
    va_list ap;
    va_start(ap, numStrings);
    for (int i = 0; i < numStrings; ++i) {
        const char* piece = va_arg(ap, const char*);
        // A null piece is skipped but still counts towards numStrings.
        if (piece) message += piece;
    }
    va_end(ap);
    // Joined first, so that three pieces count as one failure and lastError holds the whole text.
    DoError(message.c_str(), lerrnum);
}

void StdioReport::error(const std::string& text) { DoError(text.c_str(), 0); }

void StdioReport::diagnostic(const std::string& text) { std::fputs(text.c_str(), stderr); }

void StdioReport::failed() { noteFileFailure(); }

void StdioReport::flush() {
    std::fflush(stderr);
    std::fflush(stdout);
}

int reportPercentAnalyzed(uint32_t percent, uint32_t bytes) {
    char prefix[64] = "";
    if (runStatus.totFiles != 1)
        std::snprintf(prefix, sizeof prefix, "[%d/%d]", runStatus.numFiles, runStatus.totFiles);
    // Blanks wipe the previous progress line, whose closing \r left the cursor at its start.
    std::fprintf(stderr, "%43s", "");
    std::fprintf(stderr, "\r%s %2d%% of %u bytes analyzed\r", prefix, static_cast<int>(percent), bytes);
    std::fflush(stderr);
    return 1;
}

int reportPercentWritten(uint32_t percent, uint32_t bytes) {
    std::fprintf(stderr, "%48s", "");
    std::fprintf(stderr, "\r %2d%% of %u bytes written\r", static_cast<int>(percent), bytes);
    std::fflush(stderr);
    return 1;
}

Report& stdioReport() {
    // Built on the first call, so it is ready whenever a caller binds to it.
    static StdioReport report;
    return report;
}
