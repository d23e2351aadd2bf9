/*
 * Makes and checks the device's credentials. create_credentials chains key generation with the
 * openssl tool, a request configuration written through an atomic writer with the device id and
 * serial escaped, and the CSR. It then deletes the configuration and syncs key and CSR to storage.
 * cert_matches_csr and cert_expires_soon shell out to openssl. pem_text_readable,
 * read_certificates and certificate_matches_key parse PEM in memory through libcrypto, and each
 * clears the library's error queue so that no error is left for a later call on the same thread.
 * Every value passed to a shell command goes through shell_quote.
 */
#include "session/credentials.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/exception.h"
#include "core/paths.h"
#include "core/scratch_dir.h"
#include "core/shell.h"
#include "core/utils.h"

namespace velmo {

const char* const kCsrContactAddress = "devices@morvane.example";

std::string client_key_path() { return data_path("client.key"); }
std::string tls_session_path() { return data_path("tls-session.json"); }
std::string client_csr_path() { return data_path("client.csr"); }
std::string csr_config_path() { return data_path("openssl.conf"); }
std::string default_ca_cert_path() { return client_path("etc/ca.crt.default"); }

void run_command_checked(const std::string& command_line) {
    // The output is captured only so that a failure can quote it in the exception.
    std::string output;
    if (run_command_output(command_line, &output) != 0)
        throw VelmoException("Execution of '%s' has failed: '%s'.", command_line.c_str(), output.c_str());
}

void generate_client_key(const std::string& curve, const std::string& key_path) {
    // ec_param_enc:named_curve stores the curve by name in the key rather than as explicit
    // parameters.
    run_command_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + shell_quote(curve) +
                        " -pkeyopt ec_param_enc:named_curve -out " + shell_quote(key_path));
}

namespace {

// A value as the request configuration reads it back unchanged: characters
// that the configuration syntax gives a meaning ('$' expands a variable, '#'
// starts a comment, the three quotes and the backslash) are escaped, and control
// characters, which could end the line and add lines of their own, are left out.
std::string csr_config_value(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        // Control characters are dropped rather than escaped, e.g. "ab\ncd" becomes "abcd".
        if (c < ' ' || c == 0x7f) continue;
        // Each special character gets one backslash in front, e.g. "a#b" becomes "a\#b" and "$x"
        // becomes "\$x".
        if (c == '$' || c == '#' || c == '\\' || c == '"' || c == '\'' || c == '`') out += '\\';
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

void gen_csr_config(const std::string& device_id, const std::string& serial, const std::string& config_path) {
    // The escaped device id is written twice, as the common name and as the first private
    // attribute.
    const std::string id = csr_config_value(device_id), serial_value = csr_config_value(serial);
    AtomicFileWriter writer(config_path);
    FILE* f = writer.file();
    // The text only replaces the target file once commit succeeds.
    if (!f) throw VelmoException("gen_csr_config: Failed to open file '%s'.", config_path.c_str());
    fprintf(f,
            "oid_section = private_oids\n"
            "[ req ]\n"
            "prompt             = no\n"
            "distinguished_name = dn\n"
            "attributes         = custom_attributes\n"
            "default_md         = sha256\n"
            "[ dn ]\n"
            "C = IE\n"
            "O = Morvane\n"
            "L = Kelbrook\n"
            "ST = Dunmara\n"
            "CN = %s\n"
            "emailAddress = %s\n"
            "[ private_oids ]\n"
            "mac_oid    = 1.3.6.1.4.1.57031.443.1.1\n"
            "serial_oid = 1.3.6.1.4.1.57031.443.1.2\n"
            "[ custom_attributes ]\n"
            "mac_oid    = %s\n"
            "serial_oid = %s\n",
            id.c_str(), kCsrContactAddress, id.c_str(), serial_value.c_str());
    if (!writer.commit()) throw VelmoException("gen_csr_config: Failed to open file '%s'.", config_path.c_str());
}

void create_csr(const std::string& config_path, const std::string& key_path, const std::string& csr_path) {
    run_command_checked("openssl req -new -key " + shell_quote(key_path) + " -out " + shell_quote(csr_path) +
                        " -config " + shell_quote(config_path));
}

void create_credentials(const std::string& device_id, const std::string& serial) {
    // The key comes first because the CSR is made from it; the configuration is only needed while
    // the CSR is being made.
    generate_client_key("P-256", client_key_path());
    gen_csr_config(device_id, serial, csr_config_path());
    create_csr(csr_config_path(), client_key_path(), client_csr_path());
    // The unlink result is not checked; a configuration left behind would be overwritten the next
    // time credentials are created.
    unlink(csr_config_path().c_str());
    // openssl leaves the key in the page cache. The certificate that comes for
    // it is written durably; a power cut before the key reached the flash
    // would leave a certificate with an empty key, which no TLS session loads.
    for (const std::string& path : {client_key_path(), client_csr_path()})
        if (!file_sync(path)) throw VelmoException("Failed to sync file '%s': %s", path.c_str(), strerror(errno));
}

namespace {

// Runs "<extract> > <scratch>" into a scratch file that is certainly ours.
bool extract_public_key(const std::string& command_line, const std::string& scratch) {
    // The command runs only when the scratch file could be created, because of short-circuit
    // evaluation.
    return scratch_file_create(scratch) && run_command(command_line) == 0;
}

}  // namespace

bool cert_matches_csr(const std::string& csr_path, const std::string& cert_path) {
    const std::string cert_key = system_path("/tmp/") + "cert_pubkey.tmp";
    const std::string csr_key = system_path("/tmp/") + "csr_pubkey.tmp";
    const std::string from_cert = "openssl x509 -in " + shell_quote(cert_path) + " -pubkey -noout -outform pem > " +
                                  shell_quote(cert_key);
    // Both public keys are written by the same openssl output options, so equal keys give equal
    // PEM text.
    if (!extract_public_key(from_cert, cert_key)) throw VelmoException("Command '%s' failed.", from_cert.c_str());
    const std::string from_csr = "openssl req -in " + shell_quote(csr_path) + " -pubkey -noout -outform pem > " +
                                 shell_quote(csr_key);
    if (!extract_public_key(from_csr, csr_key)) {
        unlink(cert_key.c_str());
        unlink(csr_key.c_str());
        throw VelmoException("Command '%s' failed.", from_csr.c_str());
    }
    // cmp exits with 0 only for byte-identical files; both scratch files are removed whatever the
    // result.
    int compared = run_command("cmp " + shell_quote(cert_key) + " " + shell_quote(csr_key));
    unlink(cert_key.c_str());
    unlink(csr_key.c_str());
    return compared == 0;
}

bool cert_expires_soon(const std::string& cert_path) {
    // -checkend exits non-zero when the certificate ends within 60 seconds, and also when the file
    // cannot be read, so an unreadable file counts as expiring.
    return run_command("openssl x509 -checkend 60 -noout -in " + shell_quote(cert_path) +
                       " >/dev/null 2>/dev/null") != 0;
}

bool pem_text_readable(const std::string& text) {
    // The same reader that loads a CA file for the TLS library: one block it cannot decode fails the whole text.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    // A null buffer skips the read and yields false.
    STACK_OF(X509_INFO)* blocks = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    ERR_clear_error();
    if (!blocks) return false;
    // Only whether the read succeeded matters; the parsed blocks are freed straight away.
    sk_X509_INFO_pop_free(blocks, X509_INFO_free);
    return true;
}

namespace {

std::string asn1_time_text(const ASN1_TIME* time) {
    struct tm t {};
    // An empty text is returned when the time is missing or cannot be converted.
    if (!time || ASN1_TIME_to_tm(time, &t) != 1) return "";
    char text[32];
    // The 32-byte buffer holds the 23 characters of "YYYY-MM-DD HH:MM:SS UTC" and the terminator.
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &t);
    return text;
}

}  // namespace

// error must not be null, since it is cleared on entry; has_private_key may be null.
std::vector<CertificateInfo> read_certificates(const std::string& path, std::string* error, bool* has_private_key) {
    std::vector<CertificateInfo> certificates;
    if (has_private_key) *has_private_key = false;
    error->clear();
    // Read without blocking: a FIFO planted in place of the file is refused, not waited on.
    const std::optional<std::string> text = file_read_regular(path, true, kLargestConfigFile);
    if (!text) {
        *error = "cannot be read (" + open_error_text(errno) + ")";
        return certificates;
    }
    BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    if (!bio) {
        *error = "cannot be read (out of memory)";
        return certificates;
    }
    STACK_OF(X509_INFO)* blocks = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (!blocks) {
        *error = "holds a PEM block that cannot be read";
        return certificates;
    }
    for (int i = 0; i < sk_X509_INFO_num(blocks); ++i) {
        X509_INFO* block = sk_X509_INFO_value(blocks, i);
        // A block holding only a key sets the flag but adds no entry.
        if (block->x_pkey && has_private_key) *has_private_key = true;
        if (!block->x509) continue;
        CertificateInfo info;
        char subject[256];
        // Subjects longer than 255 characters are cut to fit the buffer.
        X509_NAME_oneline(X509_get_subject_name(block->x509), subject, sizeof subject);
        info.subject = subject;
        info.not_after = asn1_time_text(X509_get0_notAfter(block->x509));
        // X509_cmp_current_time returns 0 when the comparison fails, so an unreadable end date
        // counts as expired.
        info.expired = X509_cmp_current_time(X509_get0_notAfter(block->x509)) <= 0;
        info.not_yet_valid = X509_cmp_current_time(X509_get0_notBefore(block->x509)) > 0;
        info.is_ca = X509_check_ca(block->x509) != 0;
        certificates.push_back(info);
    }
    sk_X509_INFO_pop_free(blocks, X509_INFO_free);
    // A file whose blocks are all keys or other objects reports this error with an empty result.
    if (certificates.empty()) *error = "holds no certificate";
    return certificates;
}

bool certificate_matches_key(const std::string& cert_path, const std::string& key_path) {
    bool matches = false;
    // "" for a file that is missing, no regular file or too large
    const std::string cert_text = file_read(cert_path, true, kLargestConfigFile);
    const std::string key_text = file_read(key_path, true, kLargestConfigFile);
    BIO* cert_bio = BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size()));
    BIO* key_bio = BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()));
    // Only the first certificate and the first private key of each file are compared.
    X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
    // X509_check_private_key returns 1 only when the private key belongs to the certificate's
    // public key.
    if (cert && key) matches = X509_check_private_key(cert, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    ERR_clear_error();
    return matches;
}

}  // namespace velmo
