#pragma once
// The system commands of the device-controller set-up (module loading and building, the
// controller's overlay), run to their end while the set-up waits.

#include <string>
#include <vector>

struct SetupCommandResult {
    // The exit code; -1 when the program could not be started or was ended by a signal
    // (where spawning is emulated by fork, a failed start shows as 127 instead).
    int exitCode = -1;
    // Its standard output, one entry per line, without the line ends.
    std::vector<std::string> output;
};

// Runs `arguments` (the program's name first, no shell involved) with default signal
// handling and no blocked signals, in `workingDirectory` when one is given, and waits for
// it. A name without a "/" is looked up in the system's program directories only, so the
// caller's PATH cannot swap the program.
SetupCommandResult runSetupCommand(const std::vector<std::string>& arguments, const std::string& workingDirectory = {});
