/*
 * Builds every MQTT message the agent sends and recognises topics of any device. Each make_*
 * function builds a JSON body carrying the type code "t" (command answers also carry the result
 * code "c" and the request "id"), names a topic after device_id(), and wraps both through
 * message() at QoS 1 or 2, never retained. device_id() keeps the LAN MAC address under a mutex
 * until forget_device_id() clears it, so every topic in a session carries the same id. The topic
 * checkers share the builders' strings: has_topic_of takes its suffix from a builder called with
 * an empty id.
 */
#include "core/status_file.h"
#include "messaging/messages.h"

#include <openssl/evp.h>

#include <mutex>
#include <stdexcept>

#include "core/exception.h"
#include "core/log.h"
#include "core/utils.h"
#include "telemetry/status_reader.h"

namespace velmo {
namespace {

using nlohmann::json;

// Answers, announcements, the bootstrap request and greetings use QoS 1; metrics reports and sync
// events use QoS 2.
constexpr int kQosOnce = 1;     // at least once
constexpr int kQosExactly = 2;  // exactly once

MqttMessage message(const std::string& topic, const json& body, int qos) {
    MqttMessage m;
    m.topic = topic;
    m.payload = body.dump();  // compact; members in name order; raises on invalid UTF-8
    m.qos = qos;
    m.retained = false;
    return m;
}

int type_code(MessageType type) { return static_cast<int>(type); }

// An answer to a command: {"c":code,"id":id,"t":type}.
json answer(MessageType type, int request_id, int code) {
    // For example, answer(ApplyConfigResponse, 7, 0) dumps as {"c":0,"id":7,"t":11}.
    return json{{"c", code}, {"id", request_id}, {"t", type_code(type)}};
}

std::string sha1_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-1 gives a 20-byte digest, so hex_lower yields 40 characters. The error text names
    // make_bootstrap_request, the only caller of this function.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        throw VelmoException("make_bootstrap_request: SHA-1 digest failed.");
    return hex_lower(digest, length);
}

// An empty string is sent as JSON null, not as "".
json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// Null, {} and [] all count as empty, so make_metrics_message leaves such a member out.
bool empty_or_null(const json& value) { return value.is_null() || value.empty(); }

}  // namespace

namespace {

// The LAN MAC address does not change while the agent runs, and every message names it in its topic: once
// known, it is kept, so that an answer or report does not run the status tool first (nor push the section a
// measurement just read out of the tool's one-section cache). An unknown address is asked for again at the
// next call; a known one again when a new session begins, so that a wrong first answer of the tool does not
// stay the device's identity for the rest of the run.
std::mutex known_id_mutex;
// Empty means unknown: a failed lookup (an empty MAC address) is not cached and is asked for again
// at the next call.
std::string known_id;

}  // namespace

std::string message_type_name(int type) {
    switch (static_cast<MessageType>(type)) {
        case MessageType::Online: return "Online";
        case MessageType::Metrics: return "Metrics";
        case MessageType::SyncEvent: return "SyncEvent";
        case MessageType::Rebootstrap: return "Rebootstrap";
        case MessageType::RebootstrapResponse: return "RebootstrapResponse";
        case MessageType::Reboot: return "Reboot";
        case MessageType::RebootResponse: return "RebootResponse";
        case MessageType::Snapshot: return "Snapshot";
        case MessageType::SnapshotResponse: return "SnapshotResponse";
        case MessageType::ApplyConfig: return "ApplyConfig";
        case MessageType::ApplyConfigResponse: return "ApplyConfigResponse";
        case MessageType::BootstrapRequest: return "BootstrapRequest";
        case MessageType::BootstrapResponse: return "BootstrapResponse";
        case MessageType::BootstrapRedirect: return "BootstrapRedirect";
        case MessageType::Greetings: return "Greetings";
        case MessageType::UnsupportedMessageResponse: return "UnsupportedMessageResponse";
        case MessageType::ClientOverride: return "ClientOverride";
    }
    // A number outside the enum, for example 99, gives "type 99".
    return "type " + std::to_string(type);
}

void note_answer(int type, int request_id, const std::string& outcome) {
    status_set(StatusField::LastAnswer, message_type_name(type) + " id " + std::to_string(request_id) + ": " +
                                            outcome + " at " + format_utc_timestamp());
}

std::string device_id() {
    std::lock_guard<std::mutex> lock(known_id_mutex);
    // The lock is held across the lookup, so concurrent first calls run the status tool only once.
    if (known_id.empty()) known_id = get_mac_address();
    return known_id;
}

void forget_device_id() {
    std::lock_guard<std::mutex> lock(known_id_mutex);
    known_id.clear();
}

// The '#' wildcard matches every command subtopic under the device's id.
std::string topic_commands(const std::string& id) { return "sr/cmd/" + id + "/#"; }
std::string topic_greetings_replies(const std::string& id) { return "sr/greetings/" + id; }
std::string topic_bootstrap_replies(const std::string& id) { return "sr/bootstrap/" + id; }
std::string topic_online(const std::string& id) { return "sr/" + id + "/notify/online"; }
std::string topic_metrics(const std::string& id) { return "sr/" + id + "/notify/metrics"; }
std::string topic_sync_event(const std::string& id) { return "sr/" + id + "/notify/sync-event"; }
std::string topic_rebootstrap_response(const std::string& id) { return "sr/" + id + "/cmd/rebootstrap"; }
std::string topic_reboot_response(const std::string& id) { return "sr/" + id + "/cmd/reboot"; }
std::string topic_snapshot_response(const std::string& id) { return "sr/" + id + "/cmd/snapshot"; }
std::string topic_apply_config_response(const std::string& id) { return "sr/" + id + "/cmd/config"; }
std::string topic_bootstrap_request(const std::string& id) { return "sr/" + id + "/bootstrap"; }
std::string topic_greetings(const std::string& id) { return "sr/" + id + "/greetings"; }

namespace {

// Whether a topic is "sr/" + some id + the suffix that the topic builder gives to an empty id.
bool has_topic_of(const MqttMessage& message, const std::string& empty_id_topic) {
    // Dropping "sr/" from an empty-id topic leaves the suffix: topic_metrics("") is
    // "sr//notify/metrics", which gives "/notify/metrics". The topic must be longer than the
    // suffix, so some id precedes it; the "sr/" prefix itself is not checked.
    const std::string suffix = empty_id_topic.substr(3);
    const std::string& topic = message.topic;
    return topic.size() > suffix.size() && topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool is_metrics_report(const MqttMessage& message) { return has_topic_of(message, topic_metrics("")); }
bool is_online_message(const MqttMessage& message) { return has_topic_of(message, topic_online("")); }

bool is_answer(const MqttMessage& message) {
    const std::string& topic = message.topic;
    // after_id is the '/' that ends the id. For "sr/AA:BB/cmd/config" it is at index 8, where
    // "/cmd/" follows, so the topic is an answer. A received command "sr/cmd/AA/..." puts after_id
    // at 6, where "/AA/" follows, so a command is not taken as an answer.
    const size_t after_id = topic.compare(0, 3, "sr/") == 0 ? topic.find('/', 3) : std::string::npos;
    return after_id != std::string::npos && topic.compare(after_id, 5, "/cmd/") == 0;
}

bool left_retained(const MqttMessage& message) {
    if (!message.retained) return false;
    vlog(LOG_WARNING, "Ignoring a retained message on topic '%s': it is neither a reply nor a command.",
         message.topic.c_str());
    return true;
}

std::string make_reply_topic(const std::string& received_topic) {
    std::vector<std::string> pieces = string_split(received_topic, '/');
    if (pieces.empty()) throw std::out_of_range("make_reply_topic: empty topic");
    if (pieces.size() == 2) throw std::out_of_range("make_reply_topic: topic '" + received_topic + "' is too short");
    // Swaps the second and third pieces, so "sr/cmd/AA/config" becomes "sr/AA/cmd/config". A
    // one-piece topic is returned unchanged, and a two-piece one raises above.
    if (pieces.size() > 2) std::swap(pieces[1], pieces[2]);
    std::string out;
    for (const auto& piece : pieces) out += piece + '/';
    // Removes the '/' appended after the last piece; pieces is not empty here, so out always ends
    // in one.
    out.pop_back();
    return out;
}

MqttMessage make_online_message(bool online) {
    // Dumps as {"p":{"online":true},"t":1}.
    json body{{"p", {{"online", online}}}, {"t", type_code(MessageType::Online)}};
    return message(topic_online(device_id()), body, kQosOnce);
}

MqttMessage make_metrics_message(const json& changed, const json& other, const std::string& report_time) {
    json payload = json::object();
    // "chv" and "v" appear only when not empty, while "dt" is always set.
    if (!empty_or_null(changed)) payload["chv"] = changed;
    payload["dt"] = report_time;
    if (!empty_or_null(other)) payload["v"] = other;
    json body{{"p", payload}, {"t", type_code(MessageType::Metrics)}};
    return message(topic_metrics(device_id()), body, kQosExactly);
}

MqttMessage make_sync_event_message(const std::vector<ConfigChange>& changes, const std::string& event_time) {
    json list = json::array();
    for (const auto& change : changes) {
        json item{{"name", change.name}, {"type", change.type}};
        // "from" and "to" are sent only when they differ; a change whose values are equal carries
        // just its name and type.
        if (change.from != change.to) {
            item["from"] = change.from;
            item["to"] = change.to;
        }
        list.push_back(std::move(item));
    }
    json body{{"p", {{"changes", list}, {"dt", event_time}}}, {"t", type_code(MessageType::SyncEvent)}};
    return message(topic_sync_event(device_id()), body, kQosExactly);
}

MqttMessage make_rebootstrap_response(int request_id) {
    return message(topic_rebootstrap_response(device_id()), answer(MessageType::RebootstrapResponse, request_id, 0),
                   kQosOnce);
}

MqttMessage make_reboot_response(int request_id) {
    return message(topic_reboot_response(device_id()), answer(MessageType::RebootResponse, request_id, 0), kQosOnce);
}

MqttMessage make_snapshot_response(int request_id, int result_code, const std::string& snapshot) {
    json body = answer(MessageType::SnapshotResponse, request_id, result_code);
    // The snapshot, base64-encoded, goes out only with result code 0.
    if (result_code == 0) body["p"] = {{"snapshot", base64_encode(snapshot)}};
    return message(topic_snapshot_response(device_id()), body, kQosOnce);
}

MqttMessage make_apply_config_response(int request_id, int result_code, const std::string& error_text,
                                       const std::string& config_hash) {
    json body = answer(MessageType::ApplyConfigResponse, request_id, result_code);
    // An error text is sent whenever it is not empty, whatever the code; the config hash is sent
    // only with code 0.
    if (!error_text.empty()) body["err_msg"] = error_text;
    if (result_code == 0) body["p"] = {{"config_hash", config_hash}};
    return message(topic_apply_config_response(device_id()), body, kQosOnce);
}

MqttMessage make_bootstrap_request(const std::string& csr) {
    std::string imei = get_imei();
    std::string serial = get_serial_number();
    // The serial number goes out as a SHA-1 hex digest, never raw, and the IMEI as given; either
    // one is null when empty.
    json payload{{"csr", csr}, {"imei", text_or_null(imei)},
                 {"serial", serial.empty() ? json(nullptr) : json(sha1_hex(serial))}};
    json body{{"p", payload}, {"t", type_code(MessageType::BootstrapRequest)}};
    return message(topic_bootstrap_request(device_id()), body, kQosOnce);
}

MqttMessage make_greetings_message(const std::string& version, const std::string& config_hash) {
    json body{{"p", {{"config_hash", config_hash}, {"version", version}}}, {"t", type_code(MessageType::Greetings)}};
    return message(topic_greetings(device_id()), body, kQosOnce);
}

MqttMessage make_unsupported_message_response(int request_id, const std::string& received_topic) {
    // The topic first: a topic too short to answer on raises before anything else.
    std::string topic = make_reply_topic(received_topic);
    // 4 is the result code of every unsupported-message answer.
    return message(topic, answer(MessageType::UnsupportedMessageResponse, request_id, 4), kQosOnce);
}

}  // namespace velmo
