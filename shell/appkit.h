// The application framework's entry call: runs Vantrel's desktop main loop.
#pragma once

// Shows the application window and runs the main loop until the window is closed, a script
// quits, or the process is asked to end (SIGTERM, SIGINT, SIGHUP). Returns the exit status:
// the status the main loop ended with, 1 when the main loop cannot start (scripting runtime
// not initialised, no display), 2 for a bad argument or a failing start-up script.
// Arguments: the toolkit's own options, and "--script TEXT" to run TEXT once the window shows.
int NSApplicationMain(int argc, const char* argv[]);
