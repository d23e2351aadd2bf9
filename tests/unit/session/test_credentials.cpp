/*
 * Tests credential handling with the real openssl tool: writing the CSR configuration, creating an
 * EC key and CSR from a MAC address and serial number, reporting a failed command, matching a
 * signed certificate to the CSR's public key, and judging expiry. The Credentials fixture prepares
 * the data, scratch and CA directories under its top directory and makes a self-signed CA there.
 * Every shell script runs with that top directory as its working directory, so relative paths such
 * as ca/ca.key and var/data/velmo_client/client.csr resolve inside it. Signing tests first call
 * create_credentials so that client.csr exists.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/exception.h"
#include "core/shell.h"
#include "core/utils.h"
#include "session/credentials.h"
#include "support/test_support.h"

using namespace velmo;

namespace {

// A top directory with the data and scratch directories, and a throw-away CA
// that signs certificates with the real openssl tool.
struct Credentials : ::testing::Test {
    // The directories must exist before openssl writes ca/ca.key, and a failed ASSERT in SetUp
    // stops the test before its body runs. The CA is valid for two days, longer than the one-day
    // certificates it signs.
    void SetUp() override {
        file_ensure_path_exists(top.path() + "/var/data/velmo_client");
        file_ensure_path_exists(top.path() + "/tmp");
        file_ensure_path_exists(top.path() + "/ca");
        ASSERT_EQ(sh("openssl ecparam -name prime256v1 -genkey -noout -out ca/ca.key && "
                     "openssl req -x509 -new -key ca/ca.key -subj /CN=test-ca -days 2 -out ca/ca.crt"),
                  0);
    }
    // Changes into the quoted top directory first so that scripts can use relative paths. The
    // tests treat a returned 0 as success, and when out is given they read the tool's output from
    // it.
    int sh(const std::string& script, std::string* out = nullptr) const {
        return run_command_output("cd " + shell_quote(top.path()) + " && " + script, out);
    }
    // Signs the CSR; `faketime` shifts the issuing clock (validity = 1 day from then).
    void sign(const std::string& csr, const std::string& cert, const std::string& faketime = "") const {
        // The prefix is added only when an offset is given, and the offset is quoted so that a
        // value like "-86370s" stays one argument of faketime.
        std::string prefix = faketime.empty() ? "" : "faketime -f " + shell_quote(faketime) + " ";
        std::string out;
        // -CAcreateserial makes ca/ca.srl on the first signing, so later signings in the same test
        // find a serial file. The captured output is attached to a failed assertion.
        ASSERT_EQ(sh(prefix + "openssl x509 -req -in " + csr + " -CA ca/ca.crt -CAkey ca/ca.key -CAcreateserial -days 1 -out " +
                         cert,
                     &out),
                  0)
            << out;
    }
    // Absolute path of a file in the client data directory, where create_credentials leaves the
    // key, CSR and configuration.
    std::string data(const std::string& name) const { return top.path() + "/var/data/velmo_client/" + name; }
    test::TopDir top;
};

}  // namespace

// The serial is empty here, so the last line ends right after "= ". The MAC fills both CN and the
// custom attribute.
TEST_F(Credentials, ConfigTemplateIsExact) {
    gen_csr_config("A4:07:1B:C0:00:FF", "", data("openssl.conf"));
    EXPECT_EQ(top.read("var/data/velmo_client/openssl.conf"),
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
              "CN = A4:07:1B:C0:00:FF\n"
              "emailAddress = devices@morvane.example\n"
              "[ private_oids ]\n"
              "mac_oid    = 1.3.6.1.4.1.57031.443.1.1\n"
              "serial_oid = 1.3.6.1.4.1.57031.443.1.2\n"
              "[ custom_attributes ]\n"
              "mac_oid    = A4:07:1B:C0:00:FF\n"
              "serial_oid = \n");
    // The missing directory is never created, so opening the output fails and the exception names
    // the full path.
    try {
        gen_csr_config("x", "y", top.path() + "/missing/openssl.conf");
        FAIL();
    } catch (const VelmoException& e) {
        EXPECT_EQ(std::string(e.what()), "gen_csr_config: Failed to open file '" + top.path() + "/missing/openssl.conf'.");
    }
}

// -verify checks the CSR's own signature. The curve and signature algorithm in the text show a
// prime256v1 key signed with SHA-256, and the identity lines show that both the MAC and the serial
// reached the request.
TEST_F(Credentials, CreatesAnEcKeyAndACsrWithTheIdentity) {
    create_credentials("A4:07:1B:C0:00:FF", "RV5200-0042");
    EXPECT_FALSE(file_exists(data("openssl.conf"))) << "the configuration is deleted after use";
    std::string text;
    ASSERT_EQ(sh("openssl req -in var/data/velmo_client/client.csr -noout -text -verify", &text), 0) << text;
    EXPECT_NE(text.find("CN = A4:07:1B:C0:00:FF"), std::string::npos) << text;
    EXPECT_NE(text.find("emailAddress = devices@morvane.example"), std::string::npos);
    EXPECT_NE(text.find("1.3.6.1.4.1.57031.443.1.1"), std::string::npos);
    EXPECT_NE(text.find("RV5200-0042"), std::string::npos);
    EXPECT_NE(text.find("prime256v1"), std::string::npos);
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
}

// Identity values come from the router's status tool: whatever they hold,
// the request is made and carries them, and no configuration line is added.
TEST_F(Credentials, HostileIdentityValuesNeitherBreakNorExtendTheRequest) {
    // serial is what goes in, and shown is what the openssl text must contain. In the newline case
    // shown has the newlines removed, so the "[ dn ]" text stays inside the value instead of
    // opening a section.
    struct Case {
        std::string serial, shown;
    } cases[] = {
        {"RV$5200", "RV$5200"},
        {"${ENV::HOME}", "${ENV::HOME}"},
        {"RV#52 \\x \"q\" 'q'", "RV#52 \\x \"q\" 'q'"},
        {"RV5200\n[ dn ]\nO = Evil", "RV5200[ dn ]O = Evil"},
        {"RV`52`00", "RV`52`00"},  // a backtick quotes in the configuration syntax
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        // Removing the previous case's CSR keeps a stale file from passing the checks if this case
        // writes none.
        unlink(data("client.csr").c_str());
        ASSERT_NO_THROW(create_credentials("A4:07:1B:C0:00:FF", c.serial));
        std::string text;
        ASSERT_EQ(sh("openssl req -in var/data/velmo_client/client.csr -noout -text", &text), 0) << text;
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        size_t subject = text.find("Subject:");
        ASSERT_NE(subject, std::string::npos) << text;
        // The subject line, cut from "Subject:" to the end of its line, must equal the fixed one
        // exactly, so any extra field injected through the serial would show up here.
        EXPECT_EQ(text.substr(subject, text.find('\n', subject) - subject),
                  "Subject: C = IE, O = Morvane, L = Kelbrook, ST = Dunmara, CN = A4:07:1B:C0:00:FF, "
                  "emailAddress = devices@morvane.example");
    }
}

// An unknown curve makes openssl genpkey fail. The message begins with the whole command and then
// carries the tool's own output; the size window shows that this output is included while the
// message stays at most 299 bytes.
TEST_F(Credentials, CommandFailureCarriesTheToolsOutput) {
    try {
        generate_client_key("NO-SUCH-CURVE", data("client.key"));
        FAIL();
    } catch (const VelmoException& e) {
        std::string what = e.what();
        EXPECT_TRUE(string_starts_with(what, "Execution of 'openssl genpkey -algorithm EC -pkeyopt "
                                             "ec_paramgen_curve:NO-SUCH-CURVE -pkeyopt ec_param_enc:named_curve -out " +
                                                 data("client.key") + "' has failed: '"))
            << what;
        EXPECT_LE(what.size(), 299u);
        EXPECT_GT(what.size(), 200u) << "the tool's own error text is included";
    }
}

// Public keys are compared through scratch files in tmp, which are gone afterwards whether the
// match succeeds, fails or throws.
TEST_F(Credentials, CertificateMustCarryTheCsrsPublicKey) {
    create_credentials("A4:07:1B:C0:00:FF", "S1");
    sign("var/data/velmo_client/client.csr", "var/data/velmo_client/client.crt");
    EXPECT_TRUE(cert_matches_csr(data("client.csr"), data("client.crt")));

    // A second key and CSR are signed by the same CA, so that certificate differs from one made
    // for client.csr only in its key.
    ASSERT_EQ(sh("openssl ecparam -name prime256v1 -genkey -noout -out other.key && "
                 "openssl req -new -key other.key -subj /CN=other -out other.csr"),
              0);
    sign("other.csr", "other.crt");
    EXPECT_FALSE(cert_matches_csr(data("client.csr"), top.path() + "/other.crt"));
    EXPECT_FALSE(top.exists("tmp/cert_pubkey.tmp"));
    EXPECT_FALSE(top.exists("tmp/csr_pubkey.tmp"));

    top.write("garbage.crt", "not a certificate");
    EXPECT_THROW(cert_matches_csr(data("client.csr"), top.path() + "/garbage.crt"), VelmoException);
    try {
        // The certificate is valid, so the failure comes from extracting the CSR key, and the
        // message quotes that exact command with its redirect into tmp/csr_pubkey.tmp.
        cert_matches_csr(top.path() + "/missing.csr", data("client.crt"));
        FAIL();
    } catch (const VelmoException& e) {
        EXPECT_EQ(std::string(e.what()), "Command 'openssl req -in " + top.path() +
                                             "/missing.csr -pubkey -noout -outform pem > " + top.path() +
                                             "/tmp/csr_pubkey.tmp' failed.");
    }
    EXPECT_FALSE(top.exists("tmp/cert_pubkey.tmp"));
    EXPECT_FALSE(top.exists("tmp/csr_pubkey.tmp"));
}

TEST_F(Credentials, ExpiryMarginIsSixtySeconds) {
    create_credentials("A4:07:1B:C0:00:FF", "S1");
    // Issued a day minus 30 s (or minus 120 s) ago with one day of validity.
    sign("var/data/velmo_client/client.csr", "soon.crt", "-86370s");
    sign("var/data/velmo_client/client.csr", "later.crt", "-86280s");
    // soon.crt has 30 s left, under the 60 s margin, and later.crt has 120 s, over it. A missing
    // certificate counts as expiring soon.
    EXPECT_TRUE(cert_expires_soon(top.path() + "/soon.crt"));
    EXPECT_FALSE(cert_expires_soon(top.path() + "/later.crt"));
    EXPECT_TRUE(cert_expires_soon(top.path() + "/missing.crt"));
}
