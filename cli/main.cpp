#include "cli/runtime/settings.h"

int main(int, char**) { return runSettings.gSuccess ? 0 : 1; }
