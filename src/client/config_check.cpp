#include "client/config_check.h"

#include <cstdio>

#include "core/paths.h"
#include "core/settings.h"
#include "core/utils.h"
#include "session/credentials.h"

namespace velmo {
namespace {

void check_ca_file(std::vector<std::string>& problems) {
    // At start the agent copies the shipped CA file to the data directory when that holds none.
    const std::string path = file_exists(ca_cert_path()) ? ca_cert_path() : default_ca_cert_path();
    if (!file_exists(path)) {
        problems.push_back("No CA certificate: neither '" + ca_cert_path() + "' nor '" + default_ca_cert_path() +
                           "' exists; the agent cannot verify its servers");
        return;
    }
    std::string error;
    bool has_key = false;
    const auto certificates = read_certificates(path, &error, &has_key);
    if (!error.empty()) problems.push_back("CA file '" + path + "' " + error);
    if (has_key) problems.push_back("CA file '" + path + "' holds a private key; it must hold certificates only");
    for (const auto& cert : certificates) {
        if (!cert.is_ca)
            problems.push_back("CA file '" + path + "': '" + cert.subject + "' is not a CA certificate");
        if (cert.expired)
            problems.push_back("CA file '" + path + "': '" + cert.subject + "' expired on " + cert.not_after);
    }
}

void check_client_certificate(std::vector<std::string>& problems) {
    const std::string path = client_cert_path();
    if (!file_exists(path)) return;  // none yet: the agent bootstraps one
    std::string error;
    const auto certificates = read_certificates(path, &error);
    if (!error.empty()) {
        problems.push_back("Client certificate '" + path + "' " + error + "; the agent bootstraps a new one");
        return;
    }
    const CertificateInfo& cert = certificates.front();
    if (cert.expired)
        problems.push_back("Client certificate '" + path + "' expired on " + cert.not_after +
                           "; the agent bootstraps a new one");
    if (cert.not_yet_valid)
        problems.push_back("Client certificate '" + path + "' is not valid yet: is the router's clock right?");
    if (!certificate_matches_key(path, client_key_path()))
        problems.push_back("Client certificate '" + path + "' does not belong to the key '" + client_key_path() +
                           "' (missing or another key)");
}

void check_management_server(std::vector<std::string>& problems) {
    const std::string path = data_path("management-server.json");
    if (!file_exists(path)) return;
    try {
        const nlohmann::json record = nlohmann::json::parse(file_read(path, true, kLargestConfigFile));
        const auto& addr = record.at("addr");
        const auto& port = record.at("port");
        if (!addr.is_string() || addr.get<std::string>().empty() || !port.is_number_integer() ||
            port.get<int64_t>() < 1 || port.get<int64_t>() > 65535)
            problems.push_back("Management server record '" + path + "' holds no usable address and port (" +
                               record.dump() + "); the agent bootstraps again");
    } catch (const std::exception& e) {
        problems.push_back("Management server record '" + path + "' cannot be read (" + e.what() +
                           "); the agent bootstraps again");
    }
}

}  // namespace

std::vector<std::string> credential_problems() {
    std::vector<std::string> problems;
    check_ca_file(problems);
    check_client_certificate(problems);
    check_management_server(problems);
    return problems;
}

int run_config_check() {
    std::vector<std::string> problems = agent_settings_problems();
    for (const auto& problem : credential_problems()) problems.push_back(problem);
    // The values come from files that others may write: no control byte reaches the terminal.
    for (const auto& problem : problems) printf("%s\n", printable_line(problem).c_str());
    if (problems.empty()) {
        printf("Settings '%s' and credentials in '%s' are in order.\n", settings_file_path().c_str(),
               data_path("").c_str());
        return 0;
    }
    printf("%zu problem%s found.\n", problems.size(), problems.size() == 1 ? "" : "s");
    return 1;
}

}  // namespace velmo
