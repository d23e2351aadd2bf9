#include "core/json_input.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "core/exception.h"

namespace velmo {

using nlohmann::json;

nlohmann::json parse_json(const std::string& text) {
    size_t values = 0;
    // Called before each container is opened, with the number of containers around it, and for each value;
    // raising stops the parser there.
    const json::parser_callback_t limit = [&values](int depth, json::parse_event_t event, json&) {
        const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= kJsonMaxDepth) throw VelmoException("JSON nested deeper than %d levels.", kJsonMaxDepth);
        if ((opens || event == json::parse_event_t::value) && ++values > kJsonMaxValues)
            throw VelmoException("JSON with more than %zu values.", kJsonMaxValues);
        return true;
    };
    return json::parse(text, limit);
}

namespace {

// The index after the string that opens at text[i], or npos when it never ends.
size_t skip_string(const std::string& text, size_t i) {
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string::npos;
}

size_t skip_space(const std::string& text, size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

}  // namespace

std::optional<int64_t> scan_json_integer_member(const std::string& text, const std::string& key) {
    const std::string quoted = '"' + key + '"';
    int depth = 0;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c != '"') {
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') --depth;
            ++i;
            continue;
        }
        const size_t end = skip_string(text, i);
        if (end == std::string::npos) return std::nullopt;
        // A string in the outermost object that a colon follows is one of its names.
        size_t at = skip_space(text, end);
        if (depth == 1 && at < text.size() && text[at] == ':' && text.compare(i, end - i, quoted) == 0) {
            at = skip_space(text, at + 1);
            size_t digits = at < text.size() && text[at] == '-' ? at + 1 : at;
            const size_t first_digit = digits;
            while (digits < text.size() && isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
            const size_t after = skip_space(text, digits);
            if (digits == first_digit || digits - at > 20 || after >= text.size() ||
                (text[after] != ',' && text[after] != '}'))
                return std::nullopt;
            errno = 0;
            const long long value = strtoll(text.substr(at, digits - at).c_str(), nullptr, 10);
            if (errno == ERANGE) return std::nullopt;
            return static_cast<int64_t>(value);
        }
        i = end;
    }
    return std::nullopt;
}

}  // namespace velmo
