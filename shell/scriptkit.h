// The application's scripting runtime: a table of commands that short scripts are run against.
#pragma once

#include <map>
#include <string>
#include <vector>

// What a script acts on; the application framework supplies it.
class ScriptHost {
public:
    virtual ~ScriptHost() = default;
    virtual std::vector<std::string> windowTitles() = 0;  // titles of the shown top-level windows
    virtual void closeMainWindow() = 0;                     // as the window's close button would
    virtual void quit(int status) = 0;                      // end the main loop with this status
    virtual void print(const std::string& line) = 0;        // one line of script output
    virtual std::string message() { return ""; }            // the main window's message bar, if shown
};

using ScriptCommand = bool (*)(ScriptHost& host, const std::vector<std::string>& args, std::string& error);

struct ScriptRuntime {
    bool initialized = false;
    std::map<std::string, ScriptCommand> commands;
};

// The process-wide runtime; ASKInitialize fills it, resetScriptRuntime empties it again.
ScriptRuntime& scriptRuntime();
void resetScriptRuntime();

// Initialises the scripting runtime (registers the built-in commands). Calling it again is harmless.
void ASKInitialize();

// Runs the statements of `script` (separated by ';' or newlines) in order. Stops at the first
// failing statement or once a statement has asked the application to quit. Returns false with
// `error` set when a statement failed or the runtime is not initialised.
bool runScript(ScriptHost& host, const std::string& script, std::string& error);
