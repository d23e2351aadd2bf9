/*
 * Formats printf-style log lines and hands each to the sink that set_log_sink installed or, when
 * none is, to syslog. The sink is shared by all threads under one mutex, which is taken only to
 * test and call the sink, never while formatting.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/exception.h"

namespace velmo {
namespace {
std::mutex sink_mutex;
LogSink sink;
}  // namespace

void set_log_sink(LogSink s) {
    std::lock_guard<std::mutex> lock(sink_mutex);
    sink = std::move(s);
}

void vlog(int priority, const char* format, ...) {
    {
        // A line the log level masks is not even formatted: a debug line may carry a whole 1 MiB payload.
        std::lock_guard<std::mutex> lock(sink_mutex);
        // setlogmask(0) only reads the mask; with a sink set every line is formatted, since the
        // mask filters syslog alone.
        if (!sink && !(LOG_MASK(LOG_PRI(priority)) & setlogmask(0))) return;
    }
    char small[512];
    va_list args;
    va_start(args, format);
    va_list copy;
    // vsnprintf consumes args, so a copy is kept for a second pass: a 600-byte line returns n=600
    // and is formatted again into 601 bytes.
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string line;
    if (n < 0) {
        va_end(copy);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        line.assign(small, static_cast<size_t>(n));
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        vsnprintf(big.data(), big.size(), format, copy);
        line.assign(big.data(), static_cast<size_t>(n));
    }
    va_end(copy);
    {
        std::lock_guard<std::mutex> lock(sink_mutex);
        if (sink) {
            // The sink runs with the mutex held, so a sink that logs through vlog or calls
            // set_log_sink would deadlock.
            sink(priority, line);
            return;
        }
    }
    syslog(priority, "%s", line.c_str());
}


int string_to_syslogLevel(const std::string& level) {
    if (level == "error") return LOG_ERR;
    if (level == "warning") return LOG_WARNING;
    if (level == "info") return LOG_INFO;
    if (level == "debug" || level == "trace") return LOG_DEBUG;
    throw VelmoException("string_to_syslogLevel: Could not translate '%s' to log level.", level.c_str());
}

}  // namespace velmo
