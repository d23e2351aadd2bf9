#pragma once
// Why a connection to a broker failed, in words an operator can act on.
#include <string>

namespace velmo {

// The files of a TLS connection; cert and key are empty without a client certificate.
struct TlsFiles {
    std::string ca, cert, key;
};

// Finds the cause by taking the same way again step by step: the host name,
// the TCP connection, then (tls not null) the TLS handshake with the same
// files, whose certificate check the TLS library explains ("certificate has
// expired", "hostname mismatch", an alert of the broker). Each step waits at
// most timeout_s seconds. "" when every step succeeds.
std::string diagnose_connect_failure(const std::string& host, int port, const TlsFiles* tls, int timeout_s);

// The broker's refusal of the session (a CONNACK return code) in words.
std::string connack_refusal_text(int code);

}  // namespace velmo
