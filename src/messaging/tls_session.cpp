#include "messaging/tls_session.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/utils.h"

namespace velmo {
namespace {

// A session with its ticket and the server's certificate takes a few kilobytes.
constexpr off_t kLargestSessionFile = 64 * 1024;

// What the armed keeper shares with SSL_connect, which the library may call on its own thread.
struct Handshake {
    std::mutex mutex;
    bool armed = false;
    std::string offer;        // DER of the kept session; empty: none
    bool offered = false;     // set on a TLS object
    std::string established;  // DER of the session the handshake ended with
    bool resumed = false;
};
Handshake handshake;

std::string der_of(SSL_SESSION* session) {
    const int length = session ? i2d_SSL_SESSION(session, nullptr) : 0;
    if (length <= 0) return "";
    std::string der(static_cast<size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(&der[0]);
    return i2d_SSL_SESSION(session, &out) == length ? der : "";
}

// On a TLS object that has not begun its handshake: the kept session, when it is one this object could resume
// (TLS 1.2 and a cipher suite the object offers; any other would end the handshake with an error).
void offer_session(SSL* ssl) {
    std::lock_guard<std::mutex> lock(handshake.mutex);
    if (!handshake.armed || handshake.offer.empty() || handshake.offered || !SSL_in_before(ssl) ||
        SSL_get_session(ssl) != nullptr)
        return;
    const auto* in = reinterpret_cast<const unsigned char*>(handshake.offer.data());
    SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &in, static_cast<long>(handshake.offer.size()));
    if (!session) return;
    bool usable = SSL_SESSION_is_resumable(session) && SSL_SESSION_get_protocol_version(session) == TLS1_2_VERSION;
    if (usable) {
        usable = false;
        STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl);
        for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i)
            usable = usable || SSL_CIPHER_get_id(sk_SSL_CIPHER_value(ciphers, i)) ==
                                   SSL_CIPHER_get_id(SSL_SESSION_get0_cipher(session));
        sk_SSL_CIPHER_free(ciphers);
    }
    handshake.offered = usable && SSL_set_session(ssl, session) == 1;
    SSL_SESSION_free(session);
}

void take_session(SSL* ssl) {
    std::lock_guard<std::mutex> lock(handshake.mutex);
    if (!handshake.armed) return;
    handshake.established = der_of(SSL_get_session(ssl));
    handshake.resumed = SSL_session_reused(ssl) == 1;
}

std::string to_base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), in, static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

std::string from_base64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return "";
    std::string bytes(text.size() / 4 * 3, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]), in, static_cast<int>(text.size()));
    if (length < 0) return "";
    const size_t padding = (text.back() == '=') + (text[text.size() - 2] == '=');
    bytes.resize(static_cast<size_t>(length) - padding);
    return bytes;
}

std::string file_sha256(const std::string& path) {
    const std::string content = file_read(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (content.empty() || EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return "";
    return hex_lower(digest, length);
}

// The file's content when it is a regular file of ours that only we may read and write; why not otherwise.
std::string read_private_file(const std::string& path, std::string* refused) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) *refused = "cannot be opened";
        return "";
    }
    std::string content;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        *refused = "not a regular file";
    else if (st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        *refused = "owned or accessible by another user";
    else if (st.st_size > kLargestSessionFile)
        *refused = "too large";
    else {
        content.resize(static_cast<size_t>(st.st_size));
        if (read(fd, &content[0], content.size()) != static_cast<ssize_t>(content.size())) *refused = "unreadable";
    }
    close(fd);
    return refused->empty() ? content : "";
}

// The kept session's DER when the file belongs to this binding; "" otherwise (a file that is not usable is
// removed).
std::string load_session(const std::string& path, const std::string& binding) {
    std::string refused;
    const std::string content = read_private_file(path, &refused);
    if (content.empty() && refused.empty()) return "";
    std::string der;
    if (refused.empty()) {
        try {
            const auto kept = nlohmann::json::parse(content);
            if (kept.at("binding").get<std::string>() != binding)
                refused = "made with another server, certificate or trust store";
            else
                der = from_base64(kept.at("session").get<std::string>());
        } catch (const std::exception& e) {
            refused = e.what();
        }
        if (refused.empty() && der.empty()) refused = "no session";
    }
    if (!refused.empty()) {
        vlog(LOG_DEBUG, "The kept TLS session is not offered: %s.", refused.c_str());
        unlink(path.c_str());
    }
    return der;
}

}  // namespace

TlsSessionKeeper::TlsSessionKeeper(const std::string& path, const std::string& host, int port,
                                   const std::string& cert_path, const std::string& ca_path)
    : path_(path) {
    if (path_.empty()) return;
    const std::string certificate = file_sha256(cert_path), trusted = file_sha256(ca_path);
    if (certificate.empty() || trusted.empty()) return;
    binding_ = host + ":" + std::to_string(port) + " " + certificate + " " + trusted;
    std::string offer = load_session(path_, binding_);
    std::lock_guard<std::mutex> lock(handshake.mutex);
    handshake.armed = armed_ = true;
    handshake.offer = std::move(offer);
    handshake.offered = handshake.resumed = false;
    handshake.established.clear();
}

TlsSessionKeeper::~TlsSessionKeeper() {
    if (!armed_) return;
    std::lock_guard<std::mutex> lock(handshake.mutex);
    handshake.armed = false;
    handshake.offer.clear();
    handshake.established.clear();
}

void TlsSessionKeeper::finish(bool connected) {
    if (!armed_) return;
    std::string offer, established;
    bool offered = false, resumed = false;
    {
        std::lock_guard<std::mutex> lock(handshake.mutex);
        handshake.armed = false;
        offer.swap(handshake.offer);
        established.swap(handshake.established);
        offered = handshake.offered;
        resumed = handshake.resumed;
    }
    armed_ = false;
    if (!connected) {
        if (offered) unlink(path_.c_str());
        return;
    }
    vlog(LOG_DEBUG, "%s", resumed ? "TLS session resumed." : "TLS session established with a full handshake.");
    // A resumed session the server did not renew is the one in the file already.
    if (established.empty() || established == offer) return;
    const nlohmann::json kept = {{"binding", binding_}, {"session", to_base64(established)}};
    try {
        file_write(kept.dump(), path_, "w", 0600);
    } catch (const std::exception& e) {
        vlog(LOG_WARNING, "The TLS session is not kept: %s", e.what());
    }
}

}  // namespace velmo

// The MQTT library's TLS handshakes reach this definition before OpenSSL's (see tls_session.h).
extern "C" __attribute__((visibility("default"))) int SSL_connect(SSL* ssl) {
    using Connect = int (*)(SSL*);
    static const Connect openssl_connect = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "SSL_connect"));
    if (!openssl_connect) return -1;
    velmo::offer_session(ssl);
    const int rc = openssl_connect(ssl);
    if (rc == 1) velmo::take_session(ssl);
    return rc;
}
