/*
 * Names the agent states and builds the first report schedule from the monitoring interval.
 */
#include "core/state.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/clock.h"

namespace velmo {

const char* state_to_string(AgentState state) {
    switch (state) {
        case AgentState::INITIAL: return "INITIAL";
        case AgentState::BOOTSTRAP: return "BOOTSTRAP";
        case AgentState::CONNECT_TO_MS: return "CONNECT_TO_MS";
        case AgentState::HANDLE_MANAGEMENT_COMMANDS: return "HANDLE_MANAGEMENT_COMMANDS";
        case AgentState::GREET_SERVER: return "GREET_SERVER";
        case AgentState::REPORT_METRICS: return "REPORT_METRICS";
        case AgentState::SYNC_CONFIG_PROFILE: return "SYNC_CONFIG_PROFILE";
        case AgentState::EXIT: return "EXIT";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an int.
    return "UNKNOWN";
}

Schedule make_schedule(uint32_t monitoring_interval_minutes) {
    Schedule s;
    // In 64 bits and capped: a huge interval must not wrap into a short or negative period.
    s.report_period = static_cast<int32_t>(std::min<int64_t>(monitoring_interval_minutes * int64_t{60}, INT32_MAX));
    srand(static_cast<unsigned>(now()));
    // The first report falls 0 to 29 seconds from now, which spreads out agents started together.
    // The full report and the local check are due at once, and each call seeds rand again.
    s.next_report_time = static_cast<int32_t>(now()) + rand() % 30;
    s.next_full_report_time = static_cast<int32_t>(now());
    s.next_local_check_time = static_cast<int32_t>(now());
    return s;
}

}  // namespace velmo
