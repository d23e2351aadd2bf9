/*
 * Tests the KEY=value settings format and the agent settings built on it. The low-level readers
 * look a key up in an open FILE* regardless of case, take the first match, unquote the value and
 * cut a CR. read_agent_settings and write_agent_settings map the file under the test top directory
 * to AgentSettings and back. Further tests cover app version files and restarting an app through
 * its init script. They also check that the README table of settings matches
 * agent_settings_table() row for row.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/router.h"
#include "core/settings.h"
#include "core/settings_file.h"
#include "core/utils.h"
#include "support/test_support.h"

using namespace velmo;

namespace {
// Path of the agent's settings file, relative to the test top directory.
const char* kSettings = "opt/velmo_client/etc/settings";
}

TEST(SettingsFile, LookupRules) {
    test::TopDir top;
    // Each line probes one rule: an empty value, a lower-case key, a quoted value with a space, a
    // CRLF line followed by a duplicate key, a line without '=', digits then letters, and letters
    // only.
    top.write("s", "A=\nmod_x_port=8883\nB=\"a b\"\nC=v\r\nC=second\nnoequals\nD=12abc\nE=abc\n");
    FILE* f = fopen((top.path() + "/s").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // An empty value reads as 0.
    EXPECT_EQ(settings_read_uint(f, "A"), 0u);
    EXPECT_EQ(settings_read_uint(f, "MOD_X_PORT"), 8883u);
    EXPECT_EQ(settings_read_string(f, "B"), "a b");
    EXPECT_EQ(settings_read_string(f, "C"), "v") << "first match wins, CR is cut";
    // Leading digits are taken and the rest is ignored: 12abc gives 12, and abc gives 0.
    EXPECT_EQ(settings_read_uint(f, "D"), 12u);
    EXPECT_EQ(settings_read_uint(f, "E"), 0u);
    EXPECT_EQ(settings_read_string(f, "missing"), "");
    fclose(f);

    // A number must begin with a digit; one beyond 32 bits gives the largest
    // value, never a wrapped one (4294967296 would read as 0 and switch off).
    top.write("n", "NEG=-1\nPLUS=+7\nBLANK= 7\nMAX=4294967295\nWRAP0=4294967296\nBIG=99999999999\n"
                   "HUGE=123456789012345678901234567890x\nZEROS=000000000000000000000000042\n");
    f = fopen((top.path() + "/n").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // A sign or a leading blank reads as 0, any value beyond 4294967295 saturates to it, and
    // leading zeros neither overflow nor change the value.
    const struct {
        const char* key;
        unsigned value;
    } numbers[] = {{"NEG", 0u},           {"PLUS", 0u},          {"BLANK", 0u},         {"MAX", 4294967295u},
                   {"WRAP0", 4294967295u}, {"BIG", 4294967295u}, {"HUGE", 4294967295u}, {"ZEROS", 42u}};
    for (const auto& n : numbers) EXPECT_EQ(settings_read_uint(f, n.key), n.value) << n.key;
    fclose(f);
    // A null FILE* is accepted and gives the empty default.
    EXPECT_EQ(settings_read_string(nullptr, "A"), "");
    EXPECT_EQ(settings_read_uint(nullptr, "A"), 0u);
}

TEST(SettingsFile, WritersRoundTrip) {
    test::TopDir top;
    const std::string path = top.path() + "/s";
    // Mode w+ lets the same stream be read back after the writes.
    FILE* f = fopen(path.c_str(), "w+");
    settings_write_string(f, "S", "a b");
    settings_write_string(f, "T", "ab");
    // The last argument chooses whether 0 is written as 0 or as an empty value; both read back as
    // 0.
    settings_write_uint(f, "U", 0, false);
    settings_write_uint(f, "V", 0, true);
    // Any non-zero int is written as 1.
    settings_write_bool(f, "W", 7);
    fflush(f);
    EXPECT_EQ(file_read(path), "S=\"a b\"\nT=ab\nU=\nV=0\nW=1\n");
    // S is found although the stream sits at its end after the writes, so a lookup does not depend
    // on the current position.
    EXPECT_EQ(settings_read_string(f, "S"), "a b");
    EXPECT_EQ(settings_read_uint(f, "U"), 0u);
    fclose(f);
}

TEST(AgentSettingsTest, MissingFileGivesZerosAndEmptyStrings) {
    test::TopDir top;
    AgentSettings s;
    // Stale values are set first to show that a missing file resets each field instead of leaving
    // it.
    s.log_level = "stale";
    s.bootstrap_port = 9;
    read_agent_settings(s);
    EXPECT_EQ(s.enabled, 0u);
    EXPECT_FALSE(s.skip_bootstrap);
    EXPECT_EQ(s.bootstrap_server, "");
    EXPECT_EQ(s.bootstrap_port, 0u);
    EXPECT_EQ(s.log_level, "");
    EXPECT_EQ(s.monitoring_interval, 0u);
}

TEST(AgentSettingsTest, ReadsEveryKey) {
    test::TopDir top;
    // The file mixes the case of one key, uses 5 for a flag, and gives the interval a value that
    // starts with a letter.
    top.write(kSettings,
              "MOD_VELMO_CLIENT_ENABLED=1\nMOD_VELMO_CLIENT_SKIP_BOOTSTRAP=5\n"
              "MOD_VELMO_CLIENT_BOOTSTRAPSERVER=\"a b\"\nmod_velmo_client_bootstrapport=8883\n"
              "MOD_VELMO_CLIENT_SSL_DISABLED=1\nMOD_VELMO_CLIENT_LOGLEVEL=debug\n"
              "MOD_VELMO_CLIENT_KEEPALIVE_INTERVAL=60\nMOD_VELMO_CLIENT_MONITORING_ENABLED=1\n"
              "MOD_VELMO_CLIENT_MONITORING_INTERVAL=x5\n");
    AgentSettings s;
    read_agent_settings(s);
    EXPECT_EQ(s.enabled, 1u);
    // skip_bootstrap is a bool, so 5 reads as true.
    EXPECT_TRUE(s.skip_bootstrap);
    EXPECT_EQ(s.bootstrap_server, "a b");
    EXPECT_EQ(s.bootstrap_port, 8883u);
    EXPECT_EQ(s.ssl_disabled, 1u);
    EXPECT_EQ(s.log_level, "debug");
    EXPECT_EQ(s.keepalive_interval, 60u);
    EXPECT_EQ(s.monitoring_enabled, 1u);
    EXPECT_EQ(s.monitoring_interval, 0u) << "a value that does not begin with a digit";
}

TEST(AgentSettingsTest, WriterKeepsOnlyTheAgentKeys) {
    test::TopDir top;
    // The existing file holds an unrelated key and an enabled value of 7.
    top.write(kSettings, "MOD_VELMO_CLIENT_ENABLED=7\nUNRELATED=1\nMOD_VELMO_CLIENT_BOOTSTRAPSERVER=old\n");
    AgentSettings s;
    read_agent_settings(s);
    set_bootstrap_server(s, "bs.example.net");
    set_bootstrap_port(s, 8883);
    ASSERT_TRUE(write_agent_settings(s));
    // The rewrite drops UNRELATED, writes enabled=7 as 1 and lists the keys in a fixed order;
    // SSL_DISABLED is left out while ssl_disabled is 0.
    EXPECT_EQ(top.read(kSettings),
              "MOD_VELMO_CLIENT_ENABLED=1\nMOD_VELMO_CLIENT_SKIP_BOOTSTRAP=0\n"
              "MOD_VELMO_CLIENT_BOOTSTRAPSERVER=bs.example.net\nMOD_VELMO_CLIENT_BOOTSTRAPPORT=8883\n"
              "MOD_VELMO_CLIENT_LOGLEVEL=\nMOD_VELMO_CLIENT_KEEPALIVE_INTERVAL=0\n"
              "MOD_VELMO_CLIENT_MONITORING_ENABLED=0\nMOD_VELMO_CLIENT_MONITORING_INTERVAL=0\n");
    s.ssl_disabled = 3;
    ASSERT_TRUE(write_agent_settings(s));
    // Once ssl_disabled is non-zero it is written first, as 1.
    EXPECT_EQ(top.read(kSettings).rfind("MOD_VELMO_CLIENT_SSL_DISABLED=1\nMOD_VELMO_CLIENT_ENABLED=1\n", 0), 0u);
    AgentSettings again;
    read_agent_settings(again);
    EXPECT_EQ(again.bootstrap_server, "bs.example.net");
    EXPECT_EQ(again.bootstrap_port, 8883u);
}

// The router may keep the agent's settings file elsewhere and link it in.
TEST(AgentSettingsTest, WriterKeepsALinkedSettingsFileAndItsOwnership) {
    test::TopDir top;
    top.write("/etc/config/velmo_client", "MOD_VELMO_CLIENT_ENABLED=1\n");
    const std::string target = top.path() + "/etc/config/velmo_client";
    ASSERT_EQ(chown(target.c_str(), 1234, 42), 0);
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    top.write("/opt/velmo_client/etc/.keep", "");
    // The agent's file becomes a relative symlink to a target with its own owner and mode; the
    // writer must update the target and leave the link, the mode and the owner as they were.
    ASSERT_EQ(symlink("../../../etc/config/velmo_client", settings_file_path().c_str()), 0);
    AgentSettings s;
    read_agent_settings(s);
    set_bootstrap_port(s, 8883);
    ASSERT_TRUE(write_agent_settings(s));
    struct stat st {};
    ASSERT_EQ(lstat(settings_file_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(top.read("/etc/config/velmo_client").find("MOD_VELMO_CLIENT_BOOTSTRAPPORT=8883\n"), std::string::npos);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 42u);
}

TEST(AgentSettingsTest, WriterReportsAMissingDirectory) {
    test::TopDir top;
    AgentSettings s;
    // With no settings directory under the top directory, writing returns false and does not
    // create the directory.
    EXPECT_FALSE(write_agent_settings(s));
}

TEST(RouterApps, VersionFileRules) {
    test::TopDir top;
    struct Case {
        const char* content;
        const char* version;
    } cases[] = {{"v1.4.2 (2023-05-02)", "1.4.2"}, {"v2.0 (beta)", "2.0"}, {"1.0.0\n", "1.0.0\n"},
                 {"3.1 build", "3.1"},             {"vv1", "v1"}};
    // A leading v is dropped once and the version ends at the first space; a trailing newline is
    // kept.
    for (const auto& c : cases) {
        top.write("opt/app/etc/version", c.content);
        EXPECT_EQ(get_app_version("app"), c.version) << c.content;
    }
    EXPECT_EQ(get_app_version("missing"), "");
    top.write("opt/velmo_client/etc/version", "v1.0.0");
    EXPECT_EQ(get_client_version(), "1.0.0");
    // Only etc/name marks an app as installed; a version file alone is not enough.
    EXPECT_FALSE(is_app_installed("app"));
    top.write("opt/app/etc/name", "app");
    EXPECT_TRUE(is_app_installed("app"));
}

TEST(RouterApps, RestartServiceRunsTheAppsInitScript) {
    test::TopDir top;
    top.write("opt/gps/etc/name", "gps");
    // The init script appends its own path and arguments to a calls file beside it, so the call
    // can be checked.
    top.write("opt/gps/etc/init", "#!/bin/sh\necho \"$0 $*\" >> \"${0%/init}/calls\"\nexit 0\n");
    chmod((top.path() + "/opt/gps/etc/init").c_str(), 0755);
    // restart_service returns false when the script exits with 0.
    EXPECT_FALSE(restart_service("gps"));
    EXPECT_EQ(top.read("opt/gps/etc/calls"), top.path() + "/opt/gps/etc/init restart\n");
    top.write("opt/gps/etc/init", "#!/bin/sh\nexit 3\n");
    EXPECT_TRUE(restart_service("gps")) << "a failed restart is reported as true";
}

// The README's settings reference is this table, row for row: a key added,
// renamed or given another range in the code and not there fails here.
TEST(SettingsReference, TheReadmeTableIsTheCodesTable) {
    // VELMO_SOURCE_DIR locates README.md; without it the test cannot run.
    const char* source = getenv("VELMO_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "run through ctest";
    std::vector<std::string> documented;
    std::istringstream readme(file_read(std::string(source) + "/README.md"));
    // Only table rows that begin with a backquoted key of the agent's prefix are compared.
    for (std::string line; std::getline(readme, line);)
        if (line.rfind("| `MOD_VELMO_CLIENT_", 0) == 0) documented.push_back(line);
    std::vector<std::string> expected;
    for (const SettingSpec& s : agent_settings_table()) {
        std::string kind, valid;
        switch (s.kind) {
            case SettingKind::Flag:
                kind = "flag", valid = "0 or 1";
                break;
            case SettingKind::Number:
                // The unit follows the range after a space, and only when it is non-empty.
                kind = "number", valid = std::to_string(s.min) + " to " + std::to_string(s.max) +
                                         (*s.unit ? std::string(" ") + s.unit : "");
                break;
            case SettingKind::Host:
                kind = "text", valid = "host name or address";
                break;
            case SettingKind::LogLevel:
                kind = "text", valid = "error, warning, info, debug, trace";
                break;
        }
        expected.push_back("| `" + std::string(s.key) + "` | " + kind + " | " + valid + " | " + s.absent + " | " +
                           s.meaning + " |");
    }
    // Comparing whole vectors catches rows that are missing, extra or out of order, not only rows
    // with differing text.
    EXPECT_EQ(documented, expected);
}
