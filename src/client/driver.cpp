#include "client/driver.h"

#include "core/clock.h"
#include "core/exception.h"
#include "core/heartbeat.h"
#include "core/log.h"
#include "core/router.h"
#include "core/signals.h"
#include "core/status_file.h"
#include "deployment/apps.h"
#include "deployment/own_update.h"
#include "desired_state/profile.h"
#include "messaging/messages.h"
#include "session/commands.h"

namespace velmo {
namespace {

// The agent's own entry of the profile: the update at exit installs the file
// that its download wrote.
DesiredApp own_package(const ConfigProfile& profile) {
    for (auto& app : get_desired_apps(profile))
        if (app.name == "velmo_client") return app;
    return {"velmo_client", "", ""};
}

// Installs the downloaded package of the agent, once: the try is recorded
// first, so the next start answers an update that did not take rather than
// fetch the package again. A failure here is logged; the agent is started
// again in any case, from its new files or from the old ones.
void update_self(const ConfigProfile& profile) {
    vlog(LOG_INFO, "Updating client...");
    try {
        const DesiredApp own = own_package(profile);
        record_own_update(own.version, own.url);
        install_downloaded_app(own.name, false, own.url);
    } catch (const std::exception& e) {
        vlog(LOG_ERR, "state_exit: '%s'", e.what());
    }
}

// The state as the status file names it.
const char* status_state(AgentState state) {
    switch (state) {
        case AgentState::INITIAL:
            return "starting";
        case AgentState::BOOTSTRAP:
            return "bootstrapping";
        case AgentState::CONNECT_TO_MS:
            return "connecting";
        case AgentState::EXIT:
            return "stopped";
        default:
            return "connected";
    }
}

}  // namespace

void state_exit(std::unique_ptr<MqttClientVelmo>& client, AgentContext& context, const ExitRequest& exit_request,
                const std::vector<PersistedMember>& persisted) {
    // A record that cannot be written (a full disk) keeps its previous file and
    // stops neither the other records nor what the exit was requested for.
    for (const auto& member : persisted) {
        try {
            if (member.save) member.save(context);
        } catch (const std::exception& e) {
            vlog(LOG_ERR, "state_exit: '%s'", e.what());
        }
    }
    try {
        if (client) client->publish(make_online_message(false), false);
        if (exit_request.reboot) {
            vlog(LOG_INFO, "Rebooting...");
            pause_seconds(1);  // SIGTERM may be why we are here: the pause still runs in full
            reboot_router();
        }
        // SIGTERM (the router shutting down, the init script stopping the
        // agent) ends the agent and nothing more: a requested update or
        // restart stays pending with the sync request, for the next start.
        if (SIGTERM_ARRIVED) {
            if (exit_request.update_client || exit_request.restart_client)
                vlog(LOG_INFO, "Stopping: the update or restart of the client is left for the next start.");
            return;
        }
        if (exit_request.update_client) update_self(context.config_profile);
        // One restart, also when an update and a restart were both requested.
        if (exit_request.update_client || exit_request.restart_client) {
            vlog(LOG_INFO, "Restarting client...");
            restart_service("velmo_client");
        }
    } catch (const std::exception& e) {
        vlog(LOG_ERR, "state_exit: '%s'", e.what());
    }
}

void run_state_machine(AgentSettings& settings, const StateMachine& machine) {
    AgentRuntime rt(settings);
    rt.schedule = make_schedule(settings.monitoring_interval);
    // Errors while loading reach main: each loader handles its own unreadable file.
    for (const auto& member : machine.persisted)
        if (member.load) member.load(rt.context);

    AgentState state = AgentState::INITIAL;
    status_load();
    for (;;) {
        try {
            vlog(LOG_DEBUG, "State: '%s'", state_to_string(state));
            if (SIGTERM_ARRIVED) state = AgentState::EXIT;
            status_set(StatusField::State, status_state(state));
            if (std::string(status_state(state)) == "connected") status_set(StatusField::ConnectError, "");
            status_flush();
            if (state == AgentState::EXIT) {
                state_exit(rt.client, rt.context, rt.exit_request, machine.persisted);
                break;
            }
            auto handler = machine.handlers.find(state);
            if (handler == machine.handlers.end() || !handler->second)
                throw VelmoException("Unsupported state: %d", static_cast<int>(state));
            AgentState previous = state;
            state = handler->second(rt);
            if (previous == AgentState::BOOTSTRAP) rt.greeted = false;
            if (previous == AgentState::GREET_SERVER) rt.greeted = true;
            heartbeat();
        } catch (const std::exception& e) {
            vlog(LOG_ERR, "Critical error: '%s'", e.what());
            vlog(LOG_INFO, "Operations will resume in %d seconds.", static_cast<int>(kRecoveryPauseSeconds));
            sleep_seconds(kRecoveryPauseSeconds);
            state = AgentState::INITIAL;
        }
    }
    rt.client.reset();
}

}  // namespace velmo
