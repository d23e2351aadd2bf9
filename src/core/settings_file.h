#pragma once
// Reader and writer of the router's KEY=VALUE settings files: one key per
// line, the value optionally in double quotes, keys matched without case.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace velmo {

std::string settings_read_string(FILE* file, const char* key);
// Every line that holds a key, in file order, as the lookups read it.
std::vector<std::pair<std::string, std::string>> settings_entries(FILE* file);
unsigned settings_read_uint(FILE* file, const char* key);
void settings_write_string(FILE* file, const char* key, const std::string& value);
void settings_write_uint(FILE* file, const char* key, unsigned value, bool present);
void settings_write_bool(FILE* file, const char* key, unsigned value);

}  // namespace velmo
