// Running programs from tests: arguments, standard input, captured output.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    int status = -1;  // exit status; 128 + signal number when killed by a signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `program` (a path, or a name looked up on PATH) with `args`, feeding
// `input` on standard input (empty: standard input is at end of file at once),
// in `workdir` when given.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = {}, const std::string& workdir = {});

// The built quelmor program.
std::string quelmorPath();
RunResult runQuelmor(const std::vector<std::string>& args, const std::string& input = {},
                     const std::string& workdir = {});

// A developer tool built beside quelmor (build/tools/NAME).
std::string buildToolPath(const std::string& name);
