#pragma once
// The command line of both programs: help, version and usage errors are
// answered before any file is read.
#include <string>

namespace velmo {

struct CommandLine {
    enum class Action { Run, Help, Version, Check, Usage };
    Action action = Action::Run;
    std::string error;  // why the line was refused (Usage)
};

// The agent takes -d DIR (the top prefix, set here) and --check; the watchdog
// takes neither. Both take -h/--help and -V/--version.
CommandLine parse_command_line(int argc, char** argv, bool agent);

// Prints the help, the version or the refusal with the usage text and returns
// the exit status (0, 0, 2); -1 for Run and Check, which the program goes on with.
int answer_command_line(const CommandLine& line, bool agent);

// The version of this build (the project's version).
const char* build_version();

}  // namespace velmo
