// One quelmor run as a child process, its JSON lines read on the main loop as they arrive.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

namespace vantrel {

// Where quelmor is: beside Vantrel's own binary, else on PATH. Empty when it is nowhere.
std::string findQuelmor();

class QuelmorProcess {
public:
    using LineHandler = std::function<void(const std::string& line)>;
    // Each piece of standard error, up to a line end or a carriage return; true when it was a
    // progress line, which is then not kept among the errors.
    using ErrorHandler = std::function<bool(const std::string& piece)>;
    // Called once, after the last line: the exit status (or 128 + signal), and the lines of
    // standard error that were not progress.
    using DoneHandler = std::function<void(int status, const std::string& errors)>;

    QuelmorProcess() = default;
    QuelmorProcess(const QuelmorProcess&) = delete;
    QuelmorProcess& operator=(const QuelmorProcess&) = delete;
    // Ends a run still going as Cancel does and waits for it.
    ~QuelmorProcess();

    // Starts `program` with `args`, standard input from /dev/null. False with `error` set when
    // it could not start.
    bool start(const std::string& program, const std::vector<std::string>& args, LineHandler onLine,
               ErrorHandler onError, DoneHandler onDone, std::string& error);
    bool running() const { return run_ != nullptr; }
    // Asks quelmor to stop (SIGTERM): it finishes the file it is changing, leaves every
    // file whole and ends; its last lines and the done handler still come.
    void cancel();
    // Cancels and waits for the end without the main loop (when the window goes away).
    void stopAndWait();

private:
    struct Run;  // what the pending reads refer to; outlives this object until they end
    static void onStdoutLine(GObject* source, GAsyncResult* result, gpointer run);
    static void onStderrLine(GObject* source, GAsyncResult* result, gpointer run);
    static void onExit(GObject* source, GAsyncResult* result, gpointer run);
    static QuelmorProcess* settle(Run* run);
    void readNext();
    void readNextError();
    void finishIfDone();
    void release();

    Run* run_ = nullptr;
    bool outEnded_ = false, errEnded_ = false, exited_ = false;
    int status_ = 0;
    std::string errors_;
    LineHandler onLine_;
    ErrorHandler onError_;
    DoneHandler onDone_;
};

}  // namespace vantrel
