// MqttClientVelmo without a broker: result mapping, the calls before any connection, the TLS settings and
// the connect options as they appear on the wire. A one-shot listener on the loopback records the first
// bytes the client sends (an MQTT CONNECT packet or a TLS ClientHello) and then hangs up, so the connect
// fails right after the bytes have been seen.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/log.h"
#include "core/shell.h"
#include "messaging/connect_diagnosis.h"
#include "messaging/mqtt_client.h"
#include "support/test_support.h"

namespace velmo {
namespace {

const char* const kHandshakeError = "Destination unreachable or handshake error";

// The library's failure, followed by the cause found for it.
bool is_handshake_error(const std::string& message) { return message.rfind(std::string(kHandshakeError) + " (", 0) == 0; }

TEST(MqttResult, FromLibraryReturnCode) {
    struct Case {
        int rc;
        MqttStatus status;
        const char* message;
    } cases[] = {
        {0, MqttStatus::Success, ""},
        {-7, MqttStatus::Success, "Topic containing NULL characters has been truncated"},
        {-3, MqttStatus::Disconnected, "Disconnected"},
        {-1, MqttStatus::Failure, "Failure"},
        {-4, MqttStatus::Failure, "Maximum in-flight messages amount reached"},
        {5, MqttStatus::Failure, "Unknown error code 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rc);
        MqttResult r = MqttResult::from_rc(c.rc);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code, c.rc);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(MqttClient, CallsBeforeAnyConnectFailWithoutSideEffects) {
    test::LogCapture log;
    MqttClientVelmo client("dev-1", "", 60, 1);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.protocol(), "tcp");

    MqttResult r = client.publish({"payload", "sr/dev-1/x", 1, false}, false);
    EXPECT_EQ(r.status, MqttStatus::Failure);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.message, "MQTT client is not initialized.");
    EXPECT_EQ(client.failed_message_count(), 0u);

    r = client.subscribe("sr/cmd/dev-1/#", 2);
    EXPECT_EQ(r.code, -1);
    EXPECT_TRUE(client.subscriptions().empty());
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Subscribing to sr/cmd/dev-1/#"));

    r = client.disconnect();
    EXPECT_EQ(r.status, MqttStatus::Failure);
    EXPECT_EQ(r.code, -9998);
    EXPECT_EQ(r.message, "Client handler not valid");

    // Never connected: the queue is empty and the flag is clear, so receive does not wait for its timeout.
    MqttMessage m;
    r = client.receive(m, 30);
    EXPECT_EQ(r.status, MqttStatus::Failure);
    EXPECT_EQ(r.code, -9996);
    EXPECT_EQ(r.message, "client has disconnected");

    client.resendFailedMessages();
    EXPECT_EQ(log.count("Resending messages that previously failed to be published."), 0u);
}

// A wait for one topic's message (the bootstrap reply) takes it from behind
// others and leaves those queued in their order; queued messages still come
// out after the connection is gone.
TEST(MqttClient, ReceiveOnATopicLeavesTheOthersQueued) {
    MqttClientVelmo client("dev-1", "", 60, 1);
    MqttClientVelmo::Held held;
    held.received = {{"cmd-1", "sr/cmd/dev-1/config", 2, false},
                     {"reply", "sr/bootstrap/dev-1", 2, false},
                     {"cmd-2", "sr/cmd/dev-1/snapshot", 2, false}};
    client.keep_held_messages(std::move(held));
    MqttMessage m;
    MqttResult r = client.receive(m, 30, "sr/bootstrap/dev-1");
    EXPECT_EQ(r.code, -9999);
    EXPECT_EQ(m.payload, "reply");
    r = client.receive(m, 30, "sr/bootstrap/dev-1");
    EXPECT_EQ(r.code, -9996) << "nothing on the topic, and no connection to bring it";
    std::vector<std::string> rest;
    while (client.receive(m, 30).code == -9999) rest.push_back(m.payload);
    EXPECT_EQ(rest, (std::vector<std::string>{"cmd-1", "cmd-2"}));
}

TEST(MqttClient, ConfigureSslWithMissingCaRaisesAndKeepsTcp) {
    test::TopDir top;
    MqttClientVelmo client("dev-1", "", 60, 1);
    const std::string missing = top.path() + "/no-such-ca.crt";
    try {
        client.configureSSL(missing, "", "", "");
        FAIL() << "configureSSL did not raise";
    } catch (const VelmoException& e) {
        EXPECT_EQ(std::string(e.what()), "configureSSL: File '" + missing + "' was not found.");
    }
    EXPECT_EQ(client.protocol(), "tcp");
    EXPECT_FALSE(client.isConnected());

    top.write("ca.crt", "not checked before connecting\n");
    client.configureSSL(top.path() + "/ca.crt", "", "", "");
    EXPECT_EQ(client.protocol(), "ssl");
    client.disableSSL();
    EXPECT_EQ(client.protocol(), "tcp");
}

// Accepts one connection on 127.0.0.1, stops listening, reads what the client sends in one go (its ClientHello
// or CONNECT) and hangs up. Once the client has given up, bytes() has everything it sent: the listener then
// stops waiting, also for a connection that never came.
class OneShotListener {
public:
    OneShotListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe2(done_, O_CLOEXEC) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotListener() {
        finish();
        if (fd_ >= 0) close(fd_);
        close(done_[0]);
        close(done_[1]);
    }
    int port() const { return port_; }
    // The bytes received; to be asked once the client's connect has returned.
    const std::string& bytes() {
        finish();
        return bytes_;
    }

private:
    void finish() {
        if (!thread_.joinable()) return;
        if (write(done_[1], "", 1) != 1) throw std::runtime_error("listener");
        thread_.join();
    }
    // Waits for `fd` to be readable; false once the client is done and nothing more is there for it.
    bool ready(int fd) {
        pollfd p[] = {{fd, POLLIN, 0}, {done_[0], POLLIN, 0}};
        return poll(p, 2, kLimitMs) > 0 && (p[0].revents & (POLLIN | POLLHUP));
    }
    void serve() {
        if (!ready(fd_)) return;
        int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        close(fd_);  // a retry of the client is refused at once
        fd_ = -1;
        if (conn < 0) return;
        char buf[4096];
        // A ClientHello or CONNECT comes in one go; stop at the first pause after it.
        for (bool first = true; first ? ready(conn) : poll_one(conn, 100); first = false) {
            ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0) break;
            bytes_.append(buf, static_cast<size_t>(n));
        }
        close(conn);
    }
    static bool poll_one(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }

    static constexpr int kLimitMs = 120000;  // a safeguard only: the client connects at once
    int done_[2] = {-1, -1};
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string bytes_;
};

int u8(const std::string& b, size_t i) { return static_cast<unsigned char>(b.at(i)); }
int u16(const std::string& b, size_t i) { return u8(b, i) << 8 | u8(b, i + 1); }

// What a TLS ClientHello offers: the protocol versions and the cipher suites.
struct ClientHello {
    std::set<int> versions;  // from supported_versions, or the client version when that is absent
    std::set<int> suites;
};

ClientHello parse_client_hello(const std::string& b) {
    ClientHello h;
    if (u8(b, 0) != 0x16 || u8(b, 5) != 0x01) throw std::runtime_error("not a ClientHello");
    const int client_version = u16(b, 9);
    size_t i = 43;
    i += 1 + static_cast<size_t>(u8(b, i));  // session id
    const size_t suites_len = static_cast<size_t>(u16(b, i));
    for (size_t k = 0; k < suites_len; k += 2) h.suites.insert(u16(b, i + 2 + k));
    i += 2 + suites_len;
    i += 1 + static_cast<size_t>(u8(b, i));  // compression methods
    const size_t end = i + 2 + static_cast<size_t>(u16(b, i));
    for (i += 2; i + 4 <= end; i += 4 + static_cast<size_t>(u16(b, i + 2))) {
        if (u16(b, i) != 0x002b) continue;  // supported_versions: a length byte, then two bytes each
        for (size_t k = 0; k < static_cast<size_t>(u8(b, i + 4)); k += 2) h.versions.insert(u16(b, i + 5 + k));
    }
    if (h.versions.empty()) h.versions.insert(client_version);
    return h;
}

// The fields of an MQTT 3.1.1 CONNECT packet that the session sets.
struct ConnectPacket {
    int level = 0;
    int flags = 0;
    int keepalive = 0;
    std::string client_id, will_topic, will_message;
};

ConnectPacket parse_connect(const std::string& b) {
    if (u8(b, 0) != 0x10) throw std::runtime_error("not a CONNECT packet");
    size_t i = 1;
    while (u8(b, i) & 0x80) ++i;  // remaining length
    ++i;
    auto str = [&](size_t& at) {
        const size_t n = static_cast<size_t>(u16(b, at));
        std::string s = b.substr(at + 2, n);
        at += 2 + n;
        return s;
    };
    ConnectPacket p;
    if (str(i) != "MQTT") throw std::runtime_error("protocol name");
    p.level = u8(b, i);
    p.flags = u8(b, i + 1);
    p.keepalive = u16(b, i + 2);
    i += 4;
    p.client_id = str(i);
    if (p.flags & 0x04) {
        p.will_topic = str(i);
        p.will_message = str(i);
    }
    return p;
}

TEST(MqttClientWire, PlainConnectCarriesSessionOptionsAndWill) {
    test::LogCapture log;
    MqttClientVelmo client("A4:07:1B:C0:00:FF", "", 45, 1);
    client.setWill({"{\"online\":false}", "sr/A4:07:1B:C0:00:FF/notify/online", 1, true});
    OneShotListener server;
    MqttResult r = client.connect("127.0.0.1", server.port(), 2);
    EXPECT_EQ(r.status, MqttStatus::Failure);
    EXPECT_TRUE(is_handshake_error(r.message));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(log.count("Connection to '127.0.0.1' established."), 0u);

    ConnectPacket p = parse_connect(server.bytes());
    EXPECT_EQ(p.level, 4);
    EXPECT_EQ(p.flags & 0x02, 0) << "clean session must be off";
    EXPECT_EQ(p.flags & 0x04, 0x04) << "will flag";
    EXPECT_EQ((p.flags >> 3) & 3, 1) << "will QoS";
    EXPECT_EQ(p.flags & 0x20, 0x20) << "will retain";
    EXPECT_EQ(p.flags & 0xC0, 0) << "no user name or password";
    EXPECT_EQ(p.keepalive, 45);
    EXPECT_EQ(p.client_id, "A4:07:1B:C0:00:FF");
    EXPECT_EQ(p.will_topic, "sr/A4:07:1B:C0:00:FF/notify/online");
    EXPECT_EQ(p.will_message, "{\"online\":false}");
}

TEST(MqttClientWire, ProtocolFollowsSslSetting) {
    test::TopDir top;
    const std::string ca = top.path() + "/ca.crt";
    // The trust store is read when the handshake is prepared; any certificate will do for that.
    const char* self_signed = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=t "
                              "-days 1 -keyout /dev/null -out ";
    ASSERT_EQ(system((std::string(self_signed) + ca + " 2>/dev/null").c_str()), 0);

    MqttClientVelmo client("dev-1", "", 60, 1);
    struct Step {
        const char* name;
        std::function<void()> configure;
        int first_byte;  // 0x16 TLS handshake record, 0x10 MQTT CONNECT
    } steps[] = {
        {"fresh object", [] {}, 0x10},
        {"configureSSL", [&] { client.configureSSL(ca, "", "", ""); }, 0x16},
        {"disableSSL", [&] { client.disableSSL(); }, 0x10},
        {"configureSSL again", [&] { client.configureSSL(ca, "", "", ""); }, 0x16},
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.configure();
        OneShotListener server;
        MqttResult r = client.connect("127.0.0.1", server.port(), 2);
        EXPECT_EQ(r.status, MqttStatus::Failure);
        EXPECT_TRUE(is_handshake_error(r.message));
        ASSERT_FALSE(server.bytes().empty());
        EXPECT_EQ(u8(server.bytes(), 0), step.first_byte);
    }
}

TEST(MqttClientWire, TlsOffersTheOneTls12CipherSuite) {
    test::TopDir top;
    const std::string ca = top.path() + "/ca.crt";
    ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=t -days 1 "
                      "-keyout /dev/null -out " + ca + " 2>/dev/null").c_str()),
              0);
    MqttClientVelmo client("dev-1", "", 60, 1);
    // A certificate that cannot be loaded stops the client before its ClientHello; configuring again
    // without one must not keep it.
    client.configureSSL(ca, top.path() + "/missing.crt", top.path() + "/missing.key", "");
    {
        OneShotListener server;
        EXPECT_TRUE(is_handshake_error(client.connect("127.0.0.1", server.port(), 2).message));
        EXPECT_TRUE(server.bytes().empty() || u8(server.bytes(), 0) != 0x16);
    }
    client.configureSSL(ca, "", "", "");
    OneShotListener server;
    EXPECT_TRUE(is_handshake_error(client.connect("127.0.0.1", server.port(), 2).message));
    ClientHello hello = parse_client_hello(server.bytes());
    EXPECT_EQ(hello.versions, std::set<int>{0x0303}) << "TLS 1.2 only";
    std::set<int> offered_suites;
    for (int suite : hello.suites)
        if (suite != 0x00ff) offered_suites.insert(suite);  // not the renegotiation SCSV
    EXPECT_EQ(offered_suites, std::set<int>{0xc02b}) << "ECDHE-ECDSA-AES128-GCM-SHA256 only";
}

TEST(MqttClient, FailedPublicationsAreStoredUnlessNoStore) {
    test::LogCapture log;
    MqttClientVelmo client("dev-1", "", 60, 1);
    {
        OneShotListener server;  // hangs up on the CONNECT
        ASSERT_TRUE(is_handshake_error(client.connect("127.0.0.1", server.port(), 2).message));
    }
    // The failed connect leaves the library client: publications now fail as disconnected.
    const MqttMessage first{"one", "sr/dev-1/a", 1, false};
    const MqttMessage second{std::string("t\0o", 3), "sr/dev-1/b", 2, true};
    MqttResult r = client.publish(first, false);
    EXPECT_EQ(r.status, MqttStatus::Disconnected);
    EXPECT_EQ(r.code, -3);
    EXPECT_EQ(client.failed_message_count(), 1u);
    r = client.publish({"gone", "sr/dev-1/c", 1, false}, true);
    EXPECT_EQ(r.status, MqttStatus::Disconnected);
    EXPECT_EQ(client.failed_message_count(), 1u);
    client.publish(second, false);
    ASSERT_EQ(client.failed_message_count(), 2u);

    log.clear();
    client.resendFailedMessages();
    EXPECT_EQ(log.count("Resending messages that previously failed to be published."), 1u);
    // Both fail again and are stored anew; nothing was logged as published.
    EXPECT_EQ(client.failed_message_count(), 2u);
    EXPECT_EQ(log.count("MQTT Publish: QoS 1, retained 0, topic sr/dev-1/a"), 0u);
    client.resendFailedMessages();
    EXPECT_EQ(client.failed_message_count(), 2u);
}

// A session whose broker went away, so that every publication fails and is stored.
void lose_the_broker(MqttClientVelmo& client) {
    OneShotListener server;  // hangs up on the CONNECT
    ASSERT_TRUE(is_handshake_error(client.connect("127.0.0.1", server.port(), 2).message));
}

TEST(MqttClient, HeldMetricsReportsAreBoundedOldestFirstAndAnswersAlwaysKept) {
    test::LogCapture log;
    MqttClientVelmo client("dev-1", "", 60, 1);
    lose_the_broker(client);
    const std::string report(100 * 1024, 'r');
    const std::string big_answer(2 * 1024 * 1024, 'a');  // above the limit alone, and still kept
    client.publish({"answer-1", "sr/dev-1/cmd/config", 1, false}, false);
    for (int i = 0; i < 12; ++i) client.publish({std::to_string(i) + report, "sr/dev-1/notify/metrics", 2, false}, false);
    client.publish({big_answer, "sr/dev-1/cmd/snapshot", 1, false}, false);
    client.resendFailedMessages();  // everything fails again: the bound holds on the way round too

    // Ten reports of a little over 100 KiB fit in 1 MiB: the two oldest went.
    std::vector<std::string> held;
    for (const auto& m : client.failed_messages()) held.push_back(m.payload.substr(0, 8));
    std::vector<std::string> expected = {"answer-1"};
    for (int i = 2; i < 12; ++i) expected.push_back((std::to_string(i) + report).substr(0, 8));
    expected.push_back(big_answer.substr(0, 8));
    EXPECT_EQ(held, expected);
    EXPECT_EQ(log.count("Metrics reports waiting to be resent exceed 1048576 bytes: dropping the oldest."), 1u)
        << "logged once when dropping starts";
}

// Accepts one MQTT connection on 127.0.0.1, acknowledges the CONNECT, then reads everything and answers
// nothing, not even a keep-alive ping: a link that went silent without a reset.
class MuteBroker {
public:
    MuteBroker() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~MuteBroker() {
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 120000) != 1) return;  // a safeguard only: the client connects at once
        const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        char buf[4096];
        const char connack[] = {0x20, 0x02, 0x00, 0x00};
        if (read(conn, buf, sizeof buf) > 0 && write(conn, connack, sizeof connack) == sizeof connack) {
            pollfd c{conn, POLLIN, 0};
            while (poll(&c, 1, 10000) == 1 && read(conn, buf, sizeof buf) > 0) {
            }
        }
        close(conn);
    }

    int listener_;
    int port_ = 0;
    std::thread thread_;
};

// Whether the kernel tells a TCP socket's quiet time: user-mode emulation (the armhf tests under qemu-arm)
// passes TCP_INFO on as a mere integer, and the library's own detection then applies.
bool tcp_info_available() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    tcp_info info{};
    socklen_t length = sizeof info;
    const bool available = fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                           length >= offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv;
    if (fd >= 0) close(fd);
    return available;
}

TEST(MqttClient, ASilentLinkIsTakenAsLostAfterOneAndAHalfKeepAliveIntervals) {
    if (!tcp_info_available()) GTEST_SKIP() << "TCP_INFO is not available here";
    test::LogCapture log;
    MqttClientVelmo client("dev-1", "", 2, 5);  // keep-alive 2 s
    MuteBroker broker;
    ASSERT_TRUE(client.connect("127.0.0.1", broker.port(), 60).ok());
    MqttMessage message;
    MqttResult r = client.receive(message, 20);
    EXPECT_EQ(r.code, -9996);
    EXPECT_FALSE(client.isConnected());
    // The library alone would have noticed after 5 s, without a word. How soon after 3 s the session did
    // depends on the machine's speed (bench/silent_link measures it).
    const std::string prefix = "Connection to '127.0.0.1' lost: nothing received for ";
    std::vector<std::string> lost;
    for (const auto& line : log.lines())
        if (line.text.rfind(prefix, 0) == 0) lost.push_back(line.text);
    ASSERT_EQ(lost.size(), 1u);
    const long quiet_ms = std::stol(lost[0].substr(prefix.size()));
    EXPECT_GE(quiet_ms, 3000);
    EXPECT_NE(lost[0].find(" ms (keep-alive 2 s)."), std::string::npos);
    EXPECT_TRUE(log.contains(LOG_WARNING, lost[0]));
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

// A peer that answers the handshake a byte at a time, each within any read's timeout: the diagnosis of a
// failed connection gives it up at its limit instead of waiting for a certificate chain that never ends.
TEST(ConnectDiagnosis, APeerThatDripsItsHandshakeIsGivenUpAtTheLimit) {
    test::TopDir top;
    const std::string ca = top.path() + "/ca.crt";
    ASSERT_EQ(run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ca -days 1 "
                          "-keyout " + top.path() + "/ca.key -out " + ca + " 2>/dev/null"), 0);
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::thread peer([server] {
        const int conn = accept(server, nullptr, nullptr);
        if (conn < 0) return;
        char hello[512];
        if (read(conn, hello, sizeof hello) <= 0) return (void)close(conn);
        // A handshake record of 16 KiB announced, then its bytes one by one until the client hangs up
        // (a minute at most).
        const char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        bool open = send(conn, header, sizeof header, MSG_NOSIGNAL) == sizeof header;
        for (int i = 0; open && i < 240; ++i) {
            usleep(250000);
            open = send(conn, "\x02", 1, MSG_NOSIGNAL) == 1;
        }
        close(conn);
    });
    const TlsFiles tls{ca, "", ""};
    const std::string cause = diagnose_connect_failure("127.0.0.1", ntohs(address.sin_port), &tls, 2);
    peer.join();
    close(server);
    EXPECT_EQ(cause, "no TLS handshake with '127.0.0.1' port " + std::to_string(ntohs(address.sin_port)) +
                         " within 2 s");
}

}  // namespace
}  // namespace velmo
