/*
 * Finds why a connection to a broker failed by repeating it one step at a time. tcp_connect
 * resolves the host and tries each address with a connect bounded by a timeout.
 * diagnose_connect_failure then either passes the open socket to tls_cause, which builds a new
 * OpenSSL context from the same CA, certificate and key files and runs a handshake bounded by the
 * same timeout, or, for plain TCP, reports that the port answers TCP but not MQTT. Each helper
 * turns the first step that fails into one sentence, and an empty string means every step
 * succeeded. diagnose_connect_failure closes the socket in both branches.
 */
#include "messaging/connect_diagnosis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace velmo {
namespace {

// Builds the shared place phrase of every cause sentence; for example, host "broker" and port 8883
// give "'broker' port 8883".
std::string where(const std::string& host, int port) { return "'" + host + "' port " + std::to_string(port); }

// A TCP connection to the first address that takes one; -1 and the cause otherwise.
int tcp_connect(const std::string& host, int port, int timeout_s, std::string* cause) {
    addrinfo hints{};
    // AF_UNSPEC lets the resolver return IPv4 and IPv6 addresses alike; the loop below tries them
    // in the order returned.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The port goes in as a service string, so every returned address already carries it.
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        *cause = "host name '" + host + "' cannot be resolved: " + gai_strerror(rc);
        return -1;
    }
    // Frees the address list on every return below, the successful one included.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    // Holds the cause of the last address tried only, so with several addresses the final message
    // names the last failure.
    int error = 0;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // The socket is non-blocking, so connect returns at once with EINPROGRESS and poll, not
        // the kernel's own connect timeout, bounds the wait.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            error = errno;
            close(fd);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        // The timeout is in milliseconds: timeout_s 10 waits 10000 ms. Writable means the connect
        // has finished, successfully or not; 0 (timeout) and -1 both count as a timeout here.
        if (poll(&p, 1, timeout_s * 1000) != 1) {
            error = ETIMEDOUT;
            close(fd);
            continue;
        }
        socklen_t length = sizeof error;
        // Once the socket is writable, SO_ERROR holds the outcome of the connect (0, or a code
        // such as ECONNREFUSED), and it overwrites error.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            close(fd);
            continue;
        }
        // The socket goes back to blocking mode with send and receive timeouts of timeout_s;
        // handshake_within makes it non-blocking again for its own deadline.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval tv{timeout_s, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return fd;
    }
    if (error == ECONNREFUSED)
        *cause = "connection refused by " + where(host, port) + " (no broker listens there)";
    else if (error == ETIMEDOUT)
        *cause = "no answer from " + where(host, port) + " within " + std::to_string(timeout_s) + " s";
    else
        *cause = "no connection to " + where(host, port) + ": " + strerror(error);
    return -1;
}

// What a failed certificate check means for the operator.
std::string verify_failure_text(long result, const std::string& host) {
    // The library's own text (for example "certificate has expired") comes first; the switch below
    // only adds a hint for the operator.
    std::string text = std::string("the broker's certificate was refused: ") + X509_verify_cert_error_string(result);
    switch (result) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return text + " (unknown CA: the CA file does not hold the CA that signed it)";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return text + " (expired certificate, or a wrong clock on the router)";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return text + " (not valid yet, or a wrong clock on the router)";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return text + " (host name mismatch: it is not made out for '" + host + "')";
        default:
            return text;
    }
}

// The whole handshake within timeout_s: a peer that sends its certificate chain a byte at a time would
// otherwise hold the connect, and so the agent, for as long as each byte comes within a read's timeout.
// SSL_connect's result, or kHandshakeTimedOut.
constexpr int kHandshakeTimedOut = -2;
int handshake_within(SSL* ssl, int fd, int timeout_s) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Works in monotonic milliseconds; for example, now 100.250 s with timeout_s 10 gives a
    // deadline of 110250.
    const long long deadline_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + timeout_s * 1000LL;
    for (;;) {
        const int rc = SSL_connect(ssl);
        if (rc == 1) return 1;
        const int wanted = SSL_get_error(ssl, rc);
        // Any error other than a wait for I/O is a real failure; its rc is returned for tls_cause
        // to explain.
        if (wanted != SSL_ERROR_WANT_READ && wanted != SSL_ERROR_WANT_WRITE) return rc;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left_ms = deadline_ms - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        // Waits for the direction that OpenSSL asked for: readable after WANT_READ, writable after
        // WANT_WRITE.
        pollfd p{fd, static_cast<short>(wanted == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        // The deadline is checked on every round, so a peer that keeps sending a trickle of bytes
        // still ends the handshake at timeout_s.
        if (left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) == 0) return kHandshakeTimedOut;
    }
}

// Returns "" when the handshake succeeds, or when no context or SSL object can be made.
std::string tls_cause(int fd, const std::string& host, int port, const TlsFiles& tls, int timeout_s) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return "";
    // The error queue is emptied first, so ERR_get_error below returns this load's error and not
    // an older one.
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(ctx.get(), tls.ca.c_str(), nullptr) != 1)
        return "the CA file '" + tls.ca + "' cannot be loaded: " + ERR_reason_error_string(ERR_get_error());
    // The client certificate and its key are loaded only when a certificate path is set.
    if (!tls.cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.cert.c_str()) != 1 ||
                              SSL_CTX_use_PrivateKey_file(ctx.get(), tls.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
        const unsigned long error = ERR_get_error();
        return "the client certificate '" + tls.cert + "' or its key cannot be loaded: " +
               (error ? ERR_reason_error_string(error) : "unknown error");
    }
    // With SSL_VERIFY_PEER a chain that fails verification aborts the handshake, and
    // SSL_get_verify_result below explains why.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl) return "";
    SSL_set_fd(ssl.get(), fd);
    in6_addr address{};
    // The address buffer is only scratch space that is large enough for either family; the result
    // says whether the host is a literal IP.
    const bool literal = inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // A literal IP is checked against the certificate's IP entries; a host name also goes out as
    // SNI and is checked against the certificate's names.
    if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    ERR_clear_error();
    const int handshake = handshake_within(ssl.get(), fd, timeout_s);
    if (handshake == 1) {
        // A successful handshake means the files and the broker agree, so the cause is empty.
        SSL_shutdown(ssl.get());
        return "";
    }
    if (handshake == kHandshakeTimedOut)
        return "no TLS handshake with " + where(host, port) + " within " + std::to_string(timeout_s) + " s";
    // The verify result is read before the error queue because it names the exact check that
    // failed, which the queued error does not.
    const long verified = SSL_get_verify_result(ssl.get());
    if (verified != X509_V_OK) return verify_failure_text(verified, host);
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error) {
        const char* reason = ERR_reason_error_string(error);
        std::string text = "the TLS handshake with " + where(host, port) + " failed: " + (reason ? reason : "?");
        // An alert of the broker about the client certificate.
        if (!tls.cert.empty() && reason &&
            (strstr(reason, "unknown ca") || strstr(reason, "bad certificate") ||
             strstr(reason, "certificate expired") || strstr(reason, "certificate unknown")))
            text += " (the broker does not accept the client certificate)";
        else if (tls.cert.empty() && reason && strstr(reason, "handshake failure"))
            text += " (does the broker require a client certificate?)";
        return text;
    }
    // With neither a verify failure nor a queued error, the peer simply ended the connection.
    return "the connection to " + where(host, port) + " was closed during the TLS handshake";
}

}  // namespace

std::string diagnose_connect_failure(const std::string& host, int port, const TlsFiles* tls, int timeout_s) {
    std::string cause;
    const int fd = tcp_connect(host, port, timeout_s, &cause);
    if (fd < 0) return cause;
    if (tls)
        cause = tls_cause(fd, host, port, *tls, timeout_s);
    else
        cause = where(host, port) + " takes TCP connections but did not answer as an MQTT broker (a TLS port?)";
    close(fd);
    return cause;
}

std::string connack_refusal_text(int code) {
    static const char* const reasons[] = {"", "unacceptable protocol version", "client identifier rejected",
                                          "server unavailable", "bad user name or password", "not authorized"};
    // Codes 1 to 5 are the refusals of MQTT 3.1.1; 0 (accepted) and any other number give "unknown
    // reason". For example, 5 gives "the broker refused the session: not authorized (CONNACK code
    // 5)".
    const char* reason = code >= 1 && code <= 5 ? reasons[code] : "unknown reason";
    return std::string("the broker refused the session: ") + reason + " (CONNACK code " + std::to_string(code) + ")";
}

}  // namespace velmo
