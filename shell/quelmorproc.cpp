// quelmor as a child process: asynchronous line reads, so the main loop never waits on it.
#include "shell/quelmorproc.h"

#include <unistd.h>

#include <climits>
#include <csignal>

namespace vantrel {

// The child and its streams. Each pending asynchronous call holds one count; the owner lets
// go of the run (owner = nullptr) when it is released, and the last call to come back frees it.
struct QuelmorProcess::Run {
    QuelmorProcess* owner = nullptr;
    // While a run is under way this is normally three: one read on each stream and the wait for
    // the exit.
    int pending = 0;
    GSubprocess* process = nullptr;
    GDataInputStream* out = nullptr;
    GDataInputStream* err = nullptr;
    GCancellable* cancellable = nullptr;

    ~Run() {
        g_clear_object(&cancellable);
        g_clear_object(&out);
        g_clear_object(&err);
        g_clear_object(&process);
    }
};

std::string findQuelmor() {
    char self[PATH_MAX];
    // readlink writes no terminating zero, hence the byte kept free for the one added below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        gchar* dir = g_path_get_dirname(self);
        gchar* beside = g_build_filename(dir, "quelmor", nullptr);
        std::string found = g_file_test(beside, G_FILE_TEST_IS_EXECUTABLE) ? beside : "";
        g_free(beside);
        g_free(dir);
        if (!found.empty()) return found;
    }
    gchar* onPath = g_find_program_in_path("quelmor");
    std::string found = onPath ? onPath : "";
    g_free(onPath);
    return found;
}

QuelmorProcess::~QuelmorProcess() { stopAndWait(); }

bool QuelmorProcess::start(const std::string& program, const std::vector<std::string>& args, LineHandler onLine,
                           ErrorHandler onError, DoneHandler onDone, std::string& error) {
    if (run_) {
        error = "a run is going on";
        return false;
    }
    // Holds pointers into `program` and `args` without copying, so both must stay unchanged until
    // the process has been created. The array has to end with a null pointer.
    std::vector<const gchar*> argv = {program.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GError* e = nullptr;
    // Standard input is /dev/null: a clipping question, were one ever asked, gets no answer.
    GSubprocess* process = g_subprocess_newv(
        argv.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE), &e);
    if (!process) {
        error = e ? e->message : "cannot start quelmor";
        if (e) g_error_free(e);
        return false;
    }
    run_ = new Run;
    run_->owner = this;
    // The Run takes over the reference that creating the process gave, and its destructor drops
    // it.
    run_->process = process;
    run_->cancellable = g_cancellable_new();
    run_->out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process));
    run_->err = g_data_input_stream_new(g_subprocess_get_stderr_pipe(process));
    onLine_ = std::move(onLine);
    onError_ = std::move(onError);
    onDone_ = std::move(onDone);
    // The state of the last run is cleared before the first read is queued, because finishIfDone
    // relies on these three flags alone.
    outEnded_ = errEnded_ = exited_ = false;
    status_ = 0;
    errors_.clear();
    readNext();
    readNextError();
    ++run_->pending;
    g_subprocess_wait_async(process, run_->cancellable, onExit, run_);
    return true;
}

void QuelmorProcess::readNext() {
    ++run_->pending;
    g_data_input_stream_read_line_async(run_->out, G_PRIORITY_DEFAULT, run_->cancellable, onStdoutLine, run_);
}

// Stops at a carriage return as well as a newline, so that progress lines which overwrite each
// other on a terminal arrive one by one. The stop character itself is not consumed.
void QuelmorProcess::readNextError() {
    ++run_->pending;
    g_data_input_stream_read_upto_async(run_->err, "\r\n", 2, G_PRIORITY_DEFAULT, run_->cancellable, onStderrLine,
                                        run_);
}

// One pending call has come back: the owner, or null when the run was let go (then the last
// call frees it).
QuelmorProcess* QuelmorProcess::settle(Run* run) {
    // Each callback comes through here once, after fetching its result and before it touches the
    // owner. `run` may be gone on return, so callers use only the owner they get back.
    --run->pending;
    QuelmorProcess* owner = run->owner;
    if (!owner && run->pending == 0) delete run;
    return owner;
}

void QuelmorProcess::onStdoutLine(GObject* source, GAsyncResult* result, gpointer data) {
    gsize length = 0;
    gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
    QuelmorProcess* self = settle(static_cast<Run*>(data));
    if (!self) {
        g_free(line);
        return;
    }
    // Null stands for the end of the stream and for a failed read alike; either way no more lines
    // will come.
    if (!line) {
        self->outEnded_ = true;
        self->finishIfDone();
        return;
    }
    std::string text(line, length);
    g_free(line);
    // Queued before the handler is called, so nothing after the handler relies on run_, which the
    // handler might have let go.
    self->readNext();
    if (self->onLine_) self->onLine_(text);
}

void QuelmorProcess::onStderrLine(GObject* source, GAsyncResult* result, gpointer data) {
    gsize length = 0;
    GDataInputStream* in = G_DATA_INPUT_STREAM(source);
    gchar* piece = g_data_input_stream_read_upto_finish(in, result, &length, nullptr);
    QuelmorProcess* self = settle(static_cast<Run*>(data));
    if (!self) {
        g_free(piece);
        return;
    }
    // The stop character is still in the buffer: take it (this never waits).
    const bool more = piece && g_buffered_input_stream_get_available(G_BUFFERED_INPUT_STREAM(in)) > 0;
    // Left in place, the stop character would end the next read at once with an empty piece, over
    // and over.
    if (more) g_data_input_stream_read_byte(in, nullptr, nullptr);
    if (!piece) {
        self->errEnded_ = true;
        self->finishIfDone();
        return;
    }
    std::string text(piece, length);
    g_free(piece);
    // An empty piece with a stop character behind it is just a blank line; without one it is the
    // end of the stream.
    if (!more && length == 0) {
        self->errEnded_ = true;
        self->finishIfDone();
        return;
    }
    self->readNextError();
    const bool progress = self->onError_ && self->onError_(text);
    // The size is checked before adding, so the kept text can pass 16384 by one piece. This bounds
    // the memory a very talkative run can take.
    if (!progress && !text.empty() && text.find_first_not_of(' ') != std::string::npos && self->errors_.size() < 16384)
        self->errors_.append(text).push_back('\n');
}

void QuelmorProcess::onExit(GObject* source, GAsyncResult* result, gpointer data) {
    const bool ended = g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
    QuelmorProcess* self = settle(static_cast<Run*>(data));
    // The wait also comes back when it was cancelled; then there is no exit status to read.
    if (!self || !ended) return;
    GSubprocess* p = G_SUBPROCESS(source);
    // A run ended by SIGTERM, signal 15, reports 143.
    self->status_ =
        g_subprocess_get_if_exited(p) ? g_subprocess_get_exit_status(p) : 128 + g_subprocess_get_term_sig(p);
    self->exited_ = true;
    self->finishIfDone();
}

void QuelmorProcess::finishIfDone() {
    // The two streams and the process can end in any order. Waiting for all three means that no
    // line is lost when the process exits before its output has been read.
    if (!(outEnded_ && errEnded_ && exited_)) return;
    // Handler and results are moved out before release(), which clears the handler. With run_
    // already null, the handler can start the next run from inside this call.
    DoneHandler done = std::move(onDone_);
    const int status = status_;
    const std::string errors = std::move(errors_);
    release();
    if (done) done(status, errors);
}

// Cancelled calls still come back through the main loop, find no owner and count down; the last
// one frees the Run. With none pending nobody else would, so it is freed here.
void QuelmorProcess::release() {
    if (!run_) return;
    Run* run = run_;
    run_ = nullptr;
    run->owner = nullptr;
    g_cancellable_cancel(run->cancellable);
    if (run->pending == 0) delete run;
    onLine_ = nullptr;
    onDone_ = nullptr;
}

void QuelmorProcess::cancel() {
    // Does nothing without a run or once the process has exited. The Run stays, so the remaining
    // output is still delivered.
    if (run_ && !exited_) g_subprocess_send_signal(run_->process, SIGTERM);
}

void QuelmorProcess::stopAndWait() {
    if (!run_) return;
    // release() clears run_, so the pointer is kept for the loop and the delete below.
    Run* run = run_;
    cancel();
    g_subprocess_wait(run->process, nullptr, nullptr);
    ++run->pending;  // held here, so that the run outlives the calls cancelled below
    release();
    while (run->pending > 1) g_main_context_iteration(nullptr, TRUE);
    // The count held above kept settle() from freeing the Run, so that falls to this function.
    delete run;
}

}  // namespace vantrel
