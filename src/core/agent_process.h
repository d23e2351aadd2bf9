#pragma once
// The agent's process is recognised by its pid file in the private data
// directory and by what that process runs: the installed agent program, as
// root. Anyone may start a process that bears the agent's name, and a pid
// file left by a crash may name a process id that another program has now.
#include <string>

namespace velmo {

std::string agent_pid_file_path();  // _top + _data + "velmo_client.pid"
std::string agent_program_path();   // _top + _client + "bin/velmo_client"

// Writes this process's id into the pid file (a whole-file write, so a reader
// never sees half of it). Raises VelmoException when it cannot be written.
void agent_pid_file_write();
// Removes the pid file when it names this process: the file of an agent
// started since then stays.
void agent_pid_file_remove();
// True when the pid file names a live process of this process's user that
// runs the installed agent program, or ran it before an update replaced it.
// Without a pid file (an agent cannot write it on a full data partition),
// any such process is the agent; a pid file that names no such process means
// that the agent does not run.
bool agent_is_running();

}  // namespace velmo
