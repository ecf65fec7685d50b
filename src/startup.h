#pragma once
// The program's entry: flags, the start-up sequence and its error reporting.

namespace vel {

// Runs the program and returns the process exit status.
int runMain(int argc, char** argv);

}  // namespace vel
