/*
 * Reads and writes the agent's AgentSettings through the KEY=VALUE helpers, and checks the
 * settings file against agent_settings_table. read_agent_settings takes each key's first value as
 * the lookups return it. write_agent_settings rewrites the whole file through AtomicFileWriter and
 * commits last. agent_settings_problems reads the same file in the same way, so each problem it
 * reports states what the reader actually uses.
 */
#include "core/settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/paths.h"
#include "core/settings_file.h"
#include "core/utils.h"

namespace velmo {

void read_agent_settings(AgentSettings& s) {
    // A missing file reads like a file without any key: the lookups see no file. Nor does a FIFO planted in its
    // place hold the start.
    FILE* f = fopen_regular(settings_file_path(), kLargestConfigFile);
    s.enabled = settings_read_uint(f, "MOD_VELMO_CLIENT_ENABLED");
    s.skip_bootstrap = settings_read_uint(f, "MOD_VELMO_CLIENT_SKIP_BOOTSTRAP") != 0;
    s.bootstrap_server = settings_read_string(f, "MOD_VELMO_CLIENT_BOOTSTRAPSERVER");
    s.bootstrap_port = settings_read_uint(f, "MOD_VELMO_CLIENT_BOOTSTRAPPORT");
    s.ssl_disabled = settings_read_uint(f, "MOD_VELMO_CLIENT_SSL_DISABLED");
    s.log_level = settings_read_string(f, "MOD_VELMO_CLIENT_LOGLEVEL");
    s.keepalive_interval = settings_read_uint(f, "MOD_VELMO_CLIENT_KEEPALIVE_INTERVAL");
    s.monitoring_enabled = settings_read_uint(f, "MOD_VELMO_CLIENT_MONITORING_ENABLED");
    s.monitoring_interval = settings_read_uint(f, "MOD_VELMO_CLIENT_MONITORING_INTERVAL");
    if (f) fclose(f);
}

bool write_agent_settings(const AgentSettings& s) {
    AtomicFileWriter writer(settings_file_path());
    FILE* f = writer.file();
    if (!f) return false;
    // SSL_DISABLED is written only when set, so a file written with it off carries no such line.
    if (s.ssl_disabled) settings_write_bool(f, "MOD_VELMO_CLIENT_SSL_DISABLED", s.ssl_disabled);
    settings_write_bool(f, "MOD_VELMO_CLIENT_ENABLED", s.enabled);
    settings_write_bool(f, "MOD_VELMO_CLIENT_SKIP_BOOTSTRAP", s.skip_bootstrap);
    settings_write_string(f, "MOD_VELMO_CLIENT_BOOTSTRAPSERVER", s.bootstrap_server);
    // present=true writes 0 as "=0" rather than as an empty value.
    settings_write_uint(f, "MOD_VELMO_CLIENT_BOOTSTRAPPORT", s.bootstrap_port, true);
    settings_write_string(f, "MOD_VELMO_CLIENT_LOGLEVEL", s.log_level);
    settings_write_uint(f, "MOD_VELMO_CLIENT_KEEPALIVE_INTERVAL", s.keepalive_interval, true);
    settings_write_bool(f, "MOD_VELMO_CLIENT_MONITORING_ENABLED", s.monitoring_enabled);
    settings_write_uint(f, "MOD_VELMO_CLIENT_MONITORING_INTERVAL", s.monitoring_interval, true);
    return writer.commit();
}

namespace {

// Keys with this prefix that are not in the table are reported as unknown; other keys are left
// alone.
constexpr char kPrefix[] = "MOD_VELMO_CLIENT_";

std::string quoted(const std::string& key, const std::string& value) { return key + "='" + value + "'"; }

// E.g. the port gives "1 to 65535" and the keep-alive gives "0 to 65535 seconds"; a unit of ""
// adds nothing.
std::string number_range(const SettingSpec& spec) {
    std::string text = std::to_string(spec.min) + " to " + std::to_string(spec.max);
    if (*spec.unit) text += std::string(" ") + spec.unit;
    return text;
}

// Only letters, digits and . - : _ are allowed, so a value with a space, quote or slash is
// refused; an empty value is refused too.
bool is_host_text(const std::string& value) {
    if (value.empty()) return false;
    for (char c : value)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '_') return false;
    return true;
}

// What is wrong with the value of one key, or "" when nothing is.
std::string value_problem(const SettingSpec& spec, const std::string& value, FILE* file) {
    // Each message names the value and what the reader uses, which is found by reading the key
    // back through settings_read_uint exactly as read_agent_settings does.
    const std::string key = spec.key;
    switch (spec.kind) {
        case SettingKind::Flag: {
            if (value == "0" || value == "1") return "";
            // E.g. "yes" reads as 0 and is reported as off, while "2" reads as 2 and is reported
            // as on.
            const unsigned used = settings_read_uint(file, spec.key);
            return quoted(key, value) + " is not 0 or 1; it is taken as " + (used ? "1 (on)" : "0 (off)");
        }
        case SettingKind::Number: {
            const unsigned used = settings_read_uint(file, spec.key);
            const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
            // A value such as "12a" is not a whole number, yet the reader takes its leading
            // digits, so the message says "12 is used".
            if (!digits)
                return quoted(key, value) + " is not a whole number (valid: " + number_range(spec) + "); " +
                       std::to_string(used) + " is used";
            // The value is digits only here, so used is the value itself, or UINT_MAX when it
            // overflows, which falls outside each range of the table.
            if (used >= spec.min && used <= spec.max) return "";
            // E.g. a keep-alive of "70000" is capped and reported as "65535 is used"; a port of
            // "70000" is not capped and gets its absent text, "the agent cannot bootstrap".
            if (spec.capped && used > spec.max)
                return quoted(key, value) + " is out of range (valid: " + number_range(spec) + "); " +
                       std::to_string(spec.max) + " is used";
            return quoted(key, value) + " is out of range (valid: " + number_range(spec) + "); " + spec.absent;
        }
        case SettingKind::Host:
            if (is_host_text(value)) return "";
            return quoted(key, value) + " is not a host name or address; " + spec.absent;
        case SettingKind::LogLevel:
            if (value == "error" || value == "warning" || value == "info" || value == "debug" || value == "trace")
                return "";
            return quoted(key, value) + " is not one of error, warning, info, debug, trace; " + spec.absent;
    }
    return "";
}

}  // namespace

const std::vector<SettingSpec>& agent_settings_table() {
    // A function-local static, built once on first call. The fields are, in order: key, kind, min,
    // max, capped, unit, absent, meaning; absent also ends value_problem's messages for values the
    // reader cannot use.
    static const std::vector<SettingSpec> table = {
        {"MOD_VELMO_CLIENT_ENABLED", SettingKind::Flag, 0, 1, false, "", "the agent is disabled",
         "1: the watchdog starts and keeps the agent running; 0: the watchdog does nothing"},
        {"MOD_VELMO_CLIENT_SKIP_BOOTSTRAP", SettingKind::Flag, 0, 1, false, "", "the agent bootstraps",
         "1: connect to the stored management server without asking the bootstrap server"},
        {"MOD_VELMO_CLIENT_BOOTSTRAPSERVER", SettingKind::Host, 0, 0, false, "",
         "the agent cannot bootstrap", "host name or address of the bootstrap server"},
        {"MOD_VELMO_CLIENT_BOOTSTRAPPORT", SettingKind::Number, 1, 65535, false, "",
         "the agent cannot bootstrap", "TLS port of the bootstrap server"},
        {"MOD_VELMO_CLIENT_SSL_DISABLED", SettingKind::Flag, 0, 1, false, "", "TLS is used",
         "1: plain TCP to the management server (the bootstrap always uses TLS); for tests only"},
        {"MOD_VELMO_CLIENT_LOGLEVEL", SettingKind::LogLevel, 0, 0, false, "", "the agent does not start",
         "how much the agent logs; trace is debug with the MQTT library's protocol trace"},
        {"MOD_VELMO_CLIENT_KEEPALIVE_INTERVAL", SettingKind::Number, 0, 65535, true, "seconds",
         "0 is used (keep-alive off)", "MQTT keep-alive interval; 0 turns keep-alive off"},
        {"MOD_VELMO_CLIENT_MONITORING_ENABLED", SettingKind::Flag, 0, 1, false, "", "no metrics are reported",
         "1: report the metrics the configuration profile asks for"},
        {"MOD_VELMO_CLIENT_MONITORING_INTERVAL", SettingKind::Number, 0, 35791394, true, "minutes",
         "0 is used (a report every 60 seconds)", "metrics report period; below 1 minute a report every 60 seconds"},
    };
    return table;
}

std::vector<std::string> agent_settings_problems(const char* only_key) {
    std::vector<std::string> problems;
    const std::string path = settings_file_path();
    FILE* f = fopen_regular(path, kLargestConfigFile);
    // With no readable file, this one problem is returned whatever only_key is, since every key
    // then takes its default.
    if (!f) {
        problems.push_back("Settings file '" + path + "' cannot be read (" + open_error_text(errno) +
                           "): every setting takes its default, so the agent is disabled, has no bootstrap "
                           "server and does not start");
        return problems;
    }
    // Drops empty problems, so value_problem's "" adds nothing; with only_key set, it also drops
    // the problems of other keys.
    auto add = [&](const std::string& key, const std::string& problem) {
        if (!problem.empty() && (!only_key || key == only_key)) problems.push_back(problem);
    };
    const auto& table = agent_settings_table();
    std::set<std::string> seen;
    for (const auto& entry : settings_entries(f)) {
        std::string key = entry.first;
        // Uppercased because the lookups match keys without case: "mod_velmo_client_enabled" is
        // the same setting and is counted once in seen, under the table's spelling.
        for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        const bool known = std::any_of(table.begin(), table.end(), [&](const SettingSpec& s) { return key == s.key; });
        if (!known) {
            if (key.compare(0, sizeof kPrefix - 1, kPrefix) == 0)
                add(key, quoted(entry.first, entry.second) + " is not a setting of the agent; it is ignored");
            continue;
        }
        // A second line for a known key is reported with the first value, because the lookup stops
        // at the first match.
        if (!seen.insert(key).second)
            add(key, key + " is given more than once; its first value '" + settings_read_string(f, key.c_str()) +
                         "' is used");
    }
    // Any nonzero value skips bootstrap, as in read_agent_settings.
    const bool skip_bootstrap = settings_read_uint(f, "MOD_VELMO_CLIENT_SKIP_BOOTSTRAP") != 0;
    for (const SettingSpec& spec : table) {
        // Without bootstrap, the bootstrap server's host and port are not used.
        const bool bootstrap_key = spec.kind == SettingKind::Host ||
                                   std::string(spec.key) == "MOD_VELMO_CLIENT_BOOTSTRAPPORT";
        // The log level is always needed; the bootstrap host and port are needed only when
        // bootstrap is not skipped.
        const bool needed = spec.kind == SettingKind::LogLevel || (bootstrap_key && !skip_bootstrap);
        const std::string value = settings_read_string(f, spec.key);
        // A missing key is reported only when it is needed; the others just take their defaults.
        if (!seen.count(spec.key)) {
            if (needed) add(spec.key, std::string(spec.key) + " is not set; " + spec.absent);
        } else if (needed || !bootstrap_key || !value.empty()) {
            add(spec.key, value_problem(spec, value, f));
        }
    }
    fclose(f);
    return problems;
}

void set_bootstrap_server(AgentSettings& s, const std::string& host) { s.bootstrap_server = host; }
void set_bootstrap_port(AgentSettings& s, uint32_t port) { s.bootstrap_port = port; }

}  // namespace velmo
