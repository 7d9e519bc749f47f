/*
 * Hands the command line to quelmorMain and returns its exit status.
 */
#include "cli/driver.h"

int main(int argc, char** argv) { return quelmorMain(argc, argv); }
