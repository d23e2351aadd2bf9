#pragma once
// The agent's MQTT session over the Paho synchronous client with OpenSSL.
#include <MQTTClient.h>

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmo {

class ReceivedStore;

struct MqttMessage {
    std::string payload;  // any bytes
    std::string topic;
    int qos = 0;
    bool retained = false;
    uint64_t stored_as = 0;  // a received command kept on disk until it is handled: its number there (0: none)
    unsigned takes = 0;      // the runs that took it from there, this one included once it took it
};

enum class MqttStatus : int { Failure = 0, Disconnected = 1, Success = 2 };

struct MqttResult {
    MqttStatus status = MqttStatus::Failure;
    int code = 0;
    std::string message;

    static MqttResult from_rc(int rc);
    bool ok() const { return status == MqttStatus::Success; }
};

// A publication that went out on a live connection and was not confirmed within the wait, or that was not
// sent because the broker left an earlier one unconfirmed.
constexpr int kDeliveryNotConfirmed = -9995;

class MqttClientVelmo {
public:
    MqttClientVelmo(const std::string& client_id, const std::string& persistence_dir, int keepalive_interval_s,
                    int timeout_s);
    ~MqttClientVelmo();
    MqttClientVelmo(const MqttClientVelmo&) = delete;
    MqttClientVelmo& operator=(const MqttClientVelmo&) = delete;

    void setWill(const MqttMessage& will);
    void enableTrace();
    // Raises VelmoException when the CA file does not exist.
    void configureSSL(const std::string& ca_path, const std::string& cert_path, const std::string& key_path,
                      const std::string& key_password);
    void disableSSL();
    // The file in the private data directory where the TLS session of this connection is kept for the next
    // connect (see tls_session.h); configureSSL and disableSSL forget it, so that only the caller that sets it
    // after them has its session kept.
    void keepTlsSession(const std::string& path) { tls_session_path_ = path; }

    MqttResult connect(const std::string& host, int port, int connect_timeout_s);
    MqttResult disconnect();
    bool isConnected();
    MqttResult subscribe(const std::string& topic, int qos);
    const std::vector<std::string>& subscriptions() const { return subscriptions_; }
    MqttResult publish(const MqttMessage& message, bool no_store);
    // An answer whose sender records durably whether it is still owed, and sends it again itself: no copy is
    // held when the link is down, lost before the broker confirmed it, or never made (status Disconnected), as
    // the sender's record would send it a second time; in every other case a copy is held as by publish(). A
    // copy of the same answer (topic and id) that is held already is dropped: this one replaces it.
    MqttResult publish_answer(const MqttMessage& message);
    void resendFailedMessages();
    MqttResult receive(MqttMessage& message, int timeout_s);
    // The same for the first message on this topic; messages on other topics stay queued, in their order.
    MqttResult receive(MqttMessage& message, int timeout_s, const std::string& topic);
    // A received command stays on disk after it was taken, until its handler has kept what it must (its
    // effect or its answer): then it is released here, so that a crash in between hands it to the next run.
    void release(const MqttMessage& message);
    // Counts this run among those that took the command from disk, before its handler runs.
    void take(MqttMessage& message);

    // What a session holds for later: the publications that failed, oldest first, and the received messages
    // not yet taken. A new session takes them over from the one it replaces, so that no answer is lost.
    struct Held {
        std::vector<MqttMessage> failed;
        std::deque<MqttMessage> received;
        std::shared_ptr<ReceivedStore> store;  // keeps received commands and undelivered answers on disk
    };
    // Closes the connection without waiting and hands over what the session holds; it is left empty.
    Held take_held_messages();
    // Puts messages taken from an earlier session before any of this session's own.
    void keep_held_messages(Held held);

    const std::string& protocol() const { return protocol_; }
    size_t failed_message_count() const { return held_.size(); }
    std::vector<MqttMessage> failed_messages();
    size_t queued_message_count();  // messages waiting in the inbox, read under its mutex
    size_t queued_bytes();          // their topics and payloads, read under the mutex

    // Library callbacks (the library's thread).
    void trace_callback(int level, const char* text);
    void connection_lost_callback(void* context, char* cause);
    int message_arrived_callback(void* context, char* topic_name, int topic_length, MQTTClient_message* message);

    // A condition variable on CLOCK_MONOTONIC waited on through pthread_cond_timedwait. The standard one waits
    // through pthread_cond_clockwait, which libfaketime does not translate, so a process sped up by it would
    // wait far too long; this one is translated and immune to changes of the wall clock.
    class Signal {
    public:
        Signal();
        ~Signal();
        Signal(const Signal&) = delete;
        Signal& operator=(const Signal&) = delete;
        void notify_all();
        // Waits at most ms milliseconds; false when the time ran out.
        bool wait_ms(std::unique_lock<std::mutex>& lock, int64_t ms);

    private:
        pthread_cond_t cond_;
    };

    struct Inbox {
        std::deque<MqttMessage> queue;
        bool connected = false;
        uint64_t deliveries = 0;  // completed publications, counted by the delivery callback
        std::mutex mutex;
        Signal arrived;  // signalled on every push and on a lost connection, with the mutex held
        std::shared_ptr<ReceivedStore> store;  // set before the first connect; none: nothing is kept on disk
    };

    // What the TLS library reported during a connect (its error callback may run on another thread).
    struct TlsErrors {
        std::mutex mutex;
        std::string text;
        std::string take();
    };

    // Metrics reports held for resending are dropped, oldest first, beyond this many bytes (topic and
    // payload); other messages, command answers above all, are always kept.
    static constexpr size_t kHeldReportsLimit = 1024 * 1024;
    // Publications the library may have in flight at once.
    static constexpr size_t kInFlightWindow = 10;

private:
    // A publication held for a later resend. One that went out on the current connection and was not
    // confirmed in time keeps that connection's number and its token: it is still in flight there, is not
    // sent again on that connection, and is dropped once the broker confirms it after all.
    struct HeldPublication {
        MqttMessage message;
        uint64_t connection = 0;  // 0: not in flight
        MQTTClient_deliveryToken token = 0;
    };

    void fill_ssl_options();
    std::vector<MQTTClient_deliveryToken> pending_tokens();
    MqttResult connect_failure(int rc, const std::string& host, int port, int connect_timeout_s, bool timed_out);
    bool delivery_pending(MQTTClient_deliveryToken token);
    int wait_for_delivery(MQTTClient_deliveryToken token);
    bool stalled(int qos);
    void forget_confirmed();
    void store_failed(const MqttMessage& message, uint64_t connection = 0, MQTTClient_deliveryToken token = 0);
    void store_answers();
    int64_t watch_link();
    void drop_connection();
    void release_library_client();
    MqttResult receive_first(MqttMessage& message, int timeout_s, const std::string* topic);
    std::shared_ptr<ReceivedStore> received_store();
    enum class Hold { Always, Never, UnlessDisconnected };
    MqttResult publish_held(const MqttMessage& message, Hold hold);

    std::string client_id_;
    std::string persistence_dir_;
    MQTTClient client_ = nullptr;
    MQTTClient_connectOptions connect_options_;
    MQTTClient_createOptions create_options_;
    MQTTClient_willOptions will_options_;
    MQTTClient_SSLOptions ssl_options_;
    int timeout_ms_;
    bool initialized_ = false;
    Inbox inbox_;
    std::string protocol_ = "tcp";
    std::string ca_path_, cert_path_, key_path_, key_password_;
    std::string tls_session_path_;
    MqttMessage will_message_;
    std::vector<std::string> subscriptions_;
    // The topics subscribed on the broker's session for this client id, and the URI of that broker.
    std::vector<std::string> session_topics_;
    std::string session_uri_;
    std::vector<HeldPublication> held_;
    // Numbers the successful connects; publications sent on the current one and not confirmed in time, by
    // token and QoS: while one is unconfirmed, the broker is not waited for again at that QoS.
    uint64_t connection_ = 0;
    std::vector<std::pair<MQTTClient_deliveryToken, int>> unconfirmed_;
    uint64_t waits_run_out_ = 0;  // publications whose wait for a confirmation ran out
    TlsErrors tls_errors_;
    bool dropping_reports_ = false;  // logged when dropping began; cleared once the store has emptied
    bool resending_ = false;  // held_ lacks the messages being resent: the answers are stored after the pass
    // The TCP socket to the broker, found after each connect, through which a silent link is noticed.
    std::string broker_host_;
    int broker_port_ = -1;
    int broker_socket_ = -1;
};

}  // namespace velmo
