/*
 * Sets up and keeps the session with the management server. state_connect_to_ms configures TLS (or
 * turns it off), connects, subscribes to the command and greeting-reply topics, publishes the
 * online message and notes the connection in the status file. It retries with a growing pause and
 * falls back to BOOTSTRAP after kConnectAttempts tries. state_greet_server publishes the greeting
 * a bounded number of times, and every outcome leads to HANDLE_MANAGEMENT_COMMANDS.
 * parse_client_override and handle_client_override read the server's demand for another client
 * version and store it in the profile, and always move on to SYNC_CONFIG_PROFILE.
 */
#include "session/connection.h"

#include <climits>

#include "core/clock.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/router.h"
#include "core/signals.h"
#include "core/status_file.h"
#include "core/utils.h"
#include "desired_state/profile.h"
#include "messaging/messages.h"
#include "session/bootstrap.h"
#include "session/credentials.h"

namespace velmo {

using nlohmann::json;

namespace {

// The status file: connected to what, since when, and until when the certificate holds.
void note_connected(const ManagementServer& server) {
    status_set(StatusField::Server, server.addr + ":" + std::to_string(server.port));
    status_set(StatusField::ConnectedSince, format_utc_timestamp());
    // A successful connection clears the error that a failed attempt left behind.
    status_set(StatusField::ConnectError, "");
    std::string error;
    // The read error is not used; only the first certificate's expiry is shown, and it is empty
    // when the file holds no certificate.
    const auto certificates = read_certificates(client_cert_path(), &error);
    status_set(StatusField::CertificateExpires, certificates.empty() ? "" : certificates.front().not_after);
}

}  // namespace

AgentState state_connect_to_ms(std::unique_ptr<MqttClientVelmo>& slot, const ManagementServer& server,
                               bool ssl_disabled, bool greeted) {
    // The slot must already hold a client; the reference stays valid because the slot is not reset
    // here.
    MqttClientVelmo& client = *slot;
    if (ssl_disabled) {
        client.disableSSL();
        vlog(LOG_WARNING, "Warning: SSL is disabled (via settings).");
    } else {
        client.configureSSL(ca_cert_path(), client_cert_path(), client_key_path(), "");
        client.keepTlsSession(tls_session_path());
    }
    const std::string id = device_id();
    const std::vector<std::string> topics = {topic_commands(id), topic_greetings_replies(id)};

    // The pause carries over between attempts: sleep_and_backoff grows it up to kMaxRetryPause,
    // and each actual wait is drawn from it.
    int pause = kFirstRetryPause;
    for (int attempt = 0;; ++attempt) {
        // Counting from 0 gives exactly kConnectAttempts tries, e.g. with 5 the tries are 0 to 4
        // and the sixth pass returns before connecting.
        if (attempt == kConnectAttempts) {
            vlog(LOG_INFO, "Maximum number of attempts reached (%d).", kConnectAttempts);
            return AgentState::BOOTSTRAP;
        }
        try {
            // A client that is still connected from an earlier attempt or state is kept, so a
            // retry only redoes the steps that failed.
            if (!client.isConnected()) {
                MqttResult r = client.connect(server.addr, server.port, 30);
                if (!r.ok())
                    throw VelmoException("Connection to %s:%d failed: %s.", server.addr.c_str(), server.port,
                                         r.message.c_str());
            }
            // The whole ordered list is compared, so any difference subscribes to both topics
            // again at QoS 2.
            if (client.subscriptions() != topics) {
                for (const auto& topic : topics) {
                    MqttResult r = client.subscribe(topic, 2);
                    if (!r.ok())
                        throw VelmoException("Subscribing to topic %s failed: %s.", topic.c_str(), r.message.c_str());
                }
            }
            MqttResult r = client.publish(make_online_message(true), true);
            // Out on a live connection whose broker does not confirm it: trying again would end the same way and
            // keep the commands waiting.
            if (r.code == kDeliveryNotConfirmed)
                vlog(LOG_WARNING, "The online message was not confirmed: %s", r.message.c_str());
            else if (!r.ok())
                throw VelmoException("Sending an online/offline message failed: %s.", r.message.c_str());
            note_connected(server);
            // A session that has already greeted the server skips the greeting after a reconnect.
            return greeted ? AgentState::HANDLE_MANAGEMENT_COMMANDS : AgentState::GREET_SERVER;
        } catch (const std::exception& e) {
            // A failure caused by shutdown ends the state at once instead of sleeping before the
            // next attempt.
            if (SIGTERM_ARRIVED) return AgentState::EXIT;
            vlog(LOG_ERR, "%s", e.what());
            status_set(StatusField::ConnectError, e.what());
            // The error is written out before the pause, so the status file shows it while the
            // agent waits.
            status_flush();
            const int wait = draw_retry_pause(pause);
            vlog(LOG_INFO, "Next attempt in %ds.", wait);
            sleep_and_backoff(pause, kMaxRetryPause, wait);
        }
    }
}

AgentState state_greet_server(std::unique_ptr<MqttClientVelmo>& slot, std::string config_hash) {
    const MqttMessage greeting = make_greetings_message(get_client_version(), config_hash);
    for (int attempt = 1; attempt <= kGreetingAttempts; ++attempt) {
        MqttResult r = slot->publish(greeting, true);
        if (r.ok()) return AgentState::HANDLE_MANAGEMENT_COMMANDS;
        vlog(LOG_ERR, "Sending a greetings message failed (attempt %d/%d): '%s'", attempt, kGreetingAttempts,
             r.message.c_str());
        // The broker leaves publications unconfirmed: another attempt would end the same way.
        if (r.code == kDeliveryNotConfirmed) return AgentState::HANDLE_MANAGEMENT_COMMANDS;
        sleep_seconds(kGreetingPause);
    }
    vlog(LOG_INFO, "Aborting sending greetings due to errors.");
    // A greeting that could not be sent never stops the session; command handling starts anyway.
    return AgentState::HANDLE_MANAGEMENT_COMMANDS;
}

ClientOverrideRequest parse_client_override(const json& message) {
    ClientOverrideRequest request;
    // "t" is required: at() throws when it is absent or when the message is no object, and the
    // value must fit in 32 bits.
    request.type = static_cast<int>(json_integer(message.at("t"), INT32_MIN, INT32_MAX));
    if (message.is_object() && message.contains("p")) {
        // A missing or non-object payload leaves both strings empty, which handle_client_override
        // rejects; a non-string field throws from get.
        const json payload = message["p"];
        if (payload.is_object()) {
            if (payload.contains("update_url")) request.update_url = payload["update_url"].get<std::string>();
            if (payload.contains("update_version"))
                request.update_version = payload["update_version"].get<std::string>();
        }
    }
    return request;
}

AgentState handle_client_override(const ClientOverrideRequest& request, ConfigProfile& profile) {
    if (request.update_url.empty() || request.update_version.empty()) {
        vlog(LOG_ERR, "Ignoring a client override request: Invalid URL or Version (url='%s', version='%s').",
             request.update_url.c_str(), request.update_version.c_str());
    } else {
        vlog(LOG_WARNING, "Current client version is not supported by the server!");
        vlog(LOG_INFO, "Overriding the desired version with '%s', url '%s'.", request.update_version.c_str(),
             request.update_url.c_str());
        set_client_override(profile, request.update_version, request.update_url);
        save_profile(profile);  // kept before the command is released, not only at exit
    }
    // The profile is synced whether or not the override was accepted.
    return AgentState::SYNC_CONFIG_PROFILE;
}

}  // namespace velmo
