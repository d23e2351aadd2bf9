/*
 * Keeps the status fields in one record for the whole process, guarded by a mutex and indexed by
 * StatusField. status_set changes a field and raises the changed flag, and status_flush rewrites
 * the whole file only while that flag is set. status_load fills the fields from the previous run's
 * file.
 */
#include "core/status_file.h"

#include <array>
#include <cstdio>
#include <mutex>

#include "core/paths.h"
#include "core/settings_file.h"
#include "core/utils.h"

namespace velmo {
namespace {

// The key order must match the StatusField order, since a field's enum value is its index both
// here and in Record::values.
const char* const kKeys[] = {"state",        "server",      "connected_since", "connect_error",      "last_command",
                             "last_answer",  "last_sync",   "last_report",     "certificate_expires"};
constexpr size_t kFields = sizeof kKeys / sizeof kKeys[0];

struct Record {
    std::mutex mutex;
    std::array<std::string, kFields> values;
    // Starts true, so the first flush writes the file even when no field was set.
    bool changed = true;
};

Record& record() {
    static Record r;
    return r;
}

}  // namespace

std::string status_file_path() { return data_path("status"); }

void status_load() {
    FILE* f = fopen(status_file_path().c_str(), "r");
    if (!f) return;
    const auto entries = settings_entries(f);
    fclose(f);
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Starts at LastCommand, so the four fields before it keep this run's values. When a key
    // appears twice, its last value wins.
    for (size_t i = static_cast<size_t>(StatusField::LastCommand); i < kFields; ++i)
        for (const auto& entry : entries)
            if (entry.first == kKeys[i]) r.values[i] = entry.second;
    r.changed = true;
}

void status_set(StatusField field, const std::string& value) {
    // One line each, as the reader takes it, and no control byte: `etc/init status` prints the values on an
    // operator's terminal.
    std::string line = printable_line(value);
    for (char& c : line)
        if (c == '"') c = ' ';
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::string& slot = r.values[static_cast<size_t>(field)];
    if (slot == line) return;
    slot = line;
    r.changed = true;
}

void status_flush() {
    Record& r = record();
    std::string text;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // The text is built under the lock and written after the lock is released, so a slow disk
        // never holds up status_set.
        if (!r.changed) return;
        for (size_t i = 0; i < kFields; ++i) text += std::string(kKeys[i]) + "=" + r.values[i] + "\n";
        r.changed = false;
    }
    try {
        file_write(text, status_file_path(), "w", 0644);
    } catch (const std::exception&) {
        // A full disk must not stop the agent; the next change tries again.
        std::lock_guard<std::mutex> lock(r.mutex);
        r.changed = true;
    }
}

}  // namespace velmo
