#include "messaging/mqtt_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/exception.h"
#include "core/json_input.h"
#include "core/log.h"
#include "core/signals.h"
#include "core/utils.h"
#include "messaging/connect_diagnosis.h"
#include "messaging/messages.h"
#include "messaging/received_store.h"
#include "messaging/tls_session.h"

namespace velmo {
namespace {

constexpr size_t kPayloadLogChunk = 970;
// How long the second look at a failed connection waits at each step.
constexpr int kDiagnosisTimeoutSeconds = 10;
// How long a wait for a confirmation goes on once SIGTERM has arrived.
constexpr int64_t kSigtermGraceMs = 2000;
// How long a released client waits for the library's thread beyond the library's own wait for it.
constexpr auto kLibraryThreadGrace = std::chrono::seconds(30);

// Whether the MQTT library's background thread (it names itself) is still running in this process.
bool library_thread_running() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return false;
    bool running = false;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (file_read(std::string("/proc/self/task/") + entry->d_name + "/comm") == "MQTTClient_run\n") {
            running = true;
            break;
        }
    }
    closedir(dir);
    return running;
}

// The library's TLS version setting has no effect with OpenSSL 3, so the
// sessions are held to TLS 1.2 through the process's OpenSSL configuration:
// every TLS context made afterwards starts from its "system_default" section.
// It is loaded in memory, after the system configuration (which is loaded only
// once per process and would otherwise replace it), and touches neither the
// environment nor the openssl and curl programs the agent starts.
const char kTls12Configuration[] =
    "openssl_conf = velmo_conf\n"
    "[velmo_conf]\n"
    "ssl_conf = velmo_ssl\n"
    "[velmo_ssl]\n"
    "system_default = velmo_tls\n"
    "[velmo_tls]\n"
    "MinProtocol = TLSv1.2\n"
    "MaxProtocol = TLSv1.2\n";

void restrict_tls_to_1_2() {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1)
        throw VelmoException("Failed to initialise the TLS library.");
    BIO* bio = BIO_new_mem_buf(kTls12Configuration, -1);
    CONF* conf = NCONF_new(nullptr);
    long error_line = 0;
    bool loaded = bio && conf && NCONF_load_bio(conf, bio, &error_line) > 0 && CONF_modules_load(conf, nullptr, 0) > 0;
    NCONF_free(conf);
    BIO_free(bio);
    if (!loaded) throw VelmoException("Failed to restrict the TLS version to %s.", "TLSv1.2");
}

std::once_flag tls_restricted;

// The library takes plain functions; these process-wide callables carry each call to the object constructed
// last. The mutex makes rebinding safe while an older object's library thread may still deliver, and is held
// during a call so that a destructor never unbinds an object in the middle of one. It is recursive because a
// callback that calls the library (to free a message) may be traced back into the trace callback.
std::recursive_mutex global_callbacks_mutex;
const MqttClientVelmo* global_callbacks_owner = nullptr;
std::function<void(int, const char*)> global_trace_callback;
std::function<void(void*, char*)> global_connection_lost_callback;
std::function<int(void*, char*, int, MQTTClient_message*)> global_message_arrived_callback;

// The callbacks work only on their context, the Inbox, so they can run without an object as well.
void mark_connection_lost(void* context) {
    auto* inbox = static_cast<MqttClientVelmo::Inbox*>(context);
    std::lock_guard<std::mutex> lock(inbox->mutex);
    inbox->connected = false;
    inbox->arrived.notify_all();
}

int queue_arrived_message(void* context, char* topic_name, MQTTClient_message* message) {
    auto* inbox = static_cast<MqttClientVelmo::Inbox*>(context);
    MqttMessage received;
    received.topic = topic_name ? topic_name : "";
    if (message->payload && message->payloadlen > 0)
        received.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    received.qos = message->qos;
    received.retained = message->retained != 0;
    std::shared_ptr<ReceivedStore> store;
    {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        store = inbox->store;
    }
    if (store) store->keep(received);  // on disk before it is queued; without our mutex, which the wait needs
    {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->queue.push_back(std::move(received));
        inbox->arrived.notify_all();
    }
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topic_name);
    return 1;
}

// The TLS library's error lines of a failed handshake ("error:0A000086:SSL routines:...:certificate verify
// failed:..."): the reason of the last one is kept.
int collect_tls_error(const char* line, size_t length, void* context) {
    auto* errors = static_cast<MqttClientVelmo::TlsErrors*>(context);
    std::string text(line, length);
    size_t field = 0;
    for (int colons = 0; colons < 4 && field != std::string::npos; ++colons) {
        field = text.find(':', field);
        if (field != std::string::npos) ++field;
    }
    if (field != std::string::npos) text = text.substr(field, text.find(':', field) - field);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::lock_guard<std::mutex> lock(errors->mutex);
    errors->text = "TLS library: " + text;
    return 1;
}

void forward_trace(enum MQTTCLIENT_TRACE_LEVELS level, char* text) {
    std::lock_guard<std::recursive_mutex> lock(global_callbacks_mutex);
    if (global_trace_callback)
        global_trace_callback(static_cast<int>(level), text);
    else
        vlog(LOG_DEBUG, "%s", text);
}

void forward_connection_lost(void* context, char* cause) {
    std::lock_guard<std::recursive_mutex> lock(global_callbacks_mutex);
    if (global_connection_lost_callback)
        global_connection_lost_callback(context, cause);
    else
        mark_connection_lost(context);
}

int peer_port(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
    if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    return -1;
}

// The library does not expose its socket: it is our TCP socket connected to the broker's port, found among
// the process's descriptors. The library also leaves Nagle's algorithm on, so that an answer written right
// after a small acknowledgement (the PUBCOMP of a QoS 2 command) waits for the broker's delayed ACK, some
// 40 ms: every such socket sends small packets at once. Returns the socket, -1 when none was found.
int find_broker_socket(int broker_port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (const dirent* entry = readdir(dir)) {
        const int fd = atoi(entry->d_name);
        int type = 0;
        socklen_t length = sizeof type;
        if (fd == dirfd(dir) || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
            continue;
        if (peer_port(fd) != broker_port) continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        found = fd;
    }
    closedir(dir);
    return found;
}

// Milliseconds since data last came in on a TCP socket (TLS records carrying MQTT packets, the keep-alive
// answers among them), as the kernel counts them; -1 when it cannot tell.
int64_t quiet_ms(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // A short answer (user-mode emulation passes the option on as a mere integer) tells nothing.
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        return -1;
    return info.tcpi_last_data_recv;
}

// A publication of ours completed its handshake: wake a publisher waiting for it.
void forward_delivery_complete(void* context, MQTTClient_deliveryToken /*token*/) {
    auto* inbox = static_cast<MqttClientVelmo::Inbox*>(context);
    std::lock_guard<std::mutex> lock(inbox->mutex);
    ++inbox->deliveries;
    inbox->arrived.notify_all();
}

int forward_message_arrived(void* context, char* topic_name, int topic_length, MQTTClient_message* message) {
    std::lock_guard<std::recursive_mutex> lock(global_callbacks_mutex);
    if (global_message_arrived_callback)
        return global_message_arrived_callback(context, topic_name, topic_length, message);
    return queue_arrived_message(context, topic_name, message);
}

// The library text "Failure" (code -1) says nothing; the caller's own text replaces it.
MqttResult replace_failure_text(MqttResult result, const char* text) {
    if (result.message == "Failure") result.message = text;
    return result;
}

void log_payload(const std::string& payload) {
    if (payload.size() <= kPayloadLogChunk) {
        vlog(LOG_DEBUG, "Payload: %s", payload.c_str());
    } else {
        vlog(LOG_DEBUG, "Payload: %s", payload.substr(0, kPayloadLogChunk).c_str());
        vlog(LOG_DEBUG, "%s", payload.substr(kPayloadLogChunk).c_str());
    }
}

}  // namespace

MqttResult MqttResult::from_rc(int rc) {
    MqttResult result;
    result.code = rc;
    if (rc == MQTTCLIENT_SUCCESS) {
        result.status = MqttStatus::Success;
        return result;
    }
    const char* text = MQTTClient_strerror(rc);
    result.message = text ? text : "";
    if (rc == MQTTCLIENT_TOPICNAME_TRUNCATED)
        result.status = MqttStatus::Success;
    else if (rc == MQTTCLIENT_DISCONNECTED)
        result.status = MqttStatus::Disconnected;
    else
        result.status = MqttStatus::Failure;
    return result;
}

MqttClientVelmo::Signal::Signal() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_cond_init");
}

MqttClientVelmo::Signal::~Signal() { pthread_cond_destroy(&cond_); }

void MqttClientVelmo::Signal::notify_all() { pthread_cond_broadcast(&cond_); }

bool MqttClientVelmo::Signal::wait_ms(std::unique_lock<std::mutex>& lock, int64_t ms) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(&cond_, lock.mutex()->native_handle(), &until) == 0;
}

MqttClientVelmo::MqttClientVelmo(const std::string& client_id, const std::string& persistence_dir,
                                 int keepalive_interval_s, int timeout_s)
    : client_id_(client_id),
      persistence_dir_(persistence_dir),
      connect_options_(MQTTClient_connectOptions_initializer),
      create_options_(MQTTClient_createOptions_initializer),
      will_options_(MQTTClient_willOptions_initializer),
      ssl_options_(MQTTClient_SSLOptions_initializer),
      timeout_ms_(timeout_s * 1000) {
    std::call_once(tls_restricted, restrict_tls_to_1_2);
    connect_options_.keepAliveInterval = keepalive_interval_s;
    connect_options_.cleansession = 0;
    // The library lets this many publications be in flight; a further one (of any QoS) blocks until one of
    // them completes, for ever when the broker never confirms it. Its default with "reliable" set is one.
    connect_options_.maxInflightMessages = static_cast<int>(kInFlightWindow);
    using namespace std::placeholders;
    std::lock_guard<std::recursive_mutex> lock(global_callbacks_mutex);
    global_callbacks_owner = this;
    global_trace_callback = std::bind(&MqttClientVelmo::trace_callback, this, _1, _2);
    global_connection_lost_callback = std::bind(&MqttClientVelmo::connection_lost_callback, this, _1, _2);
    global_message_arrived_callback = std::bind(&MqttClientVelmo::message_arrived_callback, this, _1, _2, _3, _4);
}

MqttClientVelmo::~MqttClientVelmo() {
    release_library_client();
    std::lock_guard<std::recursive_mutex> lock(global_callbacks_mutex);
    if (global_callbacks_owner == this) {
        // An older object that is still alive keeps receiving through the context-only fallbacks.
        global_callbacks_owner = nullptr;
        global_trace_callback = nullptr;
        global_connection_lost_callback = nullptr;
        global_message_arrived_callback = nullptr;
    }
}

void MqttClientVelmo::setWill(const MqttMessage& will) {
    disconnect();
    will_message_ = will;
    will_options_ = MQTTClient_willOptions_initializer;
    will_options_.topicName = will_message_.topic.c_str();
    will_options_.message = will_message_.payload.c_str();
    will_options_.retained = will_message_.retained ? 1 : 0;
    will_options_.qos = will_message_.qos;
    connect_options_.will = &will_options_;
}

void MqttClientVelmo::enableTrace() {
    MQTTClient_setTraceCallback(forward_trace);
    MQTTClient_setTraceLevel(MQTTCLIENT_TRACE_PROTOCOL);
}

void MqttClientVelmo::configureSSL(const std::string& ca_path, const std::string& cert_path,
                                   const std::string& key_path, const std::string& key_password) {
    disconnect();
    if (!file_exists(ca_path)) throw VelmoException("configureSSL: File '%s' was not found.", ca_path.c_str());
    ca_path_ = ca_path;
    cert_path_ = cert_path;
    key_path_ = key_path;
    key_password_ = key_password;
    tls_session_path_.clear();
    fill_ssl_options();
    protocol_ = "ssl";
    connect_options_.ssl = &ssl_options_;
}

void MqttClientVelmo::fill_ssl_options() {
    // Starts from the initializer every time, so a key store of an earlier call never survives a call
    // without a certificate.
    ssl_options_ = MQTTClient_SSLOptions_initializer;
    ssl_options_.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    ssl_options_.enabledCipherSuites = "ECDHE-ECDSA-AES128-GCM-SHA256";
    ssl_options_.trustStore = ca_path_.c_str();
    ssl_options_.verify = 1;
    ssl_options_.ssl_error_cb = collect_tls_error;
    ssl_options_.ssl_error_context = &tls_errors_;
    if (!cert_path_.empty()) {
        ssl_options_.keyStore = cert_path_.c_str();
        ssl_options_.privateKey = key_path_.c_str();
        if (!key_password_.empty()) ssl_options_.privateKeyPassword = key_password_.c_str();
    }
}

void MqttClientVelmo::disableSSL() {
    disconnect();
    connect_options_.ssl = nullptr;
    protocol_ = "tcp";
    tls_session_path_.clear();
}

// The library frees a destroyed client's lists while its background thread may still be walking them outside
// the library's lock, so a client is destroyed only once that thread has ended. A disconnect makes the library
// stop the thread when no client is connected, but it waits only about 10 s for it (less where time runs fast)
// and then frees all the same; on a loaded machine we wait longer. Where the thread still runs after that, the
// library client is left in place: a leak is harmless, a use after free at exit is a crash.
void MqttClientVelmo::release_library_client() {
    if (!client_) return;
    // Also closes a connection still open, which would otherwise stay open for the rest of the process.
    MQTTClient_disconnect(client_, 0);
    const auto give_up = std::chrono::steady_clock::now() + kLibraryThreadGrace;
    while (library_thread_running() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (library_thread_running())
        vlog(LOG_WARNING, "The MQTT library's thread did not end; its client is left in place.");
    else
        MQTTClient_destroy(&client_);
    client_ = nullptr;
}

MqttResult MqttClientVelmo::connect(const std::string& host, int port, int connect_timeout_s) {
    const std::string uri = protocol_ + "://" + host + ":" + std::to_string(port);
    connect_options_.connectTimeout = connect_timeout_s;
    if (initialized_) disconnect();
    release_library_client();
    initialized_ = false;
    broker_socket_ = -1;
    unconfirmed_.clear();  // tokens of the client just destroyed

    // The library's threads are started from here: they inherit a blocked
    // SIGTERM, so the signal always reaches the main thread and ends its waits.
    SigtermBlocked sigterm_blocked;
    const bool persist = !persistence_dir_.empty();
    int rc = MQTTClient_createWithOptions(&client_, uri.c_str(), client_id_.c_str(),
                                          persist ? MQTTCLIENT_PERSISTENCE_DEFAULT : MQTTCLIENT_PERSISTENCE_NONE,
                                          persist ? const_cast<char*>(persistence_dir_.c_str()) : nullptr,
                                          &create_options_);
    if (rc != MQTTCLIENT_SUCCESS) {
        client_ = nullptr;
        return replace_failure_text(MqttResult::from_rc(rc), "Client initialization failure.");
    }
    rc = MQTTClient_setCallbacks(client_, &inbox_, forward_connection_lost, forward_message_arrived,
                                 forward_delivery_complete);
    if (rc != MQTTCLIENT_SUCCESS) return replace_failure_text(MqttResult::from_rc(rc), "Failed to setup callbacks");
    initialized_ = true;

    tls_errors_.take();
    const auto started = std::chrono::steady_clock::now();
    TlsSessionKeeper tls_session(protocol_ == "ssl" && !cert_path_.empty() ? tls_session_path_ : "", host, port,
                                 cert_path_, ca_path_);
    rc = MQTTClient_connect(client_, &connect_options_);
    tls_session.finish(rc == MQTTCLIENT_SUCCESS);
    if (rc != MQTTCLIENT_SUCCESS) {
        const bool timed_out = std::chrono::steady_clock::now() - started >= std::chrono::seconds(connect_timeout_s);
        return connect_failure(rc, host, port, connect_timeout_s, timed_out);
    }
    {
        std::lock_guard<std::mutex> lock(inbox_.mutex);
        inbox_.connected = true;
    }
    ++connection_;
    // The session is persistent: a broker that still holds it (it says so in its CONNACK) holds its
    // subscriptions too, which count as made and are not made again (each would cost a SUBSCRIBE, its SUBACK
    // and the retained messages the broker sends again for it).
    if (connect_options_.returned.sessionPresent && uri == session_uri_)
        subscriptions_ = session_topics_;
    else
        session_topics_.clear();
    session_uri_ = uri;
    // The library thread may have lost the new connection already, before the flag was set; its callback
    // then found nothing to clear. The library clears its own state before calling back, so asking it now
    // closes that gap.
    if (!MQTTClient_isConnected(client_)) {
        std::lock_guard<std::mutex> lock(inbox_.mutex);
        inbox_.connected = false;
    }
    broker_host_ = host;
    broker_port_ = port;
    broker_socket_ = find_broker_socket(port);
    vlog(LOG_INFO, "Connection to '%s' established.", host.c_str());
    return MqttResult::from_rc(rc);
}

// The result of a failed connect says why: the broker's refusal of the session, or what a second look at
// the way to it finds (name, TCP, TLS with the same files), or what the TLS library reported meanwhile.
MqttResult MqttClientVelmo::connect_failure(int rc, const std::string& host, int port, int connect_timeout_s,
                                            bool timed_out) {
    MqttResult result = MqttResult::from_rc(rc);
    if (rc > 0) {
        result.message = connack_refusal_text(rc);
        return result;
    }
    result = replace_failure_text(result, "Destination unreachable or handshake error");
    std::string cause;
    if (timed_out) {
        cause = "no answer from '" + host + "' port " + std::to_string(port) + " within " +
                std::to_string(connect_timeout_s) + " s";
    } else {
        const TlsFiles files{ca_path_, cert_path_, cert_path_.empty() ? "" : key_path_};
        cause = diagnose_connect_failure(host, port, protocol_ == "ssl" ? &files : nullptr,
                                         std::min(connect_timeout_s, kDiagnosisTimeoutSeconds));
    }
    if (cause.empty()) cause = tls_errors_.take();
    if (!cause.empty()) result.message += " (" + cause + ")";
    return result;
}

std::string MqttClientVelmo::TlsErrors::take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string taken;
    taken.swap(text);
    return taken;
}

MqttResult MqttClientVelmo::disconnect() {
    {
        std::lock_guard<std::mutex> lock(inbox_.mutex);
        inbox_.connected = false;
    }
    subscriptions_.clear();
    broker_socket_ = -1;
    if (!initialized_) return {MqttStatus::Failure, -9998, "Client handler not valid"};
    // The library waits for the publications in flight; those the broker left unconfirmed are not waited for.
    forget_confirmed();
    return MqttResult::from_rc(MQTTClient_disconnect(client_, unconfirmed_.empty() ? timeout_ms_ : 0));
}

bool MqttClientVelmo::isConnected() {
    std::lock_guard<std::mutex> lock(inbox_.mutex);
    return inbox_.connected;
}

size_t MqttClientVelmo::queued_message_count() {
    std::lock_guard<std::mutex> lock(inbox_.mutex);
    return inbox_.queue.size();
}

size_t MqttClientVelmo::queued_bytes() {
    std::lock_guard<std::mutex> lock(inbox_.mutex);
    size_t bytes = 0;
    for (const auto& message : inbox_.queue) bytes += message.topic.size() + message.payload.size();
    return bytes;
}

MqttResult MqttClientVelmo::subscribe(const std::string& topic, int qos) {
    vlog(LOG_DEBUG, "Subscribing to %s", topic.c_str());
    // The library dereferences the handle unchecked, so a subscription before any connect would crash.
    if (!initialized_) return {MqttStatus::Failure, -1, "MQTT client is not initialized."};
    MqttResult result = MqttResult::from_rc(MQTTClient_subscribe(client_, topic.c_str(), qos));
    if (result.ok()) {
        subscriptions_.push_back(topic);
        if (std::find(session_topics_.begin(), session_topics_.end(), topic) == session_topics_.end())
            session_topics_.push_back(topic);
    }
    return result;
}

MqttResult MqttClientVelmo::publish(const MqttMessage& message, bool no_store) {
    return publish_held(message, no_store ? Hold::Never : Hold::Always);
}

MqttResult MqttClientVelmo::publish_answer(const MqttMessage& message) {
    // A copy of this answer may be held already: a run that held it unconfirmed and ended before its sender's
    // record said so left both on disk. The record's answer replaces that copy, so that it goes out once.
    const std::optional<int64_t> id = scan_json_integer_member(message.payload, "id");
    const auto same = [&](const HeldPublication& h) {
        return h.message.topic == message.topic && scan_json_integer_member(h.message.payload, "id") == id;
    };
    const auto copies = std::remove_if(held_.begin(), held_.end(), same);
    if (copies != held_.end()) {
        held_.erase(copies, held_.end());
        store_answers();
    }
    return publish_held(message, Hold::UnlessDisconnected);
}

MqttResult MqttClientVelmo::publish_held(const MqttMessage& message, Hold hold) {
    if (!initialized_) {
        // For an answer, a client that never connected is a link that is down: its sender keeps it owed.
        const MqttStatus status = hold == Hold::UnlessDisconnected ? MqttStatus::Disconnected : MqttStatus::Failure;
        return {status, -1, "MQTT client is not initialized."};
    }
    const auto keep = [&](const MqttResult& result, MQTTClient_deliveryToken in_flight) {
        if (hold == Hold::Always || (hold == Hold::UnlessDisconnected && result.status != MqttStatus::Disconnected))
            store_failed(message, in_flight ? connection_ : 0, in_flight);
    };
    // A broker that left a publication at this QoS unconfirmed gets no more at it on this connection, and none
    // at all goes out while the library's window is full: the library would block the call.
    if (isConnected() && ((message.qos > 0 && stalled(message.qos)) || pending_tokens().size() >= kInFlightWindow)) {
        const MqttResult result{MqttStatus::Failure, kDeliveryNotConfirmed,
                                "Not sent: the broker left an earlier message unconfirmed."};
        keep(result, 0);
        return result;
    }
    MQTTClient_deliveryToken token = 0;
    MqttResult result = MqttResult::from_rc(MQTTClient_publish(client_, message.topic.c_str(),
                                                               static_cast<int>(message.payload.size()),
                                                               message.payload.data(), message.qos,
                                                               message.retained ? 1 : 0, &token));
    if (result.ok()) {
        vlog(LOG_DEBUG, "MQTT Publish: QoS %d, retained %d, topic %s", message.qos, message.retained ? 1 : 0,
             message.topic.c_str());
        log_payload(message.payload);
        const int rc = wait_for_delivery(token);
        if (rc == kDeliveryNotConfirmed) {
            result = {MqttStatus::Failure, rc, "Delivery not confirmed by the broker in time."};
            ++waits_run_out_;
            unconfirmed_.emplace_back(token, message.qos);
            keep(result, token);
        } else {
            result = MqttResult::from_rc(rc);
            if (!result.ok()) keep(result, 0);
        }
        // The announcement that went out is the device's presence now: an older one still held (the offline
        // message before a rebootstrap, say) would tell the server the opposite once resent after it.
        if (result.ok() && is_online_message(message))
            held_.erase(std::remove_if(held_.begin(), held_.end(),
                                       [](const HeldPublication& h) { return is_online_message(h.message); }),
                        held_.end());
    } else {
        keep(result, 0);
        result = replace_failure_text(std::move(result), "Failed to publish a message.");
    }
    return result;
}

bool MqttClientVelmo::stalled(int qos) {
    forget_confirmed();
    return std::any_of(unconfirmed_.begin(), unconfirmed_.end(), [qos](const auto& u) { return u.second == qos; });
}

// Forgets the unconfirmed publications of this connection that the broker has confirmed since; a held copy of
// one is dropped: it was delivered.
void MqttClientVelmo::forget_confirmed() {
    if (unconfirmed_.empty()) return;
    std::vector<MQTTClient_deliveryToken> confirmed;
    for (const auto& u : unconfirmed_)
        if (!delivery_pending(u.first)) confirmed.push_back(u.first);
    for (MQTTClient_deliveryToken token : confirmed) {
        unconfirmed_.erase(std::remove_if(unconfirmed_.begin(), unconfirmed_.end(),
                                          [token](const auto& u) { return u.first == token; }),
                           unconfirmed_.end());
        held_.erase(std::remove_if(held_.begin(), held_.end(),
                                   [this, token](const HeldPublication& h) {
                                       return h.connection == connection_ && h.token == token;
                                   }),
                    held_.end());
    }
    if (!confirmed.empty()) store_answers();
}

std::vector<MQTTClient_deliveryToken> MqttClientVelmo::pending_tokens() {
    std::vector<MQTTClient_deliveryToken> tokens;
    MQTTClient_deliveryToken* pending = nullptr;
    if (MQTTClient_getPendingDeliveryTokens(client_, &pending) != MQTTCLIENT_SUCCESS) return tokens;
    for (MQTTClient_deliveryToken* t = pending; t && *t != -1; ++t) tokens.push_back(*t);
    MQTTClient_free(pending);
    return tokens;
}

bool MqttClientVelmo::delivery_pending(MQTTClient_deliveryToken token) {
    const auto pending = pending_tokens();
    return std::find(pending.begin(), pending.end(), token) != pending.end();
}

// The library's own wait polls in 100 ms sleeps, which would hold every answer
// (and the commands queued behind it) that long; the delivery callback ends this
// wait as soon as the handshake completes. Results: success, disconnected, or
// not confirmed when the timeout runs out. A termination request leaves the wait
// a short grace, so that the agent reaches its exit whatever the broker does.
int MqttClientVelmo::wait_for_delivery(MQTTClient_deliveryToken token) {
    int64_t deadline = monotonic_ms() + timeout_ms_;
    int64_t budget_ms = timeout_ms_;
    bool sigterm_seen = false;
    int64_t waited_ms = 0;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(inbox_.mutex);
            seen = inbox_.deliveries;
        }
        // Asked without our mutex held: the library may call back into it while holding its own.
        if (!delivery_pending(token)) return MQTTCLIENT_SUCCESS;
        if (SIGTERM_ARRIVED && !sigterm_seen) {
            sigterm_seen = true;
            deadline = std::min(deadline, monotonic_ms() + kSigtermGraceMs);
            budget_ms = std::min(budget_ms, waited_ms + kSigtermGraceMs);
        }
        const int64_t silence_left = watch_link();
        std::unique_lock<std::mutex> lock(inbox_.mutex);
        if (!inbox_.connected) return MQTTCLIENT_DISCONNECTED;
        const int64_t remaining = deadline - monotonic_ms();
        if (remaining <= 0 || waited_ms >= budget_ms) return kDeliveryNotConfirmed;
        if (inbox_.deliveries != seen) continue;
        const int64_t slice = std::min({remaining, int64_t{100}, silence_left});
        if (!inbox_.arrived.wait_ms(lock, slice)) waited_ms += slice;
    }
}

void MqttClientVelmo::store_failed(const MqttMessage& message, uint64_t connection, MQTTClient_deliveryToken token) {
    held_.push_back({message, connection, token});
    size_t report_bytes = 0;
    for (const auto& held : held_)
        if (is_metrics_report(held.message)) report_bytes += held.message.topic.size() + held.message.payload.size();
    // A broker that keeps failing while reports come due would let them fill the memory: the oldest go.
    for (auto it = held_.begin(); report_bytes > kHeldReportsLimit && it != held_.end();) {
        if (!is_metrics_report(it->message)) {
            ++it;
            continue;
        }
        if (!dropping_reports_)
            vlog(LOG_WARNING, "Metrics reports waiting to be resent exceed %zu bytes: dropping the oldest.",
                 kHeldReportsLimit);
        dropping_reports_ = true;
        report_bytes -= it->message.topic.size() + it->message.payload.size();
        it = held_.erase(it);
    }
    if (is_answer(message)) store_answers();
}

// The held answers go to disk whenever they change, so that an exit or a crash does not lose an answer that
// the broker never confirmed.
void MqttClientVelmo::store_answers() {
    const auto store = received_store();
    if (!store || resending_) return;
    std::vector<MqttMessage> answers;
    for (const auto& held : held_)
        if (is_answer(held.message)) answers.push_back(held.message);
    store->keep_answers(answers);
}

std::vector<MqttMessage> MqttClientVelmo::failed_messages() {
    forget_confirmed();  // a copy whose original the broker confirmed since is no longer held
    std::vector<MqttMessage> messages;
    for (const auto& held : held_) messages.push_back(held.message);
    return messages;
}

// Each held message goes out once per connection: one still in flight on this connection is left to it. The
// first one whose confirmation does not come within the wait ends the pass, so that the caller goes back to
// receiving; the rest wait for the next pass, in their order.
void MqttClientVelmo::resendFailedMessages() {
    forget_confirmed();
    const auto in_flight = [this](const HeldPublication& h) { return h.connection != 0 && h.connection == connection_; };
    if (std::all_of(held_.begin(), held_.end(), in_flight)) {
        if (held_.empty()) dropping_reports_ = false;
        return;
    }
    std::vector<HeldPublication> pending;
    pending.swap(held_);
    vlog(LOG_DEBUG, "Resending messages that previously failed to be published.");
    bool stop = false;
    resending_ = true;
    for (auto& held : pending) {
        if (stop || in_flight(held) || SIGTERM_ARRIVED) {
            held_.push_back(std::move(held));
            continue;
        }
        const uint64_t waits_run_out = waits_run_out_;
        stop = publish(held.message, false).status == MqttStatus::Disconnected || waits_run_out_ != waits_run_out;
    }
    resending_ = false;
    store_answers();
    if (held_.empty()) dropping_reports_ = false;
}

MqttClientVelmo::Held MqttClientVelmo::take_held_messages() {
    if (initialized_) MQTTClient_disconnect(client_, 0);
    Held held;
    for (auto& h : held_) held.failed.push_back(std::move(h.message));
    held_.clear();
    unconfirmed_.clear();
    std::lock_guard<std::mutex> lock(inbox_.mutex);
    inbox_.connected = false;
    held.received.swap(inbox_.queue);
    held.store = std::move(inbox_.store);
    return held;
}

void MqttClientVelmo::keep_held_messages(Held held) {
    std::vector<HeldPublication> earlier;
    for (auto& message : held.failed) earlier.push_back({std::move(message), 0, 0});
    held_.insert(held_.begin(), std::make_move_iterator(earlier.begin()), std::make_move_iterator(earlier.end()));
    {
        std::lock_guard<std::mutex> lock(inbox_.mutex);
        inbox_.queue.insert(inbox_.queue.begin(), std::make_move_iterator(held.received.begin()),
                            std::make_move_iterator(held.received.end()));
        if (held.store) inbox_.store = std::move(held.store);
    }
    store_answers();
}

// A link that dies without a reset shows nothing but silence, and the library notices that only some two and a
// half keep-alive intervals after the broker last answered. The broker answers every keep-alive ping, which the
// library sends at least once per interval, so one and a half intervals of silence mean a dead link: the
// connection is closed then, logged once, and taken as lost. Returns how many milliseconds the link may still
// stay silent (0 when the connection was just closed).
int64_t MqttClientVelmo::watch_link() {
    const int64_t limit_ms = static_cast<int64_t>(connect_options_.keepAliveInterval) * 1500;
    if (limit_ms <= 0 || broker_socket_ < 0 || peer_port(broker_socket_) != broker_port_) return INT64_MAX;
    const int64_t quiet = quiet_ms(broker_socket_);
    if (quiet < 0) return INT64_MAX;
    if (quiet < limit_ms) return limit_ms - quiet;
    vlog(LOG_WARNING, "Connection to '%s' lost: nothing received for %lld ms (keep-alive %d s).",
         broker_host_.c_str(), static_cast<long long>(quiet), connect_options_.keepAliveInterval);
    drop_connection();
    return 0;
}

void MqttClientVelmo::drop_connection() {
    {
        std::lock_guard<std::mutex> lock(inbox_.mutex);
        inbox_.connected = false;
        inbox_.arrived.notify_all();
    }
    broker_socket_ = -1;
    // Nothing can go out on a dead link: no wait for messages in flight.
    if (initialized_) MQTTClient_disconnect(client_, 0);
}

MqttResult MqttClientVelmo::receive(MqttMessage& message, int timeout_s) {
    return receive_first(message, timeout_s, nullptr);
}

MqttResult MqttClientVelmo::receive(MqttMessage& message, int timeout_s, const std::string& topic) {
    return receive_first(message, timeout_s, &topic);
}

MqttResult MqttClientVelmo::receive_first(MqttMessage& message, int timeout_s, const std::string* topic) {
    // The deadline is read through the clock seam; the waits themselves are slices of at most a second on
    // the monotonic clock, and their sum bounds the wait too, so a clock that stands still cannot hold it.
    const int64_t deadline = monotonic_ms() + static_cast<int64_t>(timeout_s) * 1000;
    const int64_t budget_ms = static_cast<int64_t>(timeout_s) * 1000;
    int64_t waited_ms = 0;
    MqttResult result{MqttStatus::Failure, -9997, "timeout reached"};
    std::unique_lock<std::mutex> lock(inbox_.mutex);
    for (;;) {
        auto first = inbox_.queue.begin();
        if (topic)
            first = std::find_if(first, inbox_.queue.end(), [topic](const MqttMessage& m) { return m.topic == *topic; });
        if (first != inbox_.queue.end()) {
            message = std::move(*first);
            inbox_.queue.erase(first);
            lock.unlock();
            result = {MqttStatus::Success, -9999, ""};
            vlog(LOG_DEBUG, "MQTT Received: QoS %d, retained %d, topic %s", message.qos, message.retained ? 1 : 0,
                 message.topic.c_str());
            vlog(LOG_DEBUG, "Payload: %s", message.payload.c_str());
            return result;
        }
        if (!inbox_.connected) return {MqttStatus::Failure, -9996, "client has disconnected"};
        // A termination request ends the wait like a timeout, within a slice.
        if (SIGTERM_ARRIVED) return result;
        const int64_t remaining = deadline - monotonic_ms();
        if (remaining <= 0 || waited_ms >= budget_ms) return result;
        // The link is watched with our mutex released: closing a dead one calls into the library.
        lock.unlock();
        const int64_t silence_left = watch_link();
        lock.lock();
        if (silence_left == 0) continue;
        const int64_t slice = std::min({remaining, int64_t{1000}, silence_left});
        if (!inbox_.arrived.wait_ms(lock, slice)) waited_ms += slice;
    }
}

std::shared_ptr<ReceivedStore> MqttClientVelmo::received_store() {
    std::lock_guard<std::mutex> lock(inbox_.mutex);
    return inbox_.store;
}

void MqttClientVelmo::release(const MqttMessage& message) {
    if (const auto store = received_store()) store->release(message);
}

void MqttClientVelmo::take(MqttMessage& message) {
    if (const auto store = received_store()) store->take(message);
}

void MqttClientVelmo::trace_callback(int /*level*/, const char* text) { vlog(LOG_DEBUG, "%s", text); }

void MqttClientVelmo::connection_lost_callback(void* context, char* /*cause*/) { mark_connection_lost(context); }

int MqttClientVelmo::message_arrived_callback(void* context, char* topic_name, int /*topic_length*/,
                                              MQTTClient_message* message) {
    return queue_arrived_message(context, topic_name, message);
}

}  // namespace velmo
