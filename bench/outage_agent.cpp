// The real agent on a clock whose pauses take no time, for bench/long_outage: a week of connection and
// bootstrap attempts against servers that refuse them passes in seconds, while everything else (the MQTT
// library's own timers, the network, the router's tools) runs as usual. After every state handler it logs
//   "outage: t=S state=NEXT held=N held_bytes=B queued=Q queued_bytes=C rss_kib=K"
// with the seconds on that clock since the start, what the session holds for resending and in its receive
// queue, and the process's resident memory.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "client/agent_machine.h"
#include "client/agent_main.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/signals.h"

namespace velmo {
namespace {

class SkippingClock final : public Clock {
public:
    time_t now() override { return time(nullptr) + skipped_.load(); }
    int64_t monotonic_ms() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec + skipped_.load()) * 1000 + ts.tv_nsec / 1000000;
    }
    void sleep_seconds(unsigned s) override {
        if (!SIGTERM_ARRIVED) skipped_ += s;
    }
    void pause_seconds(unsigned s) override { skipped_ += s; }

private:
    std::atomic<int64_t> skipped_{0};
};

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) {
    using namespace velmo;
    static SkippingClock skipping;
    set_clock(&skipping);
    const time_t start = now();
    StateMachine machine = agent_state_machine();
    for (auto& entry : machine.handlers) {
        entry.second = [inner = entry.second, start](AgentRuntime& rt) {
            const AgentState next = inner(rt);
            size_t held_bytes = 0;
            for (const auto& m : rt.client->failed_messages()) held_bytes += m.topic.size() + m.payload.size();
            vlog(LOG_INFO, "outage: t=%lld state=%s held=%zu held_bytes=%zu queued=%zu queued_bytes=%zu rss_kib=%ld",
                 static_cast<long long>(now() - start), state_to_string(next), rt.client->failed_message_count(),
                 held_bytes, rt.client->queued_message_count(), rt.client->queued_bytes(), rss_kib());
            return next;
        };
    }
    return agent_main(argc, argv, machine);
}
