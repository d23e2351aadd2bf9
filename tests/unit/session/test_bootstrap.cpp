// The server-facing states against a real MQTT client whose broker is not
// there (connections are refused at once), with a clock whose pauses take no
// time: the retry counts, pauses and log lines without waiting hours.
#include <gtest/gtest.h>

#include "core/exception.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/shell.h"
#include "core/signals.h"
#include "core/utils.h"
#include "desired_state/profile.h"
#include "session/bootstrap.h"
#include "session/connection.h"
#include "session/credentials.h"
#include "support/test_support.h"

using namespace velmo;
using nlohmann::json;

namespace {

// Longest pause allowed before each of the 25 attempts, in seconds: each entry is the one before
// times 1.5, rounded down (45 * 1.5 = 67.5 gives 67), until 2553 * 1.5 would pass 3600 and the
// value stays at 3600.
const std::vector<unsigned> kRetryPauses = {20,   30,   45,   67,   100,  150,  225,  337,  505,
                                            757,  1135, 1702, 2553, 3600, 3600, 3600, 3600, 3600,
                                            3600, 3600, 3600, 3600, 3600, 3600, 3600};

// Each test gets a fresh directory tree with a CA, a request and a key in the client data
// directory, a new MQTT client, and a bootstrap port where no broker listens.
struct Session : ::testing::Test {
    void SetUp() override {
        // The termination flag is global and some tests raise it from a sleep hook, so it is
        // cleared before and after each test.
        SIGTERM_ARRIVED = 0;
        file_ensure_path_exists(top.path() + "/var/data/velmo_client");
        file_ensure_path_exists(top.path() + "/tmp");
        top.write("var/data/velmo_client/ca.crt", "CA");
        // A request and its key, sent again as they are.
        top.write("var/data/velmo_client/client.csr", "CSR");
        top.write("var/data/velmo_client/client.key", "KEY");
        client = std::make_unique<MqttClientVelmo>("dev", "", 60, 30);
        settings.bootstrap_server = "127.0.0.1";
        // A port with no listener makes every connection attempt fail at once, which drives the
        // retry loops through all their attempts.
        settings.bootstrap_port = static_cast<uint32_t>(test::closed_port());
    }
    // Clearing here too keeps a flag raised by one test from ending the next test's loops early.
    void TearDown() override { SIGTERM_ARRIVED = 0; }
    // Each pause slept is drawn between half of the longest one allowed and
    // all of it, and is the one the log line announced; over a series of 25
    // they are not all the longest ones.
    void expect_drawn_pauses(const std::vector<unsigned>& longest, const std::vector<std::string>& announced,
                             const std::string& before, const std::string& after) const {
        // The fake clock records every pause asked for instead of waiting for it.
        const std::vector<unsigned> slept = clock.sleeps();
        ASSERT_EQ(slept.size(), longest.size());
        ASSERT_EQ(announced.size(), longest.size());
        for (size_t i = 0; i < slept.size(); ++i) {
            // The lower bound rounds half up: for 67 it is 67 - 33 = 34, so a pause of 33 would
            // fail.
            EXPECT_GE(slept[i], longest[i] - longest[i] / 2) << i;
            EXPECT_LE(slept[i], longest[i]) << i;
            EXPECT_EQ(announced[i], before + std::to_string(slept[i]) + after) << i;
        }
        // A draw that always took the longest pause would still pass the bounds above; this
        // catches it.
        EXPECT_NE(slept, longest);
    }
    // Returns the texts of the captured log lines with exactly the given priority, in the order
    // they were logged.
    std::vector<std::string> lines(int priority) const {
        std::vector<std::string> out;
        for (const auto& l : log.lines())
            if (l.priority == priority) out.push_back(l.text);
        return out;
    }
    test::TopDir top;
    test::FakeClock clock;
    test::LogCapture log;
    std::unique_ptr<MqttClientVelmo> client;
    AgentSettings settings;
    ManagementServer server;
};

}  // namespace

// Bootstrap runs all 25 attempts against the refused port and then hands control back to INITIAL.
TEST_F(Session, BootstrapGivesUpAfter25AttemptsWithGrowingPauses) {
    EXPECT_EQ(state_bootstrap(client, settings, server), AgentState::INITIAL);
    const std::string failed = "Connection to '127.0.0.1:" + std::to_string(settings.bootstrap_port) +
                               "' failed [-1]: 'Destination unreachable or handshake error (connection refused by "
                               "'127.0.0.1' port " + std::to_string(settings.bootstrap_port) +
                               " (no broker listens there))'";
    auto errors = lines(LOG_ERR);
    // Each attempt logs two error lines, its failure and the announced pause, so 25 attempts give
    // 50, and the last attempt is followed by a pause as well.
    ASSERT_EQ(errors.size(), 50u);
    std::vector<std::string> announced;
    // Even entries are the failures and odd entries the announcements; the announcements are
    // collected to compare with the pauses actually slept.
    for (size_t i = 0; i < errors.size(); i += 2) {
        EXPECT_EQ(errors[i], failed);
        announced.push_back(errors[i + 1]);
    }
    expect_drawn_pauses(kRetryPauses, announced, "Next bootstrap attempt in ", " seconds.");
    EXPECT_EQ(log.count("Connecting to BS."), 25u);
    // The give-up line is logged at info priority, not as an error.
    EXPECT_TRUE(log.contains(LOG_INFO, "Maximum number of attempts reached (25)."));
}

TEST_F(Session, TerminationDuringAFailingBootstrapAttemptExitsWithoutAPause) {
    // The hook runs after the pause has been recorded, so the flag goes up during the third pause.
    clock.on_sleep([&](unsigned) {
        if (clock.sleeps().size() == 3) SIGTERM_ARRIVED = 1;
    });
    // The fourth attempt still runs and fails; bootstrap then sees the flag and returns EXIT
    // without a fourth pause.
    EXPECT_EQ(state_bootstrap(client, settings, server), AgentState::EXIT);
    EXPECT_EQ(clock.sleeps().size(), 3u);
    EXPECT_EQ(log.count("Connecting to BS."), 4u);
}

// With bootstrap skipped, a stored management server with an empty address or a port that is not
// above 0 makes the state wait 60 seconds and come back to itself.
TEST_F(Session, SkipBootstrapNeedsAStoredServer) {
    settings.skip_bootstrap = true;
    EXPECT_EQ(state_bootstrap(client, settings, server), AgentState::BOOTSTRAP);
    // Exactly one pause of 60 seconds, no retry loop.
    EXPECT_EQ(clock.sleeps(), std::vector<unsigned>{60});
    EXPECT_TRUE(log.contains(LOG_ERR, "SKIP_BOOTSTRAP is enabled, but MS address or port is not valid!. Retry in 60 "
                                      "seconds"));
    server = {"ms.example", 70000};  // any port above 0 will do here
    // Once a stored server is present the bootstrap server is never contacted and control goes
    // straight to connecting to the management server.
    EXPECT_EQ(state_bootstrap(client, settings, server), AgentState::CONNECT_TO_MS);
    EXPECT_TRUE(log.contains(LOG_INFO, "Skipping bootstrap due to SKIP_BOOTSTRAP setting."));
    EXPECT_EQ(log.count("Connecting to BS."), 0u);
}

// Connecting to the management server makes the same 25 attempts with the same longest pauses,
// then falls back to BOOTSTRAP.
TEST_F(Session, ConnectionToTheManagementServerGivesUpAfter25Attempts) {
    server = {"127.0.0.1", test::closed_port()};
    top.write("var/data/velmo_client/client.crt", "CRT");
    top.write("var/data/velmo_client/client.key", "KEY");
    // With both flags false the client is set up for TLS, which needs the certificate and key
    // written above.
    EXPECT_EQ(state_connect_to_ms(client, server, false, false), AgentState::BOOTSTRAP);
    const std::string failed =
        "Connection to 127.0.0.1:" + std::to_string(server.port) +
        " failed: Destination unreachable or handshake error (connection refused by '127.0.0.1' port " +
        std::to_string(server.port) + " (no broker listens there)).";
    // Unlike bootstrap, the failures here count by their exact text and the pause announcements
    // are info lines.
    EXPECT_EQ(log.count(failed), 25u);
    auto info = lines(LOG_INFO);
    // 25 announced pauses plus the closing give-up line.
    ASSERT_EQ(info.size(), 26u);
    EXPECT_EQ(info.back(), "Maximum number of attempts reached (25).");
    info.pop_back();
    expect_drawn_pauses(kRetryPauses, info, "Next attempt in ", "s.");
    // Checked after the failures: the client kept its TLS setting through all the retries.
    EXPECT_EQ(client->protocol(), "ssl");
}

TEST_F(Session, PlainTcpWhenSslIsDisabled) {
    server = {"127.0.0.1", test::closed_port()};
    // Raising the flag at the first pause ends the loop after one failed attempt, enough to see
    // which protocol was chosen.
    clock.on_sleep([](unsigned) { SIGTERM_ARRIVED = 1; });
    // With both flags true the client uses plain TCP and a warning is logged.
    EXPECT_EQ(state_connect_to_ms(client, server, true, true), AgentState::EXIT);
    EXPECT_EQ(client->protocol(), "tcp");
    EXPECT_TRUE(log.contains(LOG_WARNING, "Warning: SSL is disabled (via settings)."));
}

// The client never connected, so each send fails; after six tries the state gives up and still
// moves on to handling management commands.
TEST_F(Session, AGreetingThatCannotBeSentIsGivenUpAfterSixTries) {
    EXPECT_EQ(state_greet_server(client, "hash"), AgentState::HANDLE_MANAGEMENT_COMMANDS);
    // A ten-second pause follows each of the six failures, the last one included.
    EXPECT_EQ(clock.sleeps(), std::vector<unsigned>(6, 10));
    auto errors = lines(LOG_ERR);
    ASSERT_EQ(errors.size(), 6u);
    EXPECT_EQ(errors[0], "Sending a greetings message failed (attempt 1/6): 'MQTT client is not initialized.'");
    EXPECT_EQ(errors[5], "Sending a greetings message failed (attempt 6/6): 'MQTT client is not initialized.'");
    EXPECT_TRUE(log.contains(LOG_INFO, "Aborting sending greetings due to errors."));
}

// state_initial chooses between bootstrapping and connecting to the management server from what is
// stored on disk.
TEST_F(Session, InitialDecidesFromTheFilesOnDisk) {
    const std::string last = "var/data/velmo_client/last_bs_address";
    top.write("opt/velmo_client/etc/ca.crt.default", "DEFAULT CA");
    // With the CA removed, state_initial copies the default CA from the install directory.
    unlink((top.path() + "/var/data/velmo_client/ca.crt").c_str());
    settings.monitoring_enabled = 0;

    // No last_bs_address file exists yet, so the configured bootstrap server counts as changed.
    EXPECT_EQ(state_initial(client, settings, server), AgentState::BOOTSTRAP);
    EXPECT_TRUE(log.contains(LOG_INFO, "Bootstrap server address changed. Proceding to Bootstrap."));
    EXPECT_TRUE(log.contains(LOG_INFO, "Reporting metrics will be skipped due to MONITORING_ENABLED setting."));
    EXPECT_EQ(top.read("var/data/velmo_client/ca.crt"), "DEFAULT CA") << "the default CA is copied when missing";

    // Real credentials, so that the expiry check has a certificate to read.
    create_credentials("dev", "S1");
    std::string out;
    // A self-signed certificate valid for two days, made from the key and request that
    // create_credentials left in the data directory, so that it is not expired.
    ASSERT_EQ(run_command_output("cd " + top.path() + "/var/data/velmo_client && "
                                 "openssl req -x509 -days 2 -key client.key -in client.csr -out client.crt",
                                 &out),
              0)
        << out;
    // Several conditions at once: the first in the order of the table wins,
    // and only its line is logged.
    enum KeyFile { kKept, kRemoved, kEmpty };
    // Each row sets the stored last bootstrap address, the management server record, the key file
    // (kept, emptied or deleted) and whether the certificate text is replaced with something that
    // cannot be parsed; rows where several checks fail show that only the first one is logged.
    struct Row {
        std::string last_address;
        ManagementServer server;
        KeyFile key_file;
        bool unreadable_cert;
        std::string message;
        AgentState next;
    } rows[] = {
        {"other.host", {"127.0.0.1", 8883}, kKept, false, "Bootstrap server address changed. Proceding to Bootstrap.",
         AgentState::BOOTSTRAP},
        {"other.host", {"", 0}, kRemoved, true, "Bootstrap server address changed. Proceding to Bootstrap.",
         AgentState::BOOTSTRAP},
        {"127.0.0.1", {"127.0.0.1", 8883}, kRemoved, false,
         "Client certificate and/or key not found. Proceding to Bootstrap.", AgentState::BOOTSTRAP},
        {"127.0.0.1", {"", -1}, kRemoved, true, "Client certificate and/or key not found. Proceding to Bootstrap.",
         AgentState::BOOTSTRAP},
        {"127.0.0.1", {"127.0.0.1", 8883}, kEmpty, false,
         "Client certificate and/or key not found. Proceding to Bootstrap.", AgentState::BOOTSTRAP},
        {"127.0.0.1", {"", 8883}, kKept, false, "Management server address is unknown. Proceding to Bootstrap.",
         AgentState::BOOTSTRAP},
        {"127.0.0.1", {"", 0}, kKept, true, "Management server address is unknown. Proceding to Bootstrap.",
         AgentState::BOOTSTRAP},
        {"127.0.0.1", {"127.0.0.1", 0}, kKept, false, "Management server port is invalid (0). Proceding to Bootstrap.",
         AgentState::BOOTSTRAP},
        {"127.0.0.1", {"127.0.0.1", 65536}, kKept, true,
         "Management server port is invalid (65536). Proceding to Bootstrap.", AgentState::BOOTSTRAP},
        {"127.0.0.1", {"127.0.0.1", 8883}, kKept, true, "Client certificate is expired. Proceding to Bootstrap.",
         AgentState::BOOTSTRAP},
        {"127.0.0.1", {"127.0.0.1", 65535}, kKept, false, "Client credentials detected. Skipping bootstrap.",
         AgentState::CONNECT_TO_MS},
    };
    // The real key and certificate are read once so that each row can restore them after a row
    // that emptied or deleted them.
    const std::string key = top.read("var/data/velmo_client/client.key");
    const std::string cert = top.read("var/data/velmo_client/client.crt");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        top.write(last, row.last_address);
        top.write("var/data/velmo_client/client.key", row.key_file == kEmpty ? "" : key);
        top.write("var/data/velmo_client/client.crt", row.unreadable_cert ? "not a certificate" : cert);
        // Deleting after the write makes kRemoved leave no key file at all, unlike kEmpty, which
        // leaves an empty one.
        if (row.key_file == kRemoved) unlink((top.path() + "/var/data/velmo_client/client.key").c_str());
        server = row.server;
        // Clearing the capture per row keeps the decision lines of earlier rows out of this row's
        // check.
        log.clear();
        EXPECT_EQ(state_initial(client, settings, server), row.next);
        std::vector<std::string> decisions;
        // Other info lines, such as the monitoring notice, are filtered out so that exactly one
        // decision line is expected per row.
        for (const auto& line : lines(LOG_INFO))
            if (line.find("Proceding to Bootstrap.") != std::string::npos || line.find("Skipping bootstrap") != std::string::npos)
                decisions.push_back(line);
        EXPECT_EQ(decisions, std::vector<std::string>{row.message});
    }
}

// A client that failed to connect keeps what it could not publish, and state_initial must carry
// those messages over in their order.
TEST_F(Session, InitialHandsWhatTheOldSessionHeldToTheNewOne) {
    // The management server went away while the agent answered: the answers wait in the session's store.
    ASSERT_FALSE(client->connect("127.0.0.1", test::closed_port(), 2).ok());
    const MqttMessage first{"answer-1", "sr/dev/cmd/config", 1, false};
    const MqttMessage second{"answer-2", "sr/dev/cmd/snapshot", 1, false};
    // Publishing on a client with no connection stores the message among the failed ones instead
    // of sending it.
    client->publish(first, false);
    client->publish(second, false);
    ASSERT_EQ(client->failed_message_count(), 2u);

    // The returned state is not what this test checks.
    state_initial(client, settings, server);
    ASSERT_EQ(client->failed_message_count(), 2u) << "the new session holds them, oldest first";
    EXPECT_EQ(client->failed_messages()[0].payload, first.payload);
    EXPECT_EQ(client->failed_messages()[1].payload, second.payload);
    EXPECT_EQ(client->failed_messages()[1].topic, second.topic);
}

// A bootstrap server equal to the legacy default host is replaced both in memory and in the
// settings file before bootstrapping.
TEST_F(Session, InitialReplacesTheRetiredDefaultHost) {
    file_ensure_path_exists(top.path() + "/opt/velmo_client/etc");
    settings.bootstrap_server = kLegacyBootstrapHost;
    settings.monitoring_enabled = 1;
    EXPECT_EQ(state_initial(client, settings, server), AgentState::BOOTSTRAP);
    EXPECT_EQ(settings.bootstrap_server, kDefaultBootstrapHost);
    EXPECT_TRUE(log.contains(LOG_INFO, std::string("Detected 2.x.x server address. Changing the bootstrap server "
                                                   "address to '") +
                                           kDefaultBootstrapHost + "'."));
    // The settings file gets the new host as a whole key line ending with a line break.
    EXPECT_NE(top.read("opt/velmo_client/etc/settings").find(std::string("MOD_VELMO_CLIENT_BOOTSTRAPSERVER=") +
                                                              kDefaultBootstrapHost + "\n"),
              std::string::npos);
    // Monitoring is on here, so the notice that metrics are skipped must not appear.
    EXPECT_FALSE(log.contains("Reporting metrics will be skipped due to MONITORING_ENABLED setting."));
    // Guards against the two constants being equal, which would let the test pass without any
    // replacement happening.
    EXPECT_STRNE(kDefaultBootstrapHost, kLegacyBootstrapHost);
}

TEST_F(Session, RepliesOfTheBootstrapServer) {
    // Replies that parse as JSON but carry a refusal, an unknown type or a redirect without a
    // usable CA or port, each with the exact exception text it must raise.
    struct Case {
        const char* reply;
        const char* error;
    } cases[] = {
        {R"({"c":1,"p":{},"t":13})", "Received a negative response from the server: 'GeneralFailure'"},
        {R"({"c":2,"p":{},"t":13})", "Received a negative response from the server: 'UnknownDevice'"},
        {R"({"c":3,"p":{},"t":13})", "Received a negative response from the server: 'NotEnoughSpace'"},
        {R"({"c":-4,"p":{},"t":13})", "Received a negative response from the server: 'Unknown(-4)'"},
        {R"({"c":0,"p":{}})", "handle_received_msg: unknown message type (0)"},
        {R"({"c":0,"p":{},"t":12})", "handle_received_msg: unknown message type (12)"},
        {R"({"c":0,"p":{"srv_addr":"h","srv_port":1},"t":14})", "handle_redirect_bs_msg: missing key or value of ca"},
        {R"({"c":0,"p":{"ca":{},"srv_addr":"h","srv_port":1},"t":14})",
         "handle_redirect_bs_msg: missing key or value of ca"},
        {R"({"c":0,"p":{"ca":"X","srv_addr":"h","srv_port":null},"t":14})",
         "handle_redirect_bs_msg: missing key or value of srv_port"},
        {R"({"c":0,"p":[],"t":14})", "handle_redirect_bs_msg: missing key or value of ca"},
    };
    // Type 13 with a nonzero c is a refusal named after c, and unnamed codes print as Unknown(n);
    // type 14 goes to the redirect handler, as its error lines show.
    for (const auto& c : cases) {
        try {
            handle_received_msg(json::parse(c.reply), settings, server);
            // Reaching this line means the reply was accepted, which fails the case.
            ADD_FAILURE() << c.reply;
        } catch (const VelmoException& e) {
            EXPECT_STREQ(e.what(), c.error) << c.reply;
        }
    }
    // A number that would wrap into "Ok" or into a known type is no number of the reply.
    for (const char* malformed : {R"({"p":{},"t":13})", R"({"c":0,"t":13})", R"({"c":"0","p":{},"t":13})", R"([1])",
                                  R"({"c":4294967296,"p":{},"t":13})", R"({"c":false,"p":{},"t":13})",
                                  R"({"c":0,"p":{},"t":4294967309})", R"({"c":0,"p":{},"t":true})"})
        EXPECT_THROW(handle_received_msg(json::parse(malformed), settings, server), json::exception) << malformed;
    // SetUp writes no client certificate, so any file here would come from one of the replies
    // above.
    EXPECT_FALSE(top.exists("var/data/velmo_client/client.crt")) << "nothing is written for a malformed reply";
}

// The certificate is written and checked before the server's address and port
// are read; an address or port that is not usable leaves no server record.
TEST_F(Session, BootstrapResponseStoresTheCertificateThenReadsTheServer) {
    // Credentials made for a device id, then signed with their own key, give a certificate that
    // matches the stored key.
    create_credentials("A4:07:1B:C0:00:FF", "S1");
    const std::string dir = top.path() + "/var/data/velmo_client/";
    std::string out;
    ASSERT_EQ(run_command_output("openssl x509 -req -in " + dir + "client.csr -signkey " + dir +
                                     "client.key -days 1 -out " + top.path() + "/signed.crt",
                                 &out),
              0)
        << out;
    // Every case sends this same valid certificate, so only the address and port decide the
    // outcome.
    const std::string cert = file_read(top.path() + "/signed.crt");
    struct Case {
        json addr, port;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"ms\nMOD_VELMO_CLIENT_SSL_DISABLED=1", 8883, "handle_received_msg: invalid value of srv_addr"},
        {"ms example", 8883, "handle_received_msg: invalid value of srv_addr"},
        {"ms\x7f", 8883, "handle_received_msg: invalid value of srv_addr"},
        {"", 8883, "handle_received_msg: invalid value of srv_addr"},
        {"ms\"", 8883, "handle_received_msg: invalid value of srv_addr"},
        {"$(reboot)", 8883, "handle_received_msg: invalid value of srv_addr"},
        {std::string("ms\0x", 4), 8883, "handle_received_msg: invalid value of srv_addr"},
        {std::string(256, 'm'), 8883, "handle_received_msg: invalid value of srv_addr"},
        {"ms.example", 0, "[json.exception.out_of_range.406] number 0 is out of range"},
        {"ms.example", -1, "[json.exception.out_of_range.406] number -1 is out of range"},
        {"ms.example", 65536, "[json.exception.out_of_range.406] number 65536 is out of range"},
        {"ms.example", 4294976179ull, "[json.exception.out_of_range.406] number 4294976179 is out of range"},
        {"ms.example", true, "[json.exception.type_error.302] type must be number, but is boolean"},
        {"ms.example", 8883.0, "[json.exception.type_error.302] type must be integer, but is a floating-point number"},
        {"ms.example", nullptr, "[json.exception.type_error.302] type must be number, but is null"},
        {"ms.example", 8883, nullptr},
    };
    // 4294976179 is 2^32 + 8883, so a 32-bit read would wrap it into the accepted port; the JSON
    // range check refuses it first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr.dump() + " " + c.port.dump());
        unlink((dir + "client.crt").c_str());
        log.clear();
        // Reset before each case, so that a rejected reply leaving the record at "" and -1 shows
        // that nothing was taken from it.
        server = ManagementServer{};
        // Type 13 is the bootstrap response that carries the signed certificate and the management
        // server.
        const json reply = {{"c", 0}, {"t", 13}, {"p", {{"cert", cert}, {"srv_addr", c.addr}, {"srv_port", c.port}}}};
        if (c.error) {
            try {
                handle_received_msg(reply, settings, server);
                ADD_FAILURE() << "accepted";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            // A rejected address or port must not reach the in-memory record or the stored record
            // file.
            EXPECT_EQ(server.addr, "");
            EXPECT_EQ(server.port, -1);
            EXPECT_FALSE(file_exists(management_server_path()));
        } else {
            EXPECT_EQ(handle_received_msg(reply, settings, server), AgentState::CONNECT_TO_MS);
            EXPECT_EQ(server.addr, "ms.example");
            EXPECT_EQ(server.port, 8883);
        }
        // The success line and the written certificate are expected even for the rejected cases,
        // because the certificate is stored before the address and port are read.
        EXPECT_TRUE(log.contains(LOG_INFO, "Bootstrap successful, flushing cert to disk."));
        EXPECT_EQ(file_read(dir + "client.crt"), cert) << "written and checked first";
    }
}

// A certificate for the right key that cannot serve a connection (run out, or
// followed by a block the TLS library cannot read) never replaces the working one.
TEST_F(Session, BootstrapResponseRefusesACertificateThatCannotBeUsed) {
    create_credentials("A4:07:1B:C0:00:FF", "S1");
    const std::string dir = top.path() + "/var/data/velmo_client/";
    // The optional prefix runs openssl under faketime, so the certificate's validity window can be
    // placed in the past.
    auto self_signed = [&](const std::string& faketime) {
        std::string out;
        EXPECT_EQ(run_command_output(faketime + "openssl x509 -req -in " + dir + "client.csr -signkey " + dir +
                                         "client.key -days 1 -out " + top.path() + "/signed.crt",
                                     &out),
                  0)
            << out;
        return file_read(top.path() + "/signed.crt");
    };
    // The working certificate is stored first, so each case can show it is left untouched.
    const std::string working = self_signed("");
    top.write("var/data/velmo_client/client.crt", working);
    struct Case {
        std::string cert;
        const char* error;
    } cases[] = {
        {self_signed("faketime -f -3d "), "Received certificate is expired."},
        {working + "-----BEGIN CERTIFICATE-----\nAAAAbroken\n-----END CERTIFICATE-----\n",
         "Received certificate holds a block that cannot be read."},
        {"", nullptr},  // the tool cannot read it: "Command '...' failed."
    };
    // The error text is compared only when the case gives one; the empty certificate fails in the
    // external tool with a message that names its command.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        const json reply = {{"c", 0}, {"t", 13}, {"p", {{"cert", c.cert}, {"srv_addr", "ms"}, {"srv_port", 8883}}}};
        try {
            handle_received_msg(reply, settings, server);
            ADD_FAILURE() << "accepted";
        } catch (const VelmoException& e) {
            if (c.error) EXPECT_STREQ(e.what(), c.error);
        }
        // A refused certificate leaves the stored one as it was and leaves no temporary .new file
        // behind.
        EXPECT_EQ(file_read(dir + "client.crt"), working);
        EXPECT_FALSE(file_exists(dir + "client.crt.new"));
        // The port remains -1 because the certificate is checked before the server is read.
        EXPECT_EQ(server.port, -1);
    }
    // Trailing text outside any block is what the TLS library skips: accepted, and stored as it came.
    const json reply = {{"c", 0}, {"t", 13}, {"p", {{"cert", working + "issued by the test\n"}, {"srv_addr", "ms"},
                                                     {"srv_port", 8883}}}};
    // Text outside any certificate block passes the check, and the file keeps it byte for byte.
    EXPECT_EQ(handle_received_msg(reply, settings, server), AgentState::CONNECT_TO_MS);
    EXPECT_EQ(file_read(dir + "client.crt"), working + "issued by the test\n");
}

// A redirect appends the new CA to the CA file once, switches the bootstrap server in memory and
// in the settings file, and sends the state back to BOOTSTRAP.
TEST_F(Session, RedirectAppendsTheCaOnceAndRewritesTheSettings) {
    file_ensure_path_exists(top.path() + "/opt/velmo_client/etc");
    const json redirect = json::parse(R"({"c":0,"p":{"ca":"OTHER CA\n","srv_addr":"bs2.example","srv_port":9883},"t":14})");
    // The same redirect is handled twice; the second time the CA text is already in the file, so
    // nothing more is appended.
    EXPECT_EQ(handle_received_msg(redirect, settings, server), AgentState::BOOTSTRAP);
    EXPECT_EQ(handle_received_msg(redirect, settings, server), AgentState::BOOTSTRAP);
    // The file did not end with a line end: the text begins on a line of its own, or the TLS library would
    // find the last line of the old text run into the first of the new one and refuse the whole file.
    EXPECT_EQ(top.read("var/data/velmo_client/ca.crt"), "CA\nOTHER CA\n");
    // The in-memory settings follow the redirect, and the settings file read back below agrees.
    EXPECT_EQ(settings.bootstrap_server, "bs2.example");
    EXPECT_EQ(settings.bootstrap_port, 9883u);
    AgentSettings stored;
    read_agent_settings(stored);
    EXPECT_EQ(stored.bootstrap_server, "bs2.example");
    EXPECT_EQ(stored.bootstrap_port, 9883u);
    // The redirect line is logged on both calls, although the CA was appended only once.
    EXPECT_EQ(log.count("Redirected to another bootstrap server: bs2.example:9883"), 2u);
    const json another = json::parse(R"({"c":0,"p":{"ca":"THIRD CA","srv_addr":"bs3.example","srv_port":9883},"t":14})");
    // The file now ends with a line break, so this CA is added with no extra break, even though it
    // lacks one of its own.
    EXPECT_EQ(handle_received_msg(another, settings, server), AgentState::BOOTSTRAP);
    EXPECT_EQ(top.read("var/data/velmo_client/ca.crt"), "CA\nOTHER CA\nTHIRD CA") << "appended unchanged";
}

// An address, port or CA text that cannot be used leaves the CA file and the
// settings as they were: a line break in the host would otherwise add lines
// to the settings file.
TEST_F(Session, RedirectWithAnUnusableServerWritesNoSettings) {
    // A known settings file gives a baseline to compare against after each rejected redirect.
    file_ensure_path_exists(top.path() + "/opt/velmo_client/etc");
    top.write("opt/velmo_client/etc/settings", "MOD_VELMO_CLIENT_BOOTSTRAPSERVER=bs.example\n");
    struct Case {
        json addr, port;
        const char* error;
        // The CA defaults to a valid text, so most cases test only the address or port.
        json ca = "CA2";
    } cases[] = {
        {"bs2\nMOD_VELMO_CLIENT_SSL_DISABLED=1", 9883, "handle_redirect_bs_msg: invalid value of srv_addr"},
        {"bs2\r", 9883, "handle_redirect_bs_msg: invalid value of srv_addr"},
        {"bs2 x", 9883, "handle_redirect_bs_msg: invalid value of srv_addr"},
        {"bs2\t", 9883, "handle_redirect_bs_msg: invalid value of srv_addr"},
        {"", 9883, "handle_redirect_bs_msg: invalid value of srv_addr"},
        {"bs2\"", 9883, "handle_redirect_bs_msg: invalid value of srv_addr"},
        {"bs2#x", 9883, "handle_redirect_bs_msg: invalid value of srv_addr"},
        {"$(reboot)", 9883, "handle_redirect_bs_msg: invalid value of srv_addr"},
        {"bs2", 0, "[json.exception.out_of_range.406] number 0 is out of range"},
        // A certificate block the TLS library cannot read would make it refuse the whole CA file.
        {"bs2", 9883, "handle_redirect_bs_msg: invalid value of ca",
         "-----BEGIN CERTIFICATE-----\nAAAAbroken\n-----END CERTIFICATE-----\n"},
        {"bs2", 9883, "handle_redirect_bs_msg: invalid value of ca", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
        {"bs2", 9883, "handle_redirect_bs_msg: invalid value of ca", std::string("CA\0x", 4)},
        {1, 9883, "[json.exception.type_error.302] type must be string, but is number"},
        {"bs2", -9883, "[json.exception.out_of_range.406] number -9883 is out of range"},
        {"bs2", 4294977179ull, "[json.exception.out_of_range.406] number 4294977179 is out of range"},
        {"bs2", true, "[json.exception.type_error.302] type must be number, but is boolean"},
        {"bs2", 9883.5, "[json.exception.type_error.302] type must be integer, but is a floating-point number"},
        {"bs2", "9883", "[json.exception.type_error.302] type must be number, but is string"},
    };
    // 4294977179 is 2^32 + 9883, the redirect port plus a 32-bit wrap; -9883 is refused as out of
    // range, not converted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr.dump() + " " + c.port.dump());
        const json reply = {{"c", 0}, {"t", 14}, {"p", {{"ca", c.ca}, {"srv_addr", c.addr}, {"srv_port", c.port}}}};
        try {
            handle_received_msg(reply, settings, server);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // The CA file still holds just the "CA" written by SetUp, with nothing appended.
        EXPECT_EQ(top.read("var/data/velmo_client/ca.crt"), "CA");
        // In-memory settings keep the address set in SetUp.
        EXPECT_EQ(settings.bootstrap_server, "127.0.0.1");
        EXPECT_EQ(top.read("opt/velmo_client/etc/settings"), "MOD_VELMO_CLIENT_BOOTSTRAPSERVER=bs.example\n");
    }
}

// The record file stores the management server as compact JSON; a missing or unreadable file
// leaves an empty address and port -1.
TEST_F(Session, ManagementServerRecordFile) {
    const std::string path = management_server_path();
    ManagementServer record;
    // No file exists yet, so loading gives the empty defaults.
    load_management_server(record);
    EXPECT_EQ(record.addr, "");
    EXPECT_EQ(record.port, -1);

    // A port of 0 marks the server as unknown, so nothing is saved.
    save_management_server({"ms.example", 0});
    EXPECT_FALSE(file_exists(path)) << "an unknown address never overwrites a stored one";
    save_management_server({"ms.example", 8883});
    EXPECT_EQ(file_read(path), R"({"addr":"ms.example","port":8883})");
    load_management_server(record);
    EXPECT_EQ(record.addr, "ms.example");
    EXPECT_EQ(record.port, 8883);

    // For each bad content, the address is kept when it was read as a string before the port
    // failed; otherwise it stays empty.
    struct Bad {
        const char* content;
        const char* addr;
    } bad[] = {{R"({"addr":"a.example"})", "a.example"}, {"{", ""}, {R"({"addr":1,"port":2})", ""},
               {R"({"addr":"b.example","port":"2"})", "b.example"},
               {R"({"addr":"b.example","port":true})", "b.example"},
               {R"({"addr":"b.example","port":4294976179})", "b.example"},
               {R"({"addr":"b.example","port":-4294958413})", "b.example"},
               {R"({"addr":"b.example","port":1e300})", "b.example"}};
    // Each bad file is moved to a file named with "_err" appended, keeping its text, and one
    // warning naming the original path is logged.
    for (const auto& b : bad) {
        file_write(b.content, path, "w");
        record = ManagementServer{};
        log.clear();
        load_management_server(record);
        EXPECT_EQ(record.addr, b.addr) << b.content;
        // -4294958413 is 8883 - 2^32 and 4294976179 is 8883 + 2^32, values that would land on a
        // valid port if wrapped.
        EXPECT_EQ(record.port, -1) << b.content;
        EXPECT_FALSE(file_exists(path));
        EXPECT_EQ(file_read(path + "_err"), b.content);
        ASSERT_EQ(lines(LOG_WARNING).size(), 1u);
        EXPECT_TRUE(string_starts_with(lines(LOG_WARNING)[0], "Failed to load data from file '" + path + "'. ("));
    }
    // A fractional port is not refused: it is loaded with the fraction cut off, 8883.9 becoming
    // 8883.
    file_write(R"({"addr":"ms.example","port":8883.9})", path, "w");
    load_management_server(record);
    EXPECT_EQ(record.port, 8883) << "a number with a fraction is truncated";
    // Loading does not check the port range; 65536 stays in the record so that state_initial can
    // reject it.
    file_write(R"({"addr":"ms.example","port":65536})", path, "w");
    load_management_server(record);
    EXPECT_EQ(record.port, 65536) << "kept for INITIAL to report as invalid";

    // Clearing affects only the stored file, as the check below shows for the in-memory record.
    record = {"kept.example", 1};
    clear_management_server(record);
    EXPECT_EQ(record.addr, "kept.example") << "clearing deletes the file; the record keeps its values";
}

// A client override naming a version and a URL puts that version into the desired profile; either
// way the next state is SYNC_CONFIG_PROFILE.
TEST_F(Session, ClientOverride) {
    ConfigProfile profile;
    // No URL: the request is logged as an error and ignored.
    auto request = parse_client_override(json::parse(R"({"t":30,"p":{"update_version":"2.0"}})"));
    EXPECT_EQ(handle_client_override(request, profile), AgentState::SYNC_CONFIG_PROFILE);
    EXPECT_TRUE(log.contains(LOG_ERR,
                             "Ignoring a client override request: Invalid URL or Version (url='', version='2.0')."));
    // The ignored request leaves the profile null instead of holding an empty entry.
    EXPECT_TRUE(profile.is_null());

    // With both fields present, the profile gets an entry for the client application with that URL
    // and version.
    request = parse_client_override(json::parse(R"({"t":30,"p":{"update_version":"2.0","update_url":"https://c/u"}})"));
    EXPECT_EQ(handle_client_override(request, profile), AgentState::SYNC_CONFIG_PROFILE);
    EXPECT_TRUE(log.contains(LOG_WARNING, "Current client version is not supported by the server!"));
    EXPECT_TRUE(log.contains(LOG_INFO, "Overriding the desired version with '2.0', url 'https://c/u'."));
    EXPECT_EQ(profile.dump(), R"({"apps":{"velmo_client":{"url":"https://c/u","version":"2.0"}}})");

    // A payload that is not an object is tolerated, and the URL stays empty.
    EXPECT_EQ(parse_client_override(json::parse(R"({"t":30,"p":"x"})")).update_url, "");
    EXPECT_EQ(parse_client_override(json::parse(R"({"t":30})")).type, 30);
    // The type field is required and must be an integer in range; the payload is optional.
    EXPECT_THROW(parse_client_override(json::parse(R"({"p":{}})")), json::exception);
    EXPECT_THROW(parse_client_override(json::parse(R"({"t":"30"})")), json::exception);
    // 4294967326 is 2^32 + 30, which a 32-bit read would wrap to 30.
    EXPECT_THROW(parse_client_override(json::parse(R"({"t":4294967326})")), json::exception) << "never wraps to 30";
    EXPECT_THROW(parse_client_override(json::parse(R"({"t":true})")), json::exception);
    // A URL that is present but not a string is refused, not turned into an empty string.
    EXPECT_THROW(parse_client_override(json::parse(R"({"t":30,"p":{"update_url":1}})")), json::exception);
}
