#include "client/agent_main.h"

#include <getopt.h>
#include <syslog.h>

#include <cstdio>
#include <exception>

#include "core/agent_process.h"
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
    // Only the first option is examined.
    if (getopt(argc, argv, "d:") == 'd') FilesystemPaths::_top = optarg;

    AgentSettings settings;
    read_agent_settings(settings);

    int level;
    try {
        level = string_to_syslogLevel(settings.log_level);
    } catch (const std::exception& e) {
        // The log is not open yet: say why on standard error.
        fprintf(stderr, "velmo_client: %s (settings file '%s')\n", e.what(), settings_file_path().c_str());
        return 1;
    }
    openlog("velmo_client", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    setlogmask(LOG_UPTO(level));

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
