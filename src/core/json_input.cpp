#include "core/json_input.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "core/exception.h"

namespace velmo {

using nlohmann::json;

namespace {

// The library's own document builder, with the limits checked on the way. (Its parser callback could check
// them too, but then every closed container makes it search its parent for discarded values: an array of
// 100000 empty objects took 45 seconds.)
class LimitedDomParser {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit LimitedDomParser(json& root) : dom_(root, true) {}

    bool null() { return value() && dom_.null(); }
    bool boolean(bool v) { return value() && dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return value() && dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return value() && dom_.number_float(v, s); }
    bool string(string_t& v) { return value() && dom_.string(v); }
    bool binary(binary_t& v) { return value() && dom_.binary(v); }
    bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
    bool key(string_t& k) { return dom_.key(k); }
    bool end_object() { return close() && dom_.end_object(); }
    bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
    bool end_array() { return close() && dom_.end_array(); }
    template <class Error>
    bool parse_error(std::size_t position, const std::string& token, const Error& error) {
        return dom_.parse_error(position, token, error);  // raises it as its own type
    }

private:
    bool value() {
        if (++values_ > kJsonMaxValues) throw VelmoException("JSON with more than %zu values.", kJsonMaxValues);
        return true;
    }
    bool open() {
        if (++depth_ > kJsonMaxDepth) throw VelmoException("JSON nested deeper than %d levels.", kJsonMaxDepth);
        return value();
    }
    bool close() {
        --depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    size_t values_ = 0;
    int depth_ = 0;
};

}  // namespace

nlohmann::json parse_json(const std::string& text) {
    json root;
    LimitedDomParser builder(root);
    json::sax_parse(text, &builder, json::input_format_t::json, true, false);
    return root;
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
