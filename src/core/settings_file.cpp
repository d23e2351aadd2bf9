#include "core/settings_file.h"

#include <strings.h>

#include <climits>
#include <cstring>

namespace velmo {
namespace {

// One process-wide line buffer: the lookup is not re-entrant, and only the
// thread that reads the settings files uses it.
char line_buffer[16384];

// Splits the line in the buffer into its key (the buffer) and its value: the
// line ends at CR, LF or its last double quote, the key at the first '='; one
// double quote opening the value is dropped. Null for a line without '='.
const char* split_line() {
    if (char* p = strchr(line_buffer, '\r')) *p = '\0';
    if (char* p = strchr(line_buffer, '\n')) *p = '\0';
    if (char* p = strrchr(line_buffer, '"')) *p = '\0';
    char* eq = strchr(line_buffer, '=');
    if (!eq) return nullptr;
    *eq = '\0';
    const char* value = eq + 1;
    if (*value == '"') ++value;
    return value;
}

const char* lookup(FILE* file, const char* key) {
    if (!file) return nullptr;
    rewind(file);
    while (fgets(line_buffer, sizeof line_buffer, file)) {
        const char* value = split_line();
        if (value && strcasecmp(line_buffer, key) == 0) return value;
    }
    return nullptr;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> settings_entries(FILE* file) {
    std::vector<std::pair<std::string, std::string>> entries;
    if (!file) return entries;
    rewind(file);
    while (fgets(line_buffer, sizeof line_buffer, file))
        if (const char* value = split_line()) entries.emplace_back(line_buffer, value);
    return entries;
}

std::string settings_read_string(FILE* file, const char* key) {
    const char* value = lookup(file, key);
    return value ? std::string(value) : std::string();
}

// The digits at the start of the value as an unsigned number. A value that
// does not begin with a digit ("-1", "+5", " 5", "") is no number and reads
// as 0; one beyond 32 bits reads as the largest value, never as a wrapped one
// ("4294967296" would otherwise read as 0 and switch a setting off).
unsigned settings_read_uint(FILE* file, const char* key) {
    const char* value = lookup(file, key);
    if (!value) return 0;
    unsigned result = 0;
    for (const char* p = value; *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (result > (UINT_MAX - digit) / 10) return UINT_MAX;
        result = result * 10 + digit;
    }
    return result;
}

void settings_write_string(FILE* file, const char* key, const std::string& value) {
    if (!file) return;
    if (value.find(' ') != std::string::npos)
        fprintf(file, "%s=\"%.16000s\"\n", key, value.c_str());
    else
        fprintf(file, "%s=%.16000s\n", key, value.c_str());
}

void settings_write_uint(FILE* file, const char* key, unsigned value, bool present) {
    if (!file) return;
    if (value || present)
        fprintf(file, "%s=%u\n", key, value);
    else
        fprintf(file, "%s=\n", key);
}

void settings_write_bool(FILE* file, const char* key, unsigned value) {
    if (!file) return;
    fprintf(file, "%s=%u\n", key, value ? 1u : 0u);
}

}  // namespace velmo
