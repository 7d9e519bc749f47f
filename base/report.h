// How the library layers hand what the user must be told to the program,
// which alone prints it. A layer that works on a file is given a Report and
// tells it; the program chooses the stream, honours the quiet mode and
// decides whether the run goes on. Errors that end the work on a file for
// good are thrown as QuelmorError.
#pragma once

#include <stdexcept>
#include <string>

class Report {
public:
    virtual ~Report() = default;
    // An error of the file at hand, text verbatim: the run's result becomes a failure.
    virtual void error(const std::string& text) = 0;
    // A message for the standard error stream, whatever the quiet mode.
    virtual void diagnostic(const std::string& text) = 0;
    // The run's result becomes a failure; the message, if any, was given already.
    virtual void failed() = 0;
    // Whatever was told so far reaches the user now (before a long step, or
    // one that may stop the process).
    virtual void flush() {}
};

// A Report that keeps what it was told, for callers that want the texts
// afterwards (and for tests).
class CollectingReport : public Report {
public:
    void error(const std::string& text) override {
        errors += text;
        failure = true;
    }
    void diagnostic(const std::string& text) override { diagnostics += text; }
    void failed() override { failure = true; }

    std::string errors;
    std::string diagnostics;
    bool failure = false;
};

// An error that stops the work at hand; what() is the text for the user.
class QuelmorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
