/*
 * Runs the watchdog loop. watchdog_main handles the command line, reads the agent settings and
 * returns quietly when the agent is disabled and the settings raised no problems. Otherwise it
 * opens syslog, logs each settings problem, and calls watchdog_pass every kWatchdogPeriodSeconds.
 */
#include "watchdog/watchdog.h"

#include <sys/stat.h>
#include <syslog.h>

#include <exception>
#include <vector>

#include "core/agent_process.h"
#include "core/clock.h"
#include "core/command_line.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/router.h"
#include "core/settings.h"

namespace velmo {

// Any exception, including a heartbeat file that cannot be stat'ed, ends in a restart. So one pass
// can call restart_service twice: once to start the agent, once more from the catch.
void watchdog_pass(const std::string& heartbeat_file) {
    try {
        if (!agent_is_running()) {
            vlog(LOG_INFO, "velmo_client not running.");
            vlog(LOG_INFO, "Starting client...");
            restart_service("velmo_client");
        }
        time_t current = now();
        struct stat st {};
        if (stat(heartbeat_file.c_str(), &st) != 0) throw VelmoException("Cannot obtain heartbeat.");
        // With the 86400 s limit, a heartbeat modified 86400 s ago triggers a restart; one
        // modified 86399 s ago does not.
        if (current - st.st_mtime >= kHeartbeatAgeLimitSeconds) {
            vlog(LOG_INFO, "velmo_client not responding.");
            vlog(LOG_INFO, "Restarting client...");
            restart_service("velmo_client");
        }
    } catch (const std::exception& e) {
        vlog(LOG_ERR, "%s", e.what());
        vlog(LOG_INFO, "Restarting client...");
        restart_service("velmo_client");
    }
}

int watchdog_main(int argc, char** argv) {
    const int answered = answer_command_line(parse_command_line(argc, argv, false), false);
    // A non-negative value means the command line was fully answered, and it becomes the exit
    // code.
    if (answered >= 0) return answered;
    const std::string heartbeat_file = heartbeat_path();
    AgentSettings settings;
    read_agent_settings(settings);
    // A disabled agent is left alone without a word, unless the settings were
    // not what they meant to say (ENABLED=yes reads as 0, a missing file too).
    const std::vector<std::string> problems = agent_settings_problems("MOD_VELMO_CLIENT_ENABLED");
    if (settings.enabled == 0 && problems.empty()) return 0;
    openlog("velmo_watchdog", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    // Mask 0xff lets every priority from LOG_EMERG to LOG_DEBUG through.
    setlogmask(0xff);
    for (const auto& problem : problems) vlog(LOG_WARNING, "Settings: %s.", problem.c_str());
    if (settings.enabled == 0) {
        vlog(LOG_INFO, "The agent is disabled (MOD_VELMO_CLIENT_ENABLED is 0): nothing to watch.");
        closelog();
        return 0;
    }
    for (;;) {
        // Sleeping first puts the first check one full period after start-up.
        sleep_seconds(kWatchdogPeriodSeconds);
        watchdog_pass(heartbeat_file);
    }
}

}  // namespace velmo
