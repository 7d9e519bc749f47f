// Vantrel's application framework on GTK 3: one window, a main loop, start-up scripts.
#include "shell/appkit.h"

#include "shell/scriptkit.h"
#include "shell/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Shared by the GTK callbacks, the script host and NSApplicationMain. mainWindow is null before
// the window is created and again once it is destroyed, so users of it test it first.
struct ApplicationState {
    GtkWidget* mainWindow = nullptr;
    bool quitting = false;
    int exitStatus = 0;
    std::string startupScript;
    bool scriptStarted = false;
    std::vector<std::string> paths;  // files and folders to open with
};

ApplicationState gApp;

void quitMainLoop(int status)
{
    // The first caller decides the exit status: when a script quits with 3 and the window is
    // destroyed afterwards, the 0 from onDestroy is ignored.
    if (gApp.quitting)
        return;
    gApp.quitting = true;
    gApp.exitStatus = status;
    gtk_main_quit();
}

class WindowHost : public ScriptHost {
public:
    std::vector<std::string> windowTitles() override
    {
        std::vector<std::string> titles;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            GtkWindow* window = GTK_WINDOW(w->data);
            // Leaves out popups such as menus, and windows that are not on screen.
            if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL ||
                !gtk_widget_get_mapped(GTK_WIDGET(window)))
                continue;
            const char* title = gtk_window_get_title(window);
            titles.emplace_back(title ? title : "");
        }
        // Frees only the list cells; the windows belong to GTK.
        g_list_free(windows);
        // Sorted so that a script's output does not depend on the order in which GTK lists its
        // windows.
        std::sort(titles.begin(), titles.end());
        return titles;
    }
    void closeMainWindow() override
    {
        // Asks for a close as the window's close button does. The window goes later, from the main
        // loop, and onDestroy then ends the run.
        if (gApp.mainWindow)
            gtk_window_close(GTK_WINDOW(gApp.mainWindow));
    }
    void quit(int status) override { quitMainLoop(status); }
    std::string message() override { return gApp.mainWindow ? libraryWindowMessage(gApp.mainWindow) : ""; }
    void print(const std::string& line) override
    {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);  // readers watch the output while the application keeps running
    }
};

// Runs once from the main loop. A failing script ends the application with status 2; one that
// succeeds without quitting leaves it running.
gboolean runStartupScript(gpointer)
{
    WindowHost host;
    std::string error;
    if (!runScript(host, gApp.startupScript, error)) {
        std::fprintf(stderr, "vantrel: script: %s\n", error.c_str());
        quitMainLoop(2);
    }
    return G_SOURCE_REMOVE;
}

gboolean onMapEvent(GtkWidget*, GdkEvent*, gpointer)
{
    // The script runs once the window is really on screen, so that it sees what a user sees.
    if (!gApp.scriptStarted && !gApp.startupScript.empty()) {
        // The window can be mapped more than once, for instance when it is hidden and shown again,
        // so the flag keeps the script to a single run.
        gApp.scriptStarted = true;
        g_idle_add(runStartupScript, nullptr);
    }
    return FALSE;
}

void onDestroy(GtkWidget*, gpointer)
{
    gApp.mainWindow = nullptr;
    quitMainLoop(0);
}

gboolean onQuitSignal(gpointer)
{
    quitMainLoop(0);
    // Keeps the source installed, so its id is still valid when NSApplicationMain removes it after
    // the loop. GLib calls this handler from the main loop and not in signal context, which is why
    // it may call GTK.
    return G_SOURCE_CONTINUE;
}

// Reads Vantrel's own arguments (the toolkit has removed its own): options, then the files
// and folders to open with ("--" ends the options). False on a bad argument.
bool readArguments(int argc, char** argv)
{
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A lone "-" and an empty argument count as paths, as does everything after "--".
        if (!options || arg[0] != '-' || std::strcmp(arg, "-") == 0) {
            gApp.paths.emplace_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            options = false;
        } else if (std::strcmp(arg, "--script") == 0 && i + 1 < argc) {
            // Takes the next argument whatever it looks like. A "--script" in last place has none
            // and ends up as an unknown argument.
            gApp.startupScript = argv[++i];
        } else if (std::strncmp(arg, "--script=", 9) == 0) {
            gApp.startupScript = arg + 9;
        } else {
            std::fprintf(stderr, "vantrel: unknown argument \"%s\"\n", arg);
            return false;
        }
    }
    return true;
}

}  // namespace

int NSApplicationMain(int argc, const char* argv[])
{
    // Starts from a fresh state: a `quitting` left over from an earlier call would make
    // quitMainLoop return at once, and the loop would never end.
    gApp = ApplicationState{};
    if (!scriptRuntime().initialized) {
        std::fprintf(stderr, "vantrel: the scripting runtime was not initialised\n");
        return 1;
    }

    // The toolkit edits the argument vector, so it gets a copy of its own.
    std::vector<std::string> copies(argv, argv + std::max(argc, 0));
    // These pointers refer to the strings in `copies`, which must stay alive and unchanged in
    // number while the arguments are read.
    std::vector<char*> args;
    for (std::string& s : copies)
        args.push_back(s.data());
    // An argument vector ends in a null pointer, which `count` leaves out.
    args.push_back(nullptr);
    int count = static_cast<int>(copies.size());
    char** vector = args.data();
    if (!gtk_init_check(&count, &vector)) {
        std::fprintf(stderr, "vantrel: cannot open display\n");
        return 1;
    }
    if (!readArguments(count, vector))
        return 2;

    GtkWidget* window = createLibraryWindow(gApp.paths);
    gApp.mainWindow = window;
    // The id is kept for the teardown below. The handlers are connected before the window is
    // shown, so the first map event already reaches onMapEvent.
    gulong destroyHandler = g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(onMapEvent), nullptr);

    guint signalSources[] = {
        g_unix_signal_add(SIGTERM, onQuitSignal, nullptr),
        g_unix_signal_add(SIGINT, onQuitSignal, nullptr),
        g_unix_signal_add(SIGHUP, onQuitSignal, nullptr),
    };

    gtk_widget_show_all(window);
    gtk_main();

    for (guint source : signalSources)
        g_source_remove(source);
    // The window is still there when a signal or a script ended the loop; when it was closed,
    // onDestroy has already cleared the pointer. Disconnecting first keeps onDestroy from running
    // for this destroy, when there is no loop left to quit.
    if (gApp.mainWindow) {
        g_signal_handler_disconnect(gApp.mainWindow, destroyHandler);
        gtk_widget_destroy(gApp.mainWindow);
        gApp.mainWindow = nullptr;
    }
    return gApp.exitStatus;
}
