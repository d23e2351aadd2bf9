/*
 * Unit tests for the state-machine driver. run_state_machine is given a StateMachine whose
 * handlers and persisted members are test lambdas. The tests check the order in which handlers
 * run, how the greeted flag follows GREET_SERVER and BOOTSTRAP, that persisted members are loaded
 * before the first handler and saved after EXIT, and the 300-second pause after a handler throws.
 * A FakeClock records requested sleeps instead of waiting, and the looping tests end by setting
 * SIGTERM_ARRIVED from a sleep hook. state_exit, make_schedule and state_to_string are called
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "client/driver.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/signals.h"
#include "core/utils.h"
#include "support/test_support.h"

using namespace velmo;

namespace {

// Every test starts without SIGTERM; tests that raise it reset it after.
struct DriverTest : ::testing::Test {
    void SetUp() override { SIGTERM_ARRIVED = 0; }
    void TearDown() override { SIGTERM_ARRIVED = 0; }
    // These fields are built fresh for each test, so log lines captured in one test never reach
    // another.
    test::TopDir top;
    test::LogCapture log;
    AgentSettings settings;
};

// Collects, in logged order, the captured lines that begin with prefix; with "State: " it gives
// the sequence of states the driver logged.
std::vector<std::string> texts(const test::LogCapture& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
        if (string_starts_with(l.text, prefix)) out.push_back(l.text);
    return out;
}

}  // namespace

// CONNECT_TO_MS counts its calls and goes to GREET_SERVER, then BOOTSTRAP, then EXIT. The run is
// therefore I, B, C, G, C, B, C, and each entry records whether rt.greeted was set when that
// handler was entered.
TEST_F(DriverTest, RunsHandlersInTurnAndTracksTheGreetedFlag) {
    test::FakeClock clock;
    std::vector<std::string> seen;
    StateMachine m;
    // step builds a handler that records its letter and the flag, then returns next. name and next
    // are copied into the handler because step's own parameters end when step returns.
    auto step = [&](const char* name, AgentState next) {
        return [&seen, name, next](AgentRuntime& rt) {
            seen.push_back(std::string(name) + (rt.greeted ? "+" : "-"));
            return next;
        };
    };
    int connects = 0;
    m.handlers[AgentState::INITIAL] = step("I", AgentState::BOOTSTRAP);
    m.handlers[AgentState::BOOTSTRAP] = step("B", AgentState::CONNECT_TO_MS);
    m.handlers[AgentState::GREET_SERVER] = step("G", AgentState::CONNECT_TO_MS);
    m.handlers[AgentState::CONNECT_TO_MS] = [&](AgentRuntime& rt) {
        seen.push_back(std::string("C") + (rt.greeted ? "+" : "-"));
        if (++connects == 1) return AgentState::GREET_SERVER;
        return connects == 2 ? AgentState::BOOTSTRAP : AgentState::EXIT;
    };
    run_state_machine(settings, m);
    EXPECT_EQ(seen, (std::vector<std::string>{"I-", "B-", "C-", "G-", "C+", "B+", "C-"}))
        << "greeted is set after GREET_SERVER and cleared after BOOTSTRAP";
    EXPECT_EQ(texts(log, "State: ").back(), "State: 'EXIT'");
    // No handler threw, so the driver never asked the clock to sleep.
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(DriverTest, LoadsAndSavesPersistedMembersInOrder) {
    test::FakeClock clock;
    std::vector<std::string> calls;
    StateMachine m;
    for (const char* name : {"reboot", "sync", "history"})
        m.persisted.push_back({[&calls, name](AgentContext&) { calls.push_back(std::string("load ") + name); },
                               [&calls, name](AgentContext&) { calls.push_back(std::string("save ") + name); }});
    // The loads here change nothing, so INITIAL sees the context's defaults: reboot request id -1
    // with its response marked sent, port -1, a full report pending and a null config profile.
    m.handlers[AgentState::INITIAL] = [&](AgentRuntime& rt) {
        EXPECT_EQ(rt.context.reboot_request.request_id, -1);
        EXPECT_TRUE(rt.context.reboot_request.response_sent);
        EXPECT_EQ(rt.context.management_server.port, -1);
        EXPECT_TRUE(rt.context.full_report_pending);
        EXPECT_TRUE(rt.context.config_profile.is_null());
        calls.push_back("INITIAL");
        return AgentState::EXIT;
    };
    run_state_machine(settings, m);
    // Every load runs before the first handler and every save runs after EXIT, each in the order
    // the members were pushed.
    EXPECT_EQ(calls, (std::vector<std::string>{"load reboot", "load sync", "load history", "INITIAL", "save reboot",
                                               "save sync", "save history"}));
}

// BOOTSTRAP always throws. Each throw logs the critical error, sleeps 300 seconds and restarts at
// INITIAL, which is why passes counts INITIAL calls.
TEST_F(DriverTest, ARaisingHandlerIsRetriedFromInitialEvery300Seconds) {
    test::FakeClock clock;
    int passes = 0;
    StateMachine m;
    m.handlers[AgentState::INITIAL] = [&](AgentRuntime&) -> AgentState {
        ++passes;
        return AgentState::BOOTSTRAP;
    };
    m.handlers[AgentState::BOOTSTRAP] = [](AgentRuntime&) -> AgentState { throw VelmoException("broken %d", 7); };
    // The hook runs after the sleep is recorded, so the size is 3 during the third sleep; the test
    // expects exactly three sleeps.
    clock.on_sleep([&](unsigned) {
        if (clock.sleeps().size() == 3) SIGTERM_ARRIVED = 1;
    });
    run_state_machine(settings, m);
    EXPECT_EQ(clock.sleeps(), (std::vector<unsigned>{300, 300, 300})) << "never a busy loop";
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(log.count("Critical error: 'broken 7'"), 3u);
    EXPECT_EQ(log.count("Operations will resume in 300 seconds."), 3u);
    auto states = texts(log, "State: ");
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 1], "State: 'INITIAL'") << "SIGTERM is seen at the top of the next pass";
}

TEST_F(DriverTest, AStateWithoutHandlerIsACriticalError) {
    test::FakeClock clock;
    StateMachine m;
    // 42 has no entry in handlers, so the driver takes the error path and logs the state name as
    // UNKNOWN.
    m.handlers[AgentState::INITIAL] = [](AgentRuntime&) { return static_cast<AgentState>(42); };
    // The first error sleep raises SIGTERM and ends the run.
    clock.on_sleep([](unsigned) { SIGTERM_ARRIVED = 1; });
    run_state_machine(settings, m);
    EXPECT_TRUE(log.contains(LOG_ERR, "Critical error: 'Unsupported state: 42'"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "State: 'UNKNOWN'"));
}

// Only save functions are given, together with a null client. Each save that throws is logged with
// the state_exit prefix, and the saves after it still run, so both first and fourth complete.
TEST_F(DriverTest, StateExitTriesEveryRecordWhenOneCannotBeSaved) {
    std::unique_ptr<MqttClientVelmo> none;
    AgentContext context;
    std::vector<std::string> calls;
    std::vector<PersistedMember> persisted = {
        {nullptr, [&](AgentContext&) { calls.push_back("first"); }},
        {nullptr, [&](AgentContext&) -> void { throw VelmoException("disk full"); }},
        {nullptr, [&](AgentContext&) -> void { throw VelmoException("still full"); }},
        {nullptr, [&](AgentContext&) { calls.push_back("fourth"); }},
    };
    ExitRequest request;
    state_exit(none, context, request, persisted);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "fourth"}));
    EXPECT_TRUE(log.contains(LOG_ERR, "state_exit: 'disk full'"));
    EXPECT_TRUE(log.contains(LOG_ERR, "state_exit: 'still full'"));
}

// The FakeClock starts at 1000000. make_schedule(5) gives 5 * 60 = 300 seconds; the first report
// falls in [1000000, 1000030), while the full report and local check are due at once. In the loop,
// 35791394 minutes is 2147483640 s, just under INT32_MAX = 2147483647; 35791395 is 2147483700 and
// is clamped; 71582789 is 4294967340, which would wrap to 44 in 32 bits.
TEST_F(DriverTest, ScheduleStartsFromTheMonitoringInterval) {
    test::FakeClock clock(1000000);
    Schedule s = make_schedule(5);
    EXPECT_EQ(s.report_period, 300);
    EXPECT_GE(s.next_report_time, 1000000);
    EXPECT_LT(s.next_report_time, 1000030);
    EXPECT_EQ(s.next_full_report_time, 1000000);
    EXPECT_EQ(s.next_local_check_time, 1000000);
    // A period beyond the 32-bit range of seconds (a huge setting, or -1 read
    // as an unsigned number) is the longest one, never a wrapped short one.
    for (uint32_t minutes : {0u, 35791394u, 35791395u, 71582789u, 4294967295u})
        EXPECT_EQ(make_schedule(minutes).report_period, std::min<int64_t>(minutes * int64_t{60}, INT32_MAX)) << minutes;
    // A value with no name, here 8, gives UNKNOWN.
    EXPECT_STREQ(state_to_string(AgentState::HANDLE_MANAGEMENT_COMMANDS), "HANDLE_MANAGEMENT_COMMANDS");
    EXPECT_STREQ(state_to_string(static_cast<AgentState>(8)), "UNKNOWN");
}
