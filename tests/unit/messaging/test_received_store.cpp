// Received commands kept on disk until the command loop has handled them.
#include <gtest/gtest.h>

#include <memory>

#include "core/log.h"
#include "core/utils.h"
#include "messaging/mqtt_client.h"
#include "messaging/received_store.h"
#include "support/test_support.h"

using namespace velmo;

namespace {

struct Kept {
    std::string payload, topic;
    int qos;
    bool retained;
    bool operator==(const Kept& o) const {
        return payload == o.payload && topic == o.topic && qos == o.qos && retained == o.retained;
    }
};

std::vector<Kept> kept(const std::deque<MqttMessage>& messages) {
    std::vector<Kept> out;
    for (const auto& m : messages) out.push_back({m.payload, m.topic, m.qos, m.retained});
    return out;
}

struct Store : ::testing::Test {
    test::TopDir top;
    test::LogCapture log;
    std::string dir = top.path() + "/received/";
};

}  // namespace

TEST_F(Store, CommandsOutliveTheRunInTheirOrderUntilHandled) {
    const std::string with_nul("{\"id\":2,\"p\":\"a\0b\",\"t\":99}", 25);
    std::vector<MqttMessage> arrived = {
        {R"({"id":1,"t":8})", "sr/cmd/dev/snapshot", 2, false},
        {R"({"c":0,"t":13})", "sr/bootstrap/dev", 2, false},  // a bootstrap reply is never kept
        {with_nul, "sr/cmd/dev/x", 2, false},
        {"\xff\xfe", "sr/cmd/dev/\xff", 2, false},  // any bytes
        {R"({"id":3,"t":42})", "sr/greetings/dev", 1, true},
    };
    {
        ReceivedStore store(dir);
        EXPECT_TRUE(store.load().empty());
        for (auto& m : arrived) store.keep(m);
        EXPECT_EQ(arrived[1].stored_as, 0u);
    }

    // The next run: what is left comes first, through the session that takes it.
    auto store = std::make_shared<ReceivedStore>(dir);
    MqttClientVelmo::Held held;
    held.received = store->load();
    held.store = store;
    EXPECT_EQ(kept(held.received), (std::vector<Kept>{{arrived[0].payload, "sr/cmd/dev/snapshot", 2, false},
                                                      {with_nul, "sr/cmd/dev/x", 2, false},
                                                      {"\xff\xfe", "sr/cmd/dev/\xef\xbf\xbd", 2, false},
                                                      {arrived[4].payload, "sr/greetings/dev", 1, true}}));
    EXPECT_TRUE(log.contains(LOG_INFO, "4 commands received by an earlier run wait to be handled."));
    MqttClientVelmo client("dev", "", 60, 30);
    client.keep_held_messages(std::move(held));
    MqttMessage taken;
    ASSERT_TRUE(client.receive(taken, 0).ok());
    EXPECT_EQ(taken.payload, arrived[0].payload);
    EXPECT_EQ(ReceivedStore(dir).load().size(), 4u) << "taken, not yet handled: a crash now leaves it to the next run";
    client.release(taken);
    MqttMessage later{R"({"id":4,"t":6})", "sr/cmd/dev/reboot", 2, false};
    store->keep(later);  // numbered after those of the earlier run

    const auto left = ReceivedStore(dir).load();
    EXPECT_EQ(kept(left), (std::vector<Kept>{{with_nul, "sr/cmd/dev/x", 2, false},
                                             {"\xff\xfe", "sr/cmd/dev/\xef\xbf\xbd", 2, false},
                                             {arrived[4].payload, "sr/greetings/dev", 1, true},
                                             {later.payload, "sr/cmd/dev/reboot", 2, false}}));
}

TEST_F(Store, KeepsAtMostItsLimitsAndDropsWhatItCannotRead) {
    ReceivedStore store(dir);
    std::vector<MqttMessage> flood(ReceivedStore::kMaxMessages + 1, MqttMessage{"{}", "sr/cmd/dev/x", 2, false});
    for (auto& m : flood) store.keep(m);
    EXPECT_NE(flood[ReceivedStore::kMaxMessages - 1].stored_as, 0u);
    EXPECT_EQ(flood.back().stored_as, 0u) << "beyond the count: in memory only";
    EXPECT_EQ(log.count("More than 256 commands or 4194304 bytes received and not yet handled: the next are kept in "
                        "memory only."), 1u);
    store.release(flood[0]);
    MqttMessage big{std::string(ReceivedStore::kMaxBytes, 'x'), "sr/cmd/dev/x", 2, false};
    store.keep(big);
    EXPECT_EQ(big.stored_as, 0u) << "beyond the bytes";
    MqttMessage small{"{}", "sr/cmd/dev/x", 2, false};
    store.keep(small);
    EXPECT_NE(small.stored_as, 0u) << "room again";

    for (const auto& m : flood) store.release(m);
    store.release(small);
    file_write("{not json", dir + "00000000000000000900", "w");
    file_write(R"({"qos":1,"retained":false})" "\npayload", dir + "00000000000000000901", "w");
    file_write("notes", dir + "README", "w");  // not one of ours: left alone
    // A name past the counter's range: damaged too, not an end of the agent.
    file_write(R"({"qos":1,"retained":false,"topic":"sr/cmd/dev/x"})" "\n{}", dir + "99999999999999999999", "w");
    log.clear();
    EXPECT_TRUE(ReceivedStore(dir).load().empty());
    ASSERT_EQ(log.lines().size(), 3u);
    for (const auto& line : log.lines())
        EXPECT_TRUE(line.priority == LOG_WARNING && string_starts_with(line.text, "Failed to load data from file '" + dir))
            << line.text;
    EXPECT_FALSE(file_exists(dir + "00000000000000000900"));
    EXPECT_FALSE(file_exists(dir + "00000000000000000901"));
    EXPECT_FALSE(file_exists(dir + "99999999999999999999"));
    EXPECT_TRUE(file_exists(dir + "README"));
}

TEST_F(Store, AnswersNotYetDeliveredOutliveTheRunUntilNoneIsLeft) {
    const MqttMessage snapshot{R"({"c":0,"id":5,"p":{"snapshot":"e30="},"t":9})", "sr/dev/cmd/snapshot", 1, false};
    const MqttMessage unsupported{R"({"c":4,"id":6,"t":16})", "sr/dev/cmd/x", 1, false};
    const MqttMessage huge{std::string(ReceivedStore::kMaxBytes, 'x'), "sr/dev/cmd/snapshot", 1, false};
    {
        ReceivedStore store(dir);
        // An answer beyond the limit stays in memory only; it takes no room from those after it.
        store.keep_answers({snapshot, huge, unsupported});
    }
    ReceivedStore store(dir);
    EXPECT_TRUE(store.load().empty()) << "answers are not commands";
    const auto answers = store.load_answers(store.load());
    EXPECT_EQ(kept({answers.begin(), answers.end()}),
              (std::vector<Kept>{{snapshot.payload, snapshot.topic, 1, false},
                                 {unsupported.payload, unsupported.topic, 1, false}}));
    EXPECT_TRUE(log.contains(LOG_INFO, "2 answers of an earlier run wait to be sent."));

    store.keep_answers({});  // all delivered
    EXPECT_TRUE(ReceivedStore(dir).load_answers({}).empty());
    EXPECT_FALSE(file_exists(dir + "answers"));

    file_write(R"([{"payload":"{}","qos":7,"retained":false,"topic":"sr/dev/cmd/x"}])", dir + "answers", "w");
    log.clear();
    EXPECT_TRUE(ReceivedStore(dir).load_answers({}).empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(string_starts_with(log.lines()[0].text, "Failed to load data from file '" + dir + "answers'"));
    EXPECT_FALSE(file_exists(dir + "answers"));
}

// A run that ended between holding an answer and releasing its command leaves both: the command's next handling
// answers it, so the held copy is not loaded. Only an answer to that command is left out, and never a Reboot's.
TEST_F(Store, AnswersToCommandsStillKeptAreLeftToTheirHandling) {
    const std::deque<MqttMessage> commands{{R"({"id":5,"t":8})", "sr/cmd/dev/snapshot", 1, false},
                                           {R"({"id":6,"t":99})", "sr/cmd/dev/x", 1, false},
                                           {R"({"id":8,"t":6})", "sr/cmd/dev/reboot", 1, false}};
    const struct {
        const char* payload;
        bool loaded;
    } cases[] = {
        {R"({"c":1,"id":5,"t":9})", false},   // the snapshot's answer
        {R"({"c":4,"id":6,"t":16})", false},  // the unsupported command's answer
        {R"({"c":4,"id":5,"t":16})", false},  // the snapshot refused as unsupported
        {R"({"c":0,"id":5,"t":11})", true},   // an ApplyConfig's answer with the same id
        {R"({"c":0,"id":7,"t":9})", true},    // another snapshot's answer
        {R"({"c":0,"id":8,"t":7})", true},    // a Reboot's: its next handling ignores a Reboot answered already
    };
    for (const auto& c : cases) {
        ReceivedStore(dir).keep_answers({{c.payload, "sr/dev/cmd/snapshot", 1, false}});
        EXPECT_EQ(ReceivedStore(dir).load_answers(commands).size(), c.loaded ? 1u : 0u) << c.payload;
    }
}
