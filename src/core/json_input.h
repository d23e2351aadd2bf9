#pragma once
// JSON that the agent takes in (the servers' messages, the configuration
// profile, its own state files) is parsed through here, with limits.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmo {

// The JSON library serialises, copies and compares nested values recursively,
// so a deeply nested document would overflow the stack (100000 brackets, a
// few hundred bytes once compressed, are enough); and every value costs some
// hundred bytes of memory whatever its text. No message, profile or state
// file comes near either limit.
constexpr int kJsonMaxDepth = 32;
constexpr size_t kJsonMaxValues = 100000;

// Strict parse (no comments). Raises the JSON library's parse error for text
// that is not JSON, and VelmoException for a document nested deeper than
// kJsonMaxDepth or holding more than kJsonMaxValues values.
nlohmann::json parse_json(const std::string& text);

// The value of the member named key of the outermost object when it is
// written as a whole number (digits, optionally after '-'), found by a scan
// that builds nothing: for text too large to be parsed. The rest of the text
// is not checked.
std::optional<int64_t> scan_json_integer_member(const std::string& text, const std::string& key);

}  // namespace velmo
