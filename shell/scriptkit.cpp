// The scripting runtime of Vantrel and its built-in commands.
#include "shell/scriptkit.h"

#include <charconv>
#include <sstream>

namespace {

// Like every command here, checks its arguments before acting, and returns false only with `error`
// set, since runScript hands that text on unchanged.
bool cmdWindows(ScriptHost& host, const std::vector<std::string>& args, std::string& error)
{
    if (!args.empty()) {
        error = "windows takes no arguments";
        return false;
    }
    for (const std::string& title : host.windowTitles())
        host.print("window: " + title);
    return true;
}

bool cmdClose(ScriptHost& host, const std::vector<std::string>& args, std::string& error)
{
    if (!args.empty()) {
        error = "close takes no arguments";
        return false;
    }
    // Closing does not count as quitting for runScript, so statements after "close" still run.
    host.closeMainWindow();
    return true;
}

bool cmdMessage(ScriptHost& host, const std::vector<std::string>& args, std::string& error) {
    if (!args.empty()) {
        error = "message takes no arguments";
        return false;
    }
    const std::string text = host.message();
    // Without a message nothing is printed, not even an empty "message:" line.
    if (!text.empty()) host.print("message: " + text);
    return true;
}

bool cmdQuit(ScriptHost& host, const std::vector<std::string>& args, std::string& error)
{
    int status = 0;
    if (args.size() > 1) {
        error = "quit takes at most one argument";
        return false;
    }
    if (args.size() == 1) {
        const std::string& text = args[0];
        // The number must fill the whole word: "3" is taken, while "3x", "+3" and "256" are
        // refused. Without an argument the status stays 0.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
        // An exit status is one byte; anything else would be silently truncated by the system.
        if (ec != std::errc() || end != text.data() + text.size() || status < 0 || status > 255) {
            error = "quit: \"" + text + "\" is not an exit status (0 to 255)";
            return false;
        }
    }
    host.quit(status);
    return true;
}

// Tracks whether a statement asked to quit, so that later statements are not run.
class QuitWatch : public ScriptHost {
public:
    explicit QuitWatch(ScriptHost& inner) : inner_(inner) {}
    std::vector<std::string> windowTitles() override { return inner_.windowTitles(); }
    void closeMainWindow() override { inner_.closeMainWindow(); }
    // Notes the request and still passes it on; runScript reads the flag before each further
    // statement.
    void quit(int status) override { quitting = true; inner_.quit(status); }
    void print(const std::string& line) override { inner_.print(line); }
    std::string message() override { return inner_.message(); }
    bool quitting = false;

private:
    ScriptHost& inner_;
};

ScriptRuntime gRuntime;

}  // namespace

ScriptRuntime& scriptRuntime() { return gRuntime; }

// Also clears `initialized`, so runScript refuses to work until ASKInitialize is called again.
void resetScriptRuntime() { gRuntime = ScriptRuntime{}; }

void ASKInitialize()
{
    // Returning early keeps commands that were added to the table after the first call.
    if (gRuntime.initialized)
        return;
    gRuntime.commands = {{"windows", cmdWindows}, {"close", cmdClose}, {"message", cmdMessage}, {"quit", cmdQuit}};
    gRuntime.initialized = true;
}

bool runScript(ScriptHost& host, const std::string& script, std::string& error)
{
    if (!gRuntime.initialized) {
        error = "the scripting runtime is not initialised";
        return false;
    }
    QuitWatch watch(host);
    std::string statement;
    std::istringstream statements(script);
    // Splits at ';' first, then at line ends. "windows; quit 3\nclose" lists the windows, asks to
    // quit with status 3 and never reaches "close".
    while (!watch.quitting && std::getline(statements, statement, ';')) {
        std::istringstream lines(statement);
        std::string line;
        while (!watch.quitting && std::getline(lines, line)) {
            // Words are split at white space with no quoting, so an argument cannot hold a space,
            // a newline or a ';'.
            std::istringstream words(line);
            std::string name;
            if (!(words >> name))
                continue;  // empty statement
            std::vector<std::string> args;
            for (std::string word; words >> word;)
                args.push_back(word);
            auto found = gRuntime.commands.find(name);
            if (found == gRuntime.commands.end()) {
                error = "unknown command \"" + name + "\"";
                return false;
            }
            // Commands get the wrapper rather than the host itself; otherwise a "quit" would go
            // unnoticed and the loops would carry on.
            if (!found->second(watch, args, error))
                return false;
        }
    }
    return true;
}
