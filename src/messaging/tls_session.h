#pragma once
// The TLS session of the management connection, kept across reconnects and restarts: a reconnect offers it
// and, when the server still knows it, costs an abbreviated handshake instead of a full one with both
// certificate chains.
//
// The MQTT library makes its own TLS objects and offers no hook for a session, so the agent's executable
// defines SSL_connect itself: the library's calls reach that definition first, which offers the kept session
// on a fresh TLS object and takes the established one after the handshake, then calls OpenSSL's own. It acts
// only while a TlsSessionKeeper is armed, that is during one connect of the management session; every other
// TLS connection of the process passes straight through.
#include <string>

namespace velmo {

class TlsSessionKeeper {
public:
    // Arms the keeper for one connect to host:port with the client certificate at cert_path and the trust store
    // at ca_path. The session in the file at path is offered only when it was made with this server, this
    // certificate and this trust store (a resumed session is not checked against the trust store again), lies
    // in a regular file of our own that nobody else may read or write, and parses as a resumable TLS 1.2
    // session; a file that fails any of these is removed. An empty path keeps nothing.
    TlsSessionKeeper(const std::string& path, const std::string& host, int port, const std::string& cert_path,
                     const std::string& ca_path);
    ~TlsSessionKeeper();  // disarms
    TlsSessionKeeper(const TlsSessionKeeper&) = delete;
    TlsSessionKeeper& operator=(const TlsSessionKeeper&) = delete;

    // After the connect: a new session is written to the file (0600, atomically); a connect that failed after
    // offering the kept session removes the file, so that it never costs a second failed attempt.
    void finish(bool connected);

private:
    std::string path_;
    std::string binding_;  // server, certificate and trust store the session belongs to
    bool armed_ = false;
};

}  // namespace velmo
