#pragma once
#include <string>
#include <vector>

namespace velmo {

// What is wrong with the credential files: the CA file that verifies the
// servers, the client certificate with its key, the stored management server.
std::vector<std::string> credential_problems();

// The operator's check (velmo_client --check): prints every problem of the
// settings and credential files and a summary; 0 when there is none, 1 otherwise.
int run_config_check();

}  // namespace velmo
