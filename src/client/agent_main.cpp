#include "client/agent_main.h"

#include <syslog.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "client/config_check.h"
#include "core/agent_process.h"
#include "core/command_line.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/router.h"
#include "core/scratch_dir.h"
#include "core/settings.h"
#include "core/signals.h"
#include "core/utils.h"
#include "desired_state/change_detection.h"

namespace velmo {

int agent_main(int argc, char** argv, const StateMachine& machine) {
    const CommandLine line = parse_command_line(argc, argv, true);
    const int answered = answer_command_line(line, true);
    if (answered >= 0) return answered;
    if (line.action == CommandLine::Action::Check) return run_config_check();

    AgentSettings settings;
    read_agent_settings(settings);
    const std::vector<std::string> problems = agent_settings_problems();

    int level;
    try {
        level = string_to_syslogLevel(settings.log_level);
    } catch (const std::exception& e) {
        // The log is not open yet: say why on standard error.
        for (const auto& problem : problems) fprintf(stderr, "velmo_client: %s\n", problem.c_str());
        fprintf(stderr, "velmo_client: %s (settings file '%s')\n", e.what(), settings_file_path().c_str());
        return 1;
    }
    openlog("velmo_client", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    setlogmask(LOG_UPTO(level));
    for (const auto& problem : problems) vlog(LOG_WARNING, "Settings: %s.", problem.c_str());

    try {
        vlog(LOG_INFO, "Starting velmo_client version '%s'.", get_client_version().c_str());
        install_signal_handlers();
        scratch_dir_remove(module_tmp_dir());
        // Whole-file writes that a crash cut short left temporary files beside
        // the state files, the hash files and the account files.
        for (const std::string& dir : {data_path(""), hashes_dir(), system_path("/etc/")})
            remove_stale_temp_files(dir);
        // The watchdog and the init script know the agent by this file.
        try {
            agent_pid_file_write();
        } catch (const std::exception& e) {
            vlog(LOG_WARNING, "%s", e.what());
        }
        run_state_machine(settings, machine);
    } catch (const std::exception& e) {
        vlog(LOG_ERR, "%s", e.what());
        vlog(LOG_INFO, "Exiting...");
        agent_pid_file_remove();
        closelog();
        return 1;
    }
    agent_pid_file_remove();
    closelog();
    return 0;
}

}  // namespace velmo
