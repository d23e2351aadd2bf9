#include "session/commands.h"

#include <unistd.h>

#include <optional>
#include <set>
#include <stdexcept>

#include "core/clock.h"
#include "core/exception.h"
#include "core/heap.h"
#include "core/json_input.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/signals.h"
#include "core/status_file.h"
#include "core/utils.h"
#include "deployment/own_update.h"
#include "desired_state/change_detection.h"
#include "desired_state/profile.h"
#include "desired_state/snapshot.h"
#include "desired_state/sync.h"
#include "messaging/messages.h"
#include "messaging/received_store.h"
#include "session/bootstrap.h"
#include "session/connection.h"
#include "session/credentials.h"
#include "telemetry/metrics_history.h"
#include "telemetry/reporting.h"

namespace velmo {

using nlohmann::json;

namespace {

// The library would silently truncate a float, wrap a huge number and take a
// boolean for a number; a command id or type must be a whole 32-bit number.
int32_t read_int32(const json& value) {
    json_number(value);
    if (!value.is_number_integer())
        throw json::type_error::create(302, "type must be an integer, but is " + value.dump(), &value);
    const bool in_range = value.is_number_unsigned() ? value.get<uint64_t>() <= INT32_MAX
                                                     : (value.get<int64_t>() >= INT32_MIN &&
                                                        value.get<int64_t>() <= INT32_MAX);
    if (!in_range) throw std::out_of_range("number out of the 32-bit range: " + value.dump());
    return static_cast<int32_t>(value.get<int64_t>());
}

int32_t now32() { return static_cast<int32_t>(now()); }

std::set<std::string> requested_metrics(const ConfigProfile& profile) {
    std::set<std::string> names;
    for (const auto& entry : reported_metrics(profile)) names.insert(entry.first);
    return names;
}

AgentState handle_rebootstrap(const json& message, MqttClientVelmo& client, AgentContext& context) {
    const ManagementCommand command = parse_command(message);
    client.publish(make_rebootstrap_response(command.id), false);
    note_answer(command.type, command.id, "bootstrapping again");
    client.publish(make_online_message(false), false);
    client.disconnect();
    reset_reboot_request(context.reboot_request);
    reset_sync_request(context.sync_request);
    clear_profile(context.config_profile);
    reset_metrics_history(context.metrics_history);
    clear_management_server(context.management_server);
    // The CA file and the last bootstrap address stay; without the CSR the
    // next bootstrap makes a new key.
    for (const std::string& path : {client_cert_path(), client_key_path(), client_csr_path(), tls_session_path()})
        unlink(path.c_str());
    return AgentState::BOOTSTRAP;
}

// The request is stored before the command is released, so that a command whose file a power cut brings back
// is answered once and a Reboot whose answer went out already is not carried out a second time. The record
// cannot tell a reboot from an agent that ended between storing it and rebooting: that run's successor answers
// the command as carried out.
AgentState handle_reboot(const json& message, AgentContext& context, ExitRequest& exit_request) {
    const ManagementCommand command = parse_command(message);
    RebootRequest& reboot = context.reboot_request;
    if (reboot.request_id == command.id && reboot.response_sent) {
        vlog(LOG_WARNING, "Reboot request %d was carried out and answered before: ignored.", command.id);
        return AgentState::HANDLE_MANAGEMENT_COMMANDS;
    }
    reboot.request_id = command.id;
    reboot.response_sent = false;
    try {
        save_reboot_request(reboot);
    } catch (const std::exception& e) {
        vlog(LOG_ERR, "Could not store the reboot request: %s", e.what());
    }
    exit_request.reboot = true;
    return AgentState::EXIT;
}

// Everything that can fail is decided before anything changes: a profile that was never taken must not leave a
// pending request that the next sync would answer as reached, nor be applied without being stored. A command
// that fails is answered as failed (it has no profile, so no hash) and the error goes on to be logged.
AgentState handle_apply_config(const json& message, MqttClientVelmo& client, Schedule& schedule,
                               AgentContext& context) {
    const ManagementCommand command = parse_command(message);
    ConfigProfile profile;
    std::string config_hash;
    std::set<std::string> after;
    try {
        const ApplyConfigPayload payload = parse_apply_config_payload(command.payload);
        replace_profile_from_text(profile, decode_compressed_payload(payload.config));
        after = requested_metrics(profile);
        config_hash = payload.config_hash;
        save_profile(profile);
    } catch (const std::exception& e) {
        if (client.publish(make_apply_config_response(command.id, 1, utf8_valid(e.what()), ""), false).ok())
            note_answer(static_cast<int>(MessageType::ApplyConfig), command.id, "failed");
        throw;
    }
    // The profile in memory may be one whose reporting section cannot be read (stored by an earlier version);
    // it must not refuse every later profile, so it counts as requesting no metrics.
    std::set<std::string> before;
    try {
        before = requested_metrics(context.config_profile);
    } catch (const std::exception&) {
    }

    SyncRequest& sync = context.sync_request;
    sync.status = static_cast<int32_t>(SyncStatus::Pending);
    sync.request_id = command.id;
    sync.response_sent = false;
    sync.config_hash = config_hash;
    schedule.reported_changes.clear();  // a new profile: what differs from it is news
    context.config_profile = std::move(profile);
    checkpoint_sync_request(sync);  // after the profile: a stored pending request always finds its profile
    // A new request may try the agent's own update and the firmware's once more.
    forget_own_update();
    forget_update(firmware_update_path());
    context.full_report_pending = true;

    for (const auto& name : after) {
        if (!before.count(name)) {
            // The new metrics are reported first; the pending sync follows.
            schedule.next_report_time = now32();
            return AgentState::REPORT_METRICS;
        }
    }
    return AgentState::SYNC_CONFIG_PROFILE;
}

AgentState handle_unsupported(const json& message, const MqttMessage& received, MqttClientVelmo& client) {
    vlog(LOG_WARNING, "Warning! An unsupported message arrived to topic '%s'", received.topic.c_str());
    if (message.is_object() && message.contains("id")) {
        client.publish(make_unsupported_message_response(read_int32(message["id"]), received.topic), false);
        note_answer(read_int32(message["t"]), read_int32(message["id"]), "unsupported");
    }
    return AgentState::HANDLE_MANAGEMENT_COMMANDS;
}

AgentState dispatch(const json& message, const MqttMessage& received, MqttClientVelmo& client, Schedule& schedule,
                    AgentContext& context, ExitRequest& exit_request) {
    switch (static_cast<MessageType>(read_int32(message.at("t")))) {
        case MessageType::Rebootstrap:
            return handle_rebootstrap(message, client, context);
        case MessageType::Reboot:
            return handle_reboot(message, context, exit_request);
        case MessageType::Snapshot:
            return handle_snapshot_request(message, client);
        case MessageType::ApplyConfig:
            return handle_apply_config(message, client, schedule, context);
        case MessageType::ClientOverride:
            return handle_client_override(parse_client_override(message), context.config_profile);
        default:
            return handle_unsupported(message, received, client);
    }
}

// An ApplyConfig or a Snapshot is answered as failed, any other command as one the agent cannot take; then the
// refusal is logged like any command that failed.
void refuse(const MqttMessage& received, MqttClientVelmo& client, const VelmoException& refusal) {
    const std::optional<int64_t> id = scan_json_integer_member(received.payload, "id");
    if (id && *id >= INT32_MIN && *id <= INT32_MAX) {
        const int request_id = static_cast<int>(*id);
        const std::optional<int64_t> type = scan_json_integer_member(received.payload, "t");
        if (type == static_cast<int64_t>(MessageType::ApplyConfig))
            client.publish(make_apply_config_response(request_id, 1, refusal.what(), ""), false);
        else if (type == static_cast<int64_t>(MessageType::Snapshot))
            client.publish(make_snapshot_response(request_id, 1, ""), false);
        else
            client.publish(make_unsupported_message_response(request_id, received.topic), false);
    }
    throw refusal;
}

// Any error ends the command, not the loop; changes it already made stay.
AgentState handle_message(const MqttMessage& received, MqttClientVelmo& client, Schedule& schedule,
                          AgentContext& context, ExitRequest& exit_request) {
    try {
        if (received.payload.size() > kMaxCommandBytes)
            refuse(received, client, VelmoException("Command of %zu bytes refused: the limit is %zu bytes.",
                                                    received.payload.size(), kMaxCommandBytes));
        // Handled again after a crash, and again: the command itself may be what ends the agent.
        if (received.takes > ReceivedStore::kMaxTakes)
            refuse(received, client, VelmoException("Command refused: its handling ended the agent %u times.",
                                                    received.takes - 1));
        const json message = parse_json(received.payload);
        if (message.is_object() && message.contains("t") && message.contains("id"))
            status_set(StatusField::LastCommand, message_type_name(read_int32(message["t"])) + " id " +
                                                     std::to_string(read_int32(message["id"])) + " at " +
                                                     format_utc_timestamp());
        return dispatch(message, received, client, schedule, context, exit_request);
    } catch (const std::exception& e) {
        vlog(LOG_ERR, "Handling message failed: '%s'", e.what());
        return AgentState::HANDLE_MANAGEMENT_COMMANDS;
    }
}

constexpr int kReceiveTimeout = -9997;
constexpr int kReceiveDisconnected = -9996;

}  // namespace

ManagementCommand parse_command(const json& message) {
    ManagementCommand command;
    command.id = read_int32(message.at("id"));
    command.type = read_int32(message.at("t"));
    if (message.is_object() && message.contains("p")) command.payload = message["p"];
    return command;
}

AgentState handle_local_changes(MqttClientVelmo& client, Schedule& schedule, AgentContext& context) {
    if (schedule.next_local_check_time > now32()) return AgentState::HANDLE_MANAGEMENT_COMMANDS;
    try {
        const std::vector<ConfigChange> changes = detect_app_divergences(context.config_profile);
        std::vector<std::string> found;
        std::vector<ConfigChange> fresh;
        for (const auto& change : changes) {
            found.push_back(json{change.type, change.name, change.from, change.to}.dump());
            bool reported = false;
            for (const auto& text : schedule.reported_changes) reported = reported || text == found.back();
            if (!reported) fresh.push_back(change);
        }
        schedule.reported_changes = found;
        if (changes.empty()) {
            schedule.next_local_check_time = now32() + kLocalCheckPeriod;
            return AgentState::HANDLE_MANAGEMENT_COMMANDS;
        }
        if (!fresh.empty()) {
            client.publish(make_sync_event_message(fresh, format_utc_timestamp()), false);
        } else if (now32() - schedule.last_repair_time < kLocalCheckErrorPause) {
            // Every change was reported and is still there after the pass that
            // was to repair it: no new report, and the next pass waits.
            schedule.next_local_check_time = schedule.last_repair_time + kLocalCheckErrorPause;
            vlog(LOG_WARNING, "Local changes are still present after a repair; next attempt in %d seconds.",
                 schedule.next_local_check_time - now32());
            return AgentState::HANDLE_MANAGEMENT_COMMANDS;
        }
        schedule.last_repair_time = now32();
        context.sync_request.status = static_cast<int32_t>(SyncStatus::Pending);
        return AgentState::SYNC_CONFIG_PROFILE;
    } catch (const std::exception& e) {
        schedule.next_local_check_time = now32() + kLocalCheckErrorPause;
        vlog(LOG_ERR, "handle_local_changes: '%s'", e.what());
        vlog(LOG_INFO, "Pausing execution of local checks for the next %d seconds due to errors.",
             kLocalCheckErrorPause);
        return AgentState::HANDLE_MANAGEMENT_COMMANDS;
    }
}

AgentState state_handle_management_commands(std::unique_ptr<MqttClientVelmo>& slot, Schedule& schedule,
                                            AgentContext& context, ExitRequest& exit_request) {
    MqttClientVelmo& client = *slot;
    RebootRequest& reboot = context.reboot_request;
    // The record owns the answer while the link is down; otherwise the session sends it or holds it.
    if (!reboot.response_sent &&
        client.publish_answer(make_reboot_response(reboot.request_id)).status != MqttStatus::Disconnected) {
        reboot.response_sent = true;
        note_answer(static_cast<int>(MessageType::Reboot), reboot.request_id, "rebooted");
        // Stored at once, not only at exit: after a crash the answer must not go out again.
        try {
            save_reboot_request(reboot);
        } catch (const std::exception& e) {
            vlog(LOG_ERR, "Could not store the reboot request: %s", e.what());
        }
    }

    for (;;) {
        if (schedule.next_report_time <= now32()) return AgentState::REPORT_METRICS;
        if (SIGTERM_ARRIVED) return AgentState::EXIT;
        if (!client.isConnected()) return AgentState::CONNECT_TO_MS;
        // An ApplyConfig is applied and answered before the next command is taken: a second one would replace
        // its request, and the commands behind it are answered after it, in the order they came. An answer that
        // the link lost (also before an exit) is owed still: the pass runs again, so that it says what is true.
        if (answer_owed(context.sync_request)) {
            context.sync_request.status = static_cast<int32_t>(SyncStatus::Pending);
            return AgentState::SYNC_CONFIG_PROFILE;
        }
        client.resendFailedMessages();

        // receive() returns as soon as a message is queued, so a command is
        // handled when it arrives; the slice only bounds how late the report
        // time, SIGTERM and a lost connection are noticed.
        MqttMessage message;
        const MqttResult result = client.receive(message, kReceiveSliceSeconds);
        if (result.ok()) {
            client.take(message);
            const AgentState next = left_retained(message)
                                        ? AgentState::HANDLE_MANAGEMENT_COMMANDS
                                        : handle_message(message, client, schedule, context, exit_request);
            client.release(message);  // its handler has kept its effect or sent its answer
            if (next != AgentState::HANDLE_MANAGEMENT_COMMANDS) return next;
        } else if (result.code == kReceiveTimeout) {
            // A termination request ends the wait early; it is answered at the top of the pass.
            if (SIGTERM_ARRIVED) continue;
            release_freed_heap();  // idle: what a burst of commands left behind goes back to the system
            switch (static_cast<SyncStatus>(context.sync_request.status)) {
                case SyncStatus::Reached: {
                    const AgentState next = handle_local_changes(client, schedule, context);
                    if (next != AgentState::HANDLE_MANAGEMENT_COMMANDS) return next;
                    break;
                }
                case SyncStatus::Pending:
                    return AgentState::SYNC_CONFIG_PROFILE;
                default:  // Failed: no local checks until the next profile
                    break;
            }
        } else if (result.code == kReceiveDisconnected || result.status == MqttStatus::Disconnected) {
            return AgentState::CONNECT_TO_MS;
        } else {
            vlog(LOG_ERR, "Receiving a message failed with error: '%s'.", result.message.c_str());
            sleep_seconds(kReceiveErrorPause);
        }
    }
}

std::string reboot_request_path() { return data_path("reboot_request.json"); }

void load_reboot_request(RebootRequest& request) {
    const std::string path = reboot_request_path();
    if (file_exists(path)) {
        try {
            const json j = parse_json(file_read(path));
            const bool sent = j.at("response_sent").get<bool>();
            request.request_id = read_int32(j.at("request_id"));
            request.response_sent = sent;
            return;
        } catch (const std::exception& e) {
            vlog(LOG_WARNING, "Failed to load data from file '%s'. (%s)", path.c_str(), e.what());
            file_quarantine(path);
        }
    }
    request = RebootRequest{};
}

void save_reboot_request(const RebootRequest& request) {
    const json j = {{"request_id", request.request_id}, {"response_sent", request.response_sent}};
    file_write(j.dump(), reboot_request_path(), "w");
}

void reset_reboot_request(RebootRequest& request) {
    unlink(reboot_request_path().c_str());
    load_reboot_request(request);
}

}  // namespace velmo
