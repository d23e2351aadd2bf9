#include "session/bootstrap.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/clock.h"
#include "core/exception.h"
#include "core/json_input.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/signals.h"
#include "core/status_file.h"
#include "core/utils.h"
#include "messaging/messages.h"
#include "messaging/received_store.h"
#include "session/credentials.h"
#include "telemetry/status_reader.h"

namespace velmo {

using nlohmann::json;

const char* const kDefaultBootstrapHost = "bootstrap.velmo.morvane.net";
const char* const kLegacyBootstrapHost = "bs.morvane.net";

std::string management_server_path() { return data_path("management-server.json"); }

std::string bootstrap_result_to_string(int code) {
    switch (code) {
        case 0: return "Ok";
        case 1: return "GeneralFailure";
        case 2: return "UnknownDevice";
        case 3: return "NotEnoughSpace";
        default: return "Unknown(" + std::to_string(code) + ")";
    }
}

namespace {

// An empty key or request is what a power cut leaves of one that never reached
// the flash: no session can use it, and a certificate for a request whose key
// is gone is of no use either.
bool holds_credential(const std::string& path) { return file_exists(path) && !file_read(path).empty(); }

const char* initial_decision(AgentSettings& settings, const ManagementServer& server) {
    const std::string last = last_bs_address_path();
    if (!file_exists(last) || file_read(last) != settings.bootstrap_server)
        return "Bootstrap server address changed. Proceding to Bootstrap.";
    if (!file_exists(client_cert_path()) || !holds_credential(client_key_path()))
        return "Client certificate and/or key not found. Proceding to Bootstrap.";
    if (server.addr.empty()) return "Management server address is unknown. Proceding to Bootstrap.";
    return nullptr;
}

}  // namespace

AgentState state_initial(std::unique_ptr<MqttClientVelmo>& client, AgentSettings& settings,
                         ManagementServer& server) {
    // The old session goes first: a new one binds the library callbacks to itself. What it still held (answers
    // and reports that failed to go out, commands not yet handled) passes to the new one: when neither server
    // can be reached the agent comes through here every 28 hours, and the answers must outlive the outage.
    MqttClientVelmo::Held held;
    if (client) {
        held = client->take_held_messages();
    } else {  // the first session of this run: what an earlier run received and did not handle, or did not
              // deliver, comes first
        held.store = std::make_shared<ReceivedStore>(received_commands_dir());
        held.received = held.store->load();
        held.failed = held.store->load_answers(held.received);
    }
    client.reset();
    // MQTT carries the keep-alive in 16 bits: a longer setting is sent as the
    // longest one rather than cut to its low bits (70000 s would become 4464 s,
    // after which the broker drops a session that only pings every 70000 s).
    const int keepalive = static_cast<int>(std::min<uint32_t>(settings.keepalive_interval, 65535));
    forget_device_id();  // the new session takes the router's identity as it is now
    client = std::make_unique<MqttClientVelmo>(device_id(), "", keepalive, 30);
    client->keep_held_messages(std::move(held));
    client->setWill(make_online_message(false));
    if (settings.log_level == "trace") client->enableTrace();

    if (!file_exists(ca_cert_path())) file_copy(default_ca_cert_path(), ca_cert_path());
    if (settings.monitoring_enabled == 0)
        vlog(LOG_INFO, "Reporting metrics will be skipped due to MONITORING_ENABLED setting.");

    if (settings.bootstrap_server == kLegacyBootstrapHost) {
        set_bootstrap_server(settings, kDefaultBootstrapHost);
        write_agent_settings(settings);
        vlog(LOG_INFO, "Detected 2.x.x server address. Changing the bootstrap server address to '%s'.",
             settings.bootstrap_server.c_str());
        return AgentState::BOOTSTRAP;
    }
    if (const char* reason = initial_decision(settings, server)) {
        vlog(LOG_INFO, "%s", reason);
        return AgentState::BOOTSTRAP;
    }
    if (server.port < 1 || server.port > 65535) {
        vlog(LOG_INFO, "Management server port is invalid (%d). Proceding to Bootstrap.", server.port);
        return AgentState::BOOTSTRAP;
    }
    if (cert_expires_soon(client_cert_path())) {
        vlog(LOG_INFO, "Client certificate is expired. Proceding to Bootstrap.");
        return AgentState::BOOTSTRAP;
    }
    vlog(LOG_INFO, "Client credentials detected. Skipping bootstrap.");
    return AgentState::CONNECT_TO_MS;
}

namespace {

// A server host as the reply holds it: a host name or an address (IPv6 in
// brackets, with a zone), nothing else. An empty host, or one with other
// characters, can never be reached; kept as the bootstrap server it would
// hold the agent there for good, and written into the settings file a line
// break, a quote or a '#' would change what the file says.
std::string reply_host(const json& value, const char* handler) {
    std::string host = value.get<std::string>();
    bool valid = !host.empty() && host.size() <= 255;
    for (unsigned char c : host)
        valid = valid && c != 0 && (isalnum(c) || strchr(".-_:[]%", c) != nullptr);
    if (!valid) throw VelmoException("%s: invalid value of %s", handler, "srv_addr");
    return host;
}

// A port as the reply holds it: an integer that is a TCP port a server can
// listen on (1 to 65535), never a wrapped value.
int reply_port(const json& value) { return static_cast<int>(json_integer(value, 1, 65535)); }

// The reply to the request just sent: the first message on the reply topic within 30 seconds that is not a
// retained one. Anyone who may publish to the topic can leave a retained message there, and the broker
// hands it out at every subscription, before the request has even gone out.
MqttResult receive_reply(MqttClientVelmo& client, MqttMessage& reply) {
    const std::string topic = topic_bootstrap_replies(device_id());
    const int64_t deadline = monotonic_seconds() + 30;
    for (;;) {
        const int64_t left = deadline - monotonic_seconds();
        if (left <= 0) return {MqttStatus::Failure, -9997, "timeout reached"};
        const MqttResult r = client.receive(reply, static_cast<int>(left), topic);
        if (!r.ok() || !left_retained(reply)) return r;
    }
}

}  // namespace

void handle_redirect_bs_msg(const json& payload, AgentSettings& settings) {
    for (const char* key : {"ca", "srv_addr", "srv_port"}) {
        bool present = payload.is_object() && payload.contains(key);
        const json* value = present ? &payload[key] : nullptr;
        if (!value || value->is_null() || ((value->is_object() || value->is_array()) && value->empty()))
            throw VelmoException("handle_redirect_bs_msg: missing key or value of %s", key);
    }
    // All three are checked before the CA file or the settings file is touched. A certificate block that the TLS
    // library cannot read would make it refuse the whole CA file, for every server, for good.
    const std::string ca = payload["ca"].get<std::string>();
    if (ca.find('\0') != std::string::npos || !pem_text_readable(ca))
        throw VelmoException("handle_redirect_bs_msg: invalid value of %s", "ca");
    const std::string host = reply_host(payload["srv_addr"], "handle_redirect_bs_msg");
    const int port = reply_port(payload["srv_port"]);
    const std::string stored = file_read(ca_cert_path());
    if (stored.find(ca) == std::string::npos) {
        // A file without a final line end would run its last line into the first line of the text, which the
        // TLS library refuses: the text then begins on a line of its own.
        const bool line_open = !stored.empty() && stored.back() != '\n';
        file_write((line_open ? "\n" : "") + ca, ca_cert_path(), "a");
    }
    set_bootstrap_server(settings, host);
    set_bootstrap_port(settings, static_cast<uint32_t>(port));
    write_agent_settings(settings);
    vlog(LOG_INFO, "Redirected to another bootstrap server: %s:%d", host.c_str(), port);
}

AgentState handle_received_msg(const json& reply, AgentSettings& settings, ManagementServer& server) {
    const bool typed = reply.is_object() && reply.contains("t");
    const int type = typed ? static_cast<int>(json_integer(reply["t"], INT32_MIN, INT32_MAX)) : 0;
    const int code = static_cast<int>(json_integer(reply.at("c"), INT32_MIN, INT32_MAX));
    if (code != 0)
        throw VelmoException("Received a negative response from the server: '%s'",
                             bootstrap_result_to_string(code).c_str());
    const json& payload = reply.at("p");
    if (type == static_cast<int>(MessageType::BootstrapResponse)) {
        vlog(LOG_INFO, "Bootstrap successful, flushing cert to disk.");
        // The certificate is checked against the CSR before it replaces the
        // stored one, so a bad reply never destroys working credentials.
        const std::string received = client_cert_path() + ".new";
        file_write(payload.at("cert").get<std::string>(), received, "w");
        try {
            if (!cert_matches_csr(client_csr_path(), received))
                throw VelmoException("Received certificate does not match CSR that was sent out!");
            // One that the TLS library cannot load, or that has run out, would fail every connection to the
            // management server, and only after 25 of them would the agent ask again.
            if (!pem_text_readable(file_read(received)))
                throw VelmoException("Received certificate holds a block that cannot be read.");
            if (cert_expires_soon(received)) throw VelmoException("Received certificate is expired.");
        } catch (const std::exception&) {
            unlink(received.c_str());
            throw;
        }
        // A session of the old certificate would make the server take this device for that certificate.
        unlink(tls_session_path().c_str());
        if (rename(received.c_str(), client_cert_path().c_str()) != 0)
            throw VelmoException("Failed to open file '%s': %s", client_cert_path().c_str(), strerror(errno));
        const std::string addr = reply_host(payload.at("srv_addr"), "handle_received_msg");
        const int port = reply_port(payload.at("srv_port"));
        server.addr = addr;
        server.port = port;
        // Kept at once, so that a crash does not cost another bootstrap.
        save_management_server(server);
        return AgentState::CONNECT_TO_MS;
    }
    if (type == static_cast<int>(MessageType::BootstrapRedirect)) {
        handle_redirect_bs_msg(payload, settings);
        return AgentState::BOOTSTRAP;
    }
    throw VelmoException("handle_received_msg: unknown message type (%d)", type);
}

AgentState state_bootstrap(std::unique_ptr<MqttClientVelmo>& slot, AgentSettings& settings,
                           ManagementServer& server) {
    if (settings.skip_bootstrap) {
        if (!server.addr.empty() && server.port > 0) {
            vlog(LOG_INFO, "Skipping bootstrap due to SKIP_BOOTSTRAP setting.");
            return AgentState::CONNECT_TO_MS;
        }
        vlog(LOG_ERR, "SKIP_BOOTSTRAP is enabled, but MS address or port is not valid!. Retry in %d seconds", 60);
        sleep_seconds(60);
        return AgentState::BOOTSTRAP;
    }
    MqttClientVelmo& client = *slot;
    client.configureSSL(ca_cert_path(), "", "", "");
    // The request is sent again only with the key it was made for.
    if (!holds_credential(client_csr_path()) || !holds_credential(client_key_path()))
        create_credentials(device_id(), get_serial_number());
    const MqttMessage request = make_bootstrap_request(file_read(client_csr_path()));

    int pause = kFirstRetryPause;
    for (int attempt = 0;; ++attempt) {
        if (attempt == kBootstrapAttempts) {
            client.disconnect();
            vlog(LOG_INFO, "Maximum number of attempts reached (%d).", kBootstrapAttempts);
            return AgentState::INITIAL;
        }
        try {
            if (!client.isConnected() || client.subscriptions().empty()) {
                vlog(LOG_DEBUG, "Connecting to BS.");
                // The network cuts a port to 16 bits: 74419 would reach port 8883.
                if (settings.bootstrap_port > 65535)
                    throw VelmoException("Connection to '%s:%u' failed [%d]: '%s'", settings.bootstrap_server.c_str(),
                                         settings.bootstrap_port, -1, "port out of range");
                const int port = static_cast<int>(settings.bootstrap_port);
                MqttResult r = client.connect(settings.bootstrap_server, port, 30);
                if (!r.ok())
                    throw VelmoException("Connection to '%s:%d' failed [%d]: '%s'", settings.bootstrap_server.c_str(),
                                         port, r.code, r.message.c_str());
                const std::string topic = topic_bootstrap_replies(device_id());
                r = client.subscribe(topic, 2);
                if (!r.ok())
                    throw VelmoException("Subscribing to topic '%s' failed: '%s'.", topic.c_str(), r.message.c_str());
            }
            vlog(LOG_DEBUG, "Connected. Beginning message exchange.");
            MqttResult r = client.publish(request, true);
            if (!r.ok()) throw VelmoException("Sending a message failed: '%s'.", r.message.c_str());
            // Only a message on the reply topic is a reply. Commands that the management server sent before
            // (kept across an outage, or queued behind a Rebootstrap) stay queued for the command loop.
            MqttMessage reply;
            r = receive_reply(client, reply);
            if (!r.ok()) {
                if (r.code == -9997) throw VelmoException("No response from the server.");
                if (r.code == -9996) throw VelmoException("Connection lost while waiting for a response from server.");
                throw VelmoException("Receiving a message failed: '%s'", r.message.c_str());
            }
            AgentState next = handle_received_msg(parse_json(reply.payload), settings, server);
            vlog(LOG_INFO, "Bootstrap is completed.");
            const std::string last = last_bs_address_path();
            if (!file_exists(last) || file_read(last) != settings.bootstrap_server)
                file_write(settings.bootstrap_server, last, "w");
            client.disconnect();
            return next;
        } catch (const std::exception& e) {
            if (SIGTERM_ARRIVED) return AgentState::EXIT;
            vlog(LOG_ERR, "%s", e.what());
            status_set(StatusField::ConnectError, e.what());
            status_flush();
            const int wait = draw_retry_pause(pause);
            vlog(LOG_ERR, "Next bootstrap attempt in %d seconds.", wait);
            sleep_and_backoff(pause, kMaxRetryPause, wait);
        }
    }
}

void load_management_server(ManagementServer& server) {
    const std::string path = management_server_path();
    if (!file_exists(path)) return;
    try {
        json j = parse_json(file_read(path));
        server.addr = j.at("addr").get<std::string>();
        // A port that does not fit the record is a bad file, never a wrapped
        // value; one that fits but is no TCP port is left to INITIAL to refuse.
        server.port = static_cast<int32_t>(json_integer(j.at("port"), INT32_MIN, INT32_MAX, true));
    } catch (const std::exception& e) {
        vlog(LOG_WARNING, "Failed to load data from file '%s'. (%s)", path.c_str(), e.what());
        file_quarantine(path);
    }
}

void save_management_server(const ManagementServer& server) {
    if (server.addr.empty() || server.port <= 0) return;
    json j = {{"addr", server.addr}, {"port", server.port}};
    file_write(j.dump(), management_server_path(), "w");
}

void clear_management_server(ManagementServer& server) {
    unlink(management_server_path().c_str());
    load_management_server(server);
}

}  // namespace velmo
