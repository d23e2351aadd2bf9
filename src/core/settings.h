#pragma once
// The agent's own settings, read once at start from its settings file.
#include <cstdint>
#include <string>
#include <vector>

namespace velmo {

struct AgentSettings {
    uint32_t enabled = 0;
    bool skip_bootstrap = false;
    std::string bootstrap_server;
    uint32_t bootstrap_port = 0;
    uint32_t ssl_disabled = 0;
    std::string log_level;
    uint32_t keepalive_interval = 0;
    uint32_t monitoring_enabled = 0;
    uint32_t monitoring_interval = 0;
};

void read_agent_settings(AgentSettings& settings);
// Rewrites the settings file with the agent's keys only; false when it
// cannot be written.
bool write_agent_settings(const AgentSettings& settings);
void set_bootstrap_server(AgentSettings& settings, const std::string& host);
void set_bootstrap_port(AgentSettings& settings, uint32_t port);

// The one description of every key of the settings file: the reader's checks,
// the operator's config check and the README's reference all come from it.
enum class SettingKind { Flag, Number, Host, LogLevel };
struct SettingSpec {
    const char* key;
    SettingKind kind;
    uint32_t min, max;  // a Number's valid range
    bool capped;        // a Number beyond max is used as max
    const char* unit;   // of a Number: "seconds", "minutes", "" (a port)
    const char* absent; // what the agent does when the key is absent
    const char* meaning;
};
const std::vector<SettingSpec>& agent_settings_table();

// Every value of the settings file that the reader cannot take as intended, in
// words naming the key, the value, the valid range and what the agent uses
// instead; a missing file, an unknown key of the agent and a key given twice
// too. Empty when all is well. With a key, only that key's problems and the
// missing file (the watchdog reads one key).
std::vector<std::string> agent_settings_problems(const char* only_key = nullptr);

}  // namespace velmo
