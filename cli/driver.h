// The whole run of the quelmor program.
#pragma once

// Parses the command line, works on the files named and returns the exit status.
int quelmorMain(int argc, char** argv);
