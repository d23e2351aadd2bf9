#include "core/agent_process.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include "core/paths.h"
#include "core/utils.h"

namespace velmo {
namespace {

// The process id that the pid file holds; 0 when it holds none.
pid_t read_pid_file() {
    int fd = open_regular_file(agent_pid_file_path());
    if (fd < 0) return 0;
    char buffer[32];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n <= 0) return 0;
    std::string text(buffer, static_cast<size_t>(n));
    if (text.back() == '\n') text.pop_back();
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(text));
}

// Real and effective user of the process are this process's effective user.
// The owner of /proc/PID would not do: a process that made itself not
// dumpable shows as root's there.
bool runs_as_us(const std::string& proc) {
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        long real = -1, effective = -1;
        fields >> real >> effective;
        return real == static_cast<long>(geteuid()) && effective == static_cast<long>(geteuid());
    }
    return false;
}

// The process runs the program file, or ran it before the file was replaced
// (the kernel then names the old file "PATH (deleted)").
bool runs_program(const std::string& proc, const std::string& program) {
    const std::string exe = proc + "/exe";
    struct stat running {}, installed {};
    if (stat(exe.c_str(), &running) == 0 && stat(program.c_str(), &installed) == 0 &&
        running.st_dev == installed.st_dev && running.st_ino == installed.st_ino)
        return true;
    char target[PATH_MAX];
    ssize_t n = readlink(exe.c_str(), target, sizeof target);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == program + " (deleted)";
}

bool is_agent_process(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return runs_program(proc, agent_program_path()) && runs_as_us(proc);
}

// An agent that could not write its pid file (a full data partition): a
// process of ours that runs the installed program.
bool any_agent_process() {
    DIR* dir = opendir("/proc");
    if (!dir) return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            (found = is_agent_process(static_cast<pid_t>(std::stol(name)))))
            break;
    }
    closedir(dir);
    return found;
}

}  // namespace

std::string agent_pid_file_path() { return data_path("velmo_client.pid"); }
std::string agent_program_path() { return client_path("bin/velmo_client"); }

void agent_pid_file_write() { file_write(std::to_string(getpid()) + "\n", agent_pid_file_path(), "w"); }

void agent_pid_file_remove() {
    if (read_pid_file() == getpid()) unlink(agent_pid_file_path().c_str());
}

bool agent_is_running() {
    struct stat st {};
    if (lstat(agent_pid_file_path().c_str(), &st) != 0 && errno == ENOENT) return any_agent_process();
    const pid_t pid = read_pid_file();
    return pid > 0 && is_agent_process(pid);
}

}  // namespace velmo
