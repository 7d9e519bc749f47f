// Vantrel's entry point: the scripting runtime first, then the application's main loop.
#include "shell/appkit.h"
#include "shell/scriptkit.h"

int main(int argc, const char* argv[])
{
    ASKInitialize();
    return NSApplicationMain(argc, argv);
}
