/*
 * Tests for the desired-state layer: parsing settings text, mapping a path to its group name, hash
 * file and services, keyed and plain MD5 digests, spotting changed files against stored digests,
 * the rules and JSON form of config changes, the sync request file on disk, and the check on a
 * snapshot request id. Most cases run inside a test::TopDir whose path prefixes the router paths,
 * so files written there are the ones the code reads. Order matters inside a test: digests must be
 * stored with update_all_hashes or update_file_hash before get_changed_managed_files can report a
 * file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>

#include "core/exception.h"
#include "core/log.h"
#include "core/utils.h"
#include "desired_state/change_detection.h"
#include "desired_state/settings.h"
#include "desired_state/snapshot.h"
#include "desired_state/sync.h"
#include "support/test_support.h"

using namespace velmo;
using nlohmann::json;

namespace {

// Runs a shell command and returns all it prints. The unique_ptr calls pclose on every exit path.
// If popen fails the pipe is null and the loop never reads, so the result is empty, which the size
// checks of the callers then catch.
std::string command_output(const std::string& line) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(line.c_str(), "r"), pclose);
    std::string out;
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    return out;
}

}  // namespace

TEST(SettingsText, LinesSplitAtTheFirstEqualsSignAndKeepTheirValueVerbatim) {
    // Traced: 'A=b=c' first gives A='b=c', but the later 'A=later' replaces it, so the last
    // duplicate wins. 'B' without '=' maps to an empty value and the blank line adds nothing. C
    // keeps its quotes and both spaces. '=D=1' loses its leading '=' and gives D='1'.
    SettingsMap parsed = parse_settings_text("A=b=c\nB\n\nC=\"x  y\"\n=D=1\nA=later\n");
    EXPECT_EQ(parsed, (SettingsMap{{"A", "later"}, {"B", ""}, {"C", "\"x  y\""}, {"D", "1"}}));
    // Empty input gives an empty map rather than an error.
    EXPECT_TRUE(parse_settings_text("").empty());
    // A CRLF file holds the same settings, and a line of '=' alone is no
    // setting that could keep the others from being read.
    EXPECT_EQ(parse_settings_text("A=1\r\n===\r\nB=x\ry\r\n"), (SettingsMap{{"A", "1"}, {"B", "x\ry"}}));
}

// For each path, the test pins three things: its group name, its hash file under the hashes
// directory, and the services restarted for that group. Settings files sit under the top
// directory, while script paths are absolute and have no prefix.
TEST(SettingsGroups, GroupNamesHashFilesAndServices) {
    test::TopDir top;
    struct Case {
        std::string path, group, hash_file;
        std::vector<std::string> services;
    };
    const std::string t = top.path();
    // The last rows show the edges. openvpn0 maps to its own service, but an openvpn5 script and a
    // '.localx' name do not; they get the group name itself as their only service. sim and
    // rc.local restart nothing.
    const std::vector<Case> cases = {
        {t + "/opt/gps/etc/settings", "mod_gps", "MOD_GPS_HASH", {"gps"}},
        {t + "/opt/velmo_client/etc/settings", "mod_velmo_client", "MOD_VELMO_CLIENT_HASH", {"velmo_client"}},
        {t + "/opt/sms/etc/settings", "mod_sms", "MOD_SMS_HASH", {"ppp"}},
        {t + "/etc/settings.wifi_ap", "wifi_ap", "WIFI_AP_HASH", {"backrt", "wifi"}},
        {t + "/etc/settings.wifi_sta", "wifi_sta", "WIFI_STA_HASH", {"backrt", "wifi"}},
        {t + "/etc/settings.eth", "eth", "ETH_HASH", {"backrt", "eth"}},
        {t + "/etc/settings.pppoe", "pppoe", "PPPOE_HASH", {"backrt", "pppoe"}},
        {t + "/etc/settings.fw_site", "fw_site", "FW_SITE_HASH", {"dns"}},
        {t + "/etc/settings.snmp", "snmp", "SNMP_HASH", {"snmp"}},
        {t + "/etc/settings.sim", "sim", "SIM_HASH", {}},
        {"/etc/rc.d/rc.local", "rc.local", "RC.LOCAL_HASH", {}},
        {"/etc/scripts/ip6-down.local", "ip6-down.local", "IP6-DOWN.LOCAL_HASH", {}},
        {"/etc/scripts/ipsec3-up.local", "ipsec3-up.local", "IPSEC3-UP.LOCAL_HASH", {"ipsec3"}},
        {"/etc/scripts/openvpn0-down.local", "openvpn0-down.local", "", {"openvpn0"}},
        {"/etc/scripts/openvpn5-up.local", "openvpn5-up.local", "", {"openvpn5-up.local"}},
        {"/etc/scripts/ipsec1-up.localx", "ipsec1-up.localx", "", {"ipsec1-up.localx"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config_group_name(c.path), c.group) << c.path;
        if (!c.hash_file.empty())  // else no managed file: see the files the profile places below
            EXPECT_EQ(hash_file_path(c.path), t + "/var/data/velmo_client/hashes/" + c.hash_file) << c.path;
        EXPECT_EQ(services_for_group(c.group), c.services) << c.group;
    }
    // Files the profile places have hash files of their own, named by their
    // whole path: none shares one with another file or with a settings group.
    const std::vector<std::string> placed = {"/srv/a/ca.crt", "/srv/b/ca.crt", "/etc/Eth", t + "/srv/settings.eth",
                                             t + "/etc/rc.local", t + "/opt/gps/settings", "/etc/scripts/x.local"};
    // A set drops duplicate names. Equal sizes at the end show that all seven paths got distinct
    // hash files, including two ca.crt files and paths that look like settings groups.
    std::set<std::string> names;
    for (const auto& path : placed) {
        // Cuts off the hashes directory prefix, which hash_file_path is expected to start with,
        // leaving the bare file name.
        const std::string name = hash_file_path(path).substr(hashes_dir().size());
        EXPECT_TRUE(string_starts_with(name, "file_") && string_ends_with(name, "_HASH")) << path << " " << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), placed.size());
}

// A path outside the settings layout still reads a digest stored under its group-name file
// APP.CONF_HASH. Once updated, though, its digest lives in a file of its own.
TEST(Digests, AFilePlacedByTheProfileStillReadsTheDigestStoredUnderItsGroupName) {
    test::TopDir top;
    const std::string conf = top.path() + "/srv/app.conf";
    top.write("var/data/velmo_client/hashes/APP.CONF_HASH", "0123");
    // No per-path hash file exists yet, so the read falls back to APP.CONF_HASH.
    EXPECT_EQ(read_stored_hash(conf), "0123");
    top.write("srv/app.conf", "level=3\n");
    // The file is written first because the stored digest is computed from its contents.
    update_file_hash(conf);
    EXPECT_EQ(read_stored_hash(conf), md5sum_file(conf, kDigestKey));
    // The group-name file keeps its old value: the new digest went to the path's own file, and
    // reading now prefers that one.
    EXPECT_EQ(top.read("var/data/velmo_client/hashes/APP.CONF_HASH"), "0123");
}

TEST(SettingsFiles, ManagedFilesAndTheMergedSettings) {
    test::TopDir top;
    top.write("etc/settings.eth", "X=eth\nIP=1\n");
    // settings.eth.hash and etc/other are not managed, so their X values never enter the merge.
    top.write("etc/settings.eth.hash", "X=hash\n");
    top.write("etc/settings.ppp", "X=ppp\n");
    top.write("etc/other", "X=other\n");
    // gps has a name file and a settings file and is listed. modbus has only a name file and is
    // not.
    top.write("opt/gps/etc/name", "gps\n");
    top.write("opt/gps/etc/settings", "MOD_GPS_ON=1\n");
    top.write("opt/modbus/etc/name", "modbus\n");

    // Without scripts, the list is the two etc settings files in directory order, then the module
    // settings file.
    std::vector<std::string> files = list_managed_files(false);
    ASSERT_EQ(files.size(), 3u);
    // Kept before sorting: whichever of eth and ppp comes second decides X in the merge below.
    const std::string later = files[1];
    std::sort(files.begin(), files.begin() + 2);  // the directory's own order
    EXPECT_EQ(files, (std::vector<std::string>{top.path() + "/etc/settings.eth", top.path() + "/etc/settings.ppp",
                                               top.path() + "/opt/gps/etc/settings"}));
    // With scripts, 21 fixed script paths follow the three settings files, from rc.local at index
    // 3 to the openvpn4 down script at index 23.
    std::vector<std::string> with_scripts = list_managed_files(true);
    ASSERT_EQ(with_scripts.size(), 24u);
    EXPECT_EQ(with_scripts[3], "/etc/rc.d/rc.local");
    EXPECT_EQ(with_scripts[23], "/etc/scripts/openvpn4-down.local");

    // IP comes only from settings.eth and MOD_GPS_ON only from the module file, and both survive
    // the merge.
    SettingsMap merged = get_current_settings();
    EXPECT_EQ(merged.at("IP"), "1");
    EXPECT_EQ(merged.at("MOD_GPS_ON"), "1");
    // Whichever settings file the directory lists later gives X.
    EXPECT_EQ(merged.at("X"), later == top.path() + "/etc/settings.ppp" ? "ppp" : "eth");
}

// The keyed digest must equal openssl's HMAC-MD5 and the unkeyed one plain MD5. The files cover a
// small file, an empty one, a path of 221 characters holding 200004 bytes, and binary bytes
// including NUL.
TEST(Digests, KeyedDigestEqualsTheOpensslToolForShortAndLongPaths) {
    test::TopDir top;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a", "IP=192.168.1.1\n"},
        {"empty", ""},
        {std::string(100, 'l') + "/" + std::string(120, 'm'), std::string(200000, 'z') + "tail"},
        {"bin", std::string("\0\x01\xff\n", 4)},
    };
    for (const auto& [name, content] : files) {
        top.write(name, content);
        const std::string path = top.path() + "/" + name;
        // The key given to openssl here must match kDigestKey for the comparison to hold.
        std::string tool = command_output("openssl dgst -md5 -hmac r8vto2kqe4z " + path);
        ASSERT_GT(tool.size(), 34u) << tool;
        // openssl ends its line with the 32 hex digits and a newline, so size minus 33 steps back
        // over both. The size assert above makes sure the output is long enough.
        std::string expected = tool.substr(tool.size() - 33, 32);
        EXPECT_EQ(md5sum_file(path, kDigestKey), expected) << name;
        std::string plain = command_output("openssl dgst -md5 " + path);
        EXPECT_EQ(md5sum_file(path), plain.substr(plain.size() - 33, 32)) << name;
    }
    // A missing file must raise VelmoException with this exact message. A normal return reaches
    // FAIL.
    try {
        md5sum_file(top.path() + "/missing", kDigestKey);
        FAIL();
    } catch (const VelmoException& e) {
        EXPECT_EQ(std::string(e.what()), "md5sum_file: File '" + top.path() + "/missing' not found.");
    }
}

TEST(Digests, AFifoOrADeviceInPlaceOfAFileRaisesInsteadOfBlocking) {
    test::TopDir top;
    const std::string fifo = top.path() + "/app.conf";
    // A named pipe with no writer would block an open or read forever, as a read of /dev/zero
    // would never end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // In a child that an alarm ends, so a digest that blocks fails the test
    // instead of hanging it.
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        // In the forked child, exit code 0 means the digest raised VelmoException. A normal return
        // exits with 1. A block ends in SIGALRM, which is no normal exit, so the test fails.
        EXPECT_EXIT(
            {
                alarm(5);
                try {
                    md5sum_file(path, kDigestKey);
                } catch (const VelmoException&) {
                    _exit(0);
                }
                _exit(1);
            },
            testing::ExitedWithCode(0), "")
            << path;
    }
}

TEST(HashStore, ChangedManagedFilesAreThoseWithAStoredDigestThatDiffers) {
    test::TopDir top;
    // Makes var/data/velmo_client exist before any digest is stored beneath it.
    top.write("var/data/velmo_client/.keep", "");
    top.write("etc/settings.eth", "IP=1\n");
    top.write("etc/settings.ppp", "APN=a\n");
    top.write("etc/settings.dns", "S=1\n");
    // With no stored digest, a file counts as unchanged, not changed.
    EXPECT_TRUE(get_changed_managed_files().empty()) << "a fresh router has no digests";
    // Stores a keyed digest per managed file. ETH_HASH then holds the 32 hex characters of the
    // digest of settings.eth.
    update_all_hashes();
    EXPECT_EQ(top.read("var/data/velmo_client/hashes/ETH_HASH"), md5sum_file(top.path() + "/etc/settings.eth", kDigestKey));
    EXPECT_EQ(top.read("var/data/velmo_client/hashes/ETH_HASH").size(), 32u);
    EXPECT_TRUE(get_changed_managed_files().empty());

    top.write("etc/settings.eth", "IP=2\n");
    std::remove((top.path() + "/etc/settings.ppp").c_str());
    // Only settings.eth has a stored digest that differs. settings.dns still matches.
    std::vector<std::string> changed = get_changed_managed_files();
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::string>{top.path() + "/etc/settings.eth"}))
        << "a deleted file is no longer listed as managed";

    // A desired key edited by hand is a SettingChange; other keys are not reported.
    SettingsMap desired{{"IP", "1"}, {"MISSING", "x"}};
    // Traced: IP is '2' in the file against desired '1', so it gives type 0 from '1' to '2'.
    // MISSING is not in the file and gives nothing.
    auto changes = detect_settings_file_changes(top.path() + "/etc/settings.eth", desired);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, 0);
    EXPECT_EQ(changes[0].name, "IP");
    EXPECT_EQ(changes[0].from, "1");
    EXPECT_EQ(changes[0].to, "2");
    // A script path gives a single FileChange, type 4, named by its path rather than by a key.
    changes = detect_settings_file_changes("/etc/rc.d/rc.local", desired);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, 4);
    EXPECT_EQ(changes[0].name, "/etc/rc.d/rc.local");
}

// Each case either expects make_config_change to throw a VelmoException with the exact message, or
// expects the change's JSON in a sync-event payload, with keys in alphabetical order.
TEST(ConfigChanges, ConstructionRulesAndJsonForm) {
    struct Case {
        ConfigChangeType type;
        std::string name, from, to, error, json;
    };
    // Rules shown: a SettingChange needs a name, and an AppChange needs both from and to. A
    // FileChange is serialized without from and to. A UserChange keeps an empty to, and a
    // FirmwareChange may have an empty name.
    const std::vector<Case> cases = {
        {ConfigChangeType::SettingChange, "IP", "1", "2", "", R"({"from":"1","name":"IP","to":"2","type":0})"},
        {ConfigChangeType::SettingChange, "", "1", "2", "Config change object requires 'name' property.", ""},
        {ConfigChangeType::AppChange, "gps", "AppPresent", "AppNotPresent", "",
         R"({"from":"AppPresent","name":"gps","to":"AppNotPresent","type":1})"},
        {ConfigChangeType::AppChange, "gps", "", "AppPresent", "Config change object missing one of required properties.", ""},
        {ConfigChangeType::AppChange, "gps", "AppPresent", "", "Config change object missing one of required properties.", ""},
        {ConfigChangeType::FileChange, "/etc/rc.d/rc.local", "", "", "", R"({"name":"/etc/rc.d/rc.local","type":4})"},
        {ConfigChangeType::UserChange, "op", "op", "", "", R"({"from":"op","name":"op","to":"","type":5})"},
        {ConfigChangeType::FirmwareChange, "", "1", "2", "", R"({"from":"1","name":"","to":"2","type":3})"},
        // Router bytes that are not UTF-8 (a Latin-1 edit, a binary file, an
        // account name) are carried as U+FFFD instead of failing the message.
        {ConfigChangeType::FileChange, "/srv/a.conf", "a=1\n", "a=\xff\xfe\n", "",
         "{\"from\":\"a=1\\n\",\"name\":\"/srv/a.conf\",\"to\":\"a=\xEF\xBF\xBD\xEF\xBF\xBD\\n\",\"type\":4}"},
        {ConfigChangeType::UserChange, "caf\xe9", "", "caf\xe9", "",
         "{\"from\":\"\",\"name\":\"caf\xEF\xBF\xBD\",\"to\":\"caf\xEF\xBF\xBD\",\"type\":5}"},
        {ConfigChangeType::SettingChange, "SSID", "caf\xC3\xA9", "caf\xe9", "",
         "{\"from\":\"caf\xC3\xA9\",\"name\":\"SSID\",\"to\":\"caf\xEF\xBF\xBD\",\"type\":0}"},
    };
    for (const auto& c : cases) {
        try {
            ConfigChange change = make_config_change(c.type, c.name, c.from, c.to);
            EXPECT_EQ(c.error, "") << c.name;
            // Going through the real message builder checks the bytes actually sent, including the
            // U+FFFD replacement that make_config_change performs. A change built directly with
            // invalid bytes makes the builder raise instead.
            json payload = json::parse(make_sync_event_message({change}, "t").payload);
            EXPECT_EQ(payload["p"]["changes"][0].dump(), c.json);
        } catch (const VelmoException& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

TEST(SyncRequestFile, DefaultsExactBytesAndQuarantine) {
    test::TopDir top;
    test::LogCapture log;
    top.write("var/data/velmo_client/.keep", "");
    const std::string file = "var/data/velmo_client/sync_request.json";
    // Starts from non-default values to show that a missing file resets every field.
    SyncRequest request{5, 2, true, "h"};
    // With no file, the fields become -1, 0, false and an empty hash, and nothing is logged.
    load_sync_request(request);
    EXPECT_EQ(request.request_id, -1);
    EXPECT_EQ(request.status, 0);
    EXPECT_FALSE(request.response_sent);
    EXPECT_EQ(request.config_hash, "");
    EXPECT_TRUE(log.lines().empty());
    save_sync_request(request);
    // The saved file is compact JSON with sorted keys.
    EXPECT_EQ(top.read(file), R"({"config_hash":"","request_id":-1,"response_sent":false,"status":0})");

    // A quote and a newline in the hash are escaped in the file and come back unchanged.
    save_sync_request(SyncRequest{42, 1, true, "abc\"\n"});
    load_sync_request(request);
    EXPECT_EQ(request.request_id, 42);
    EXPECT_EQ(request.config_hash, "abc\"\n");
    EXPECT_EQ(top.read(file), R"({"config_hash":"abc\"\n","request_id":42,"response_sent":true,"status":1})");

    struct Good {
        std::string text;
        int32_t id, status;
        std::string hash;
    };
    // Accepted forms: a missing config_hash reads as empty, -7.9 truncates toward zero to -7,
    // status true or false becomes 1 or 0, and 2147483647 fits in int32.
    for (const auto& g : std::vector<Good>{
             {R"({"request_id":7,"response_sent":false,"status":2})", 7, 2, ""},
             {R"({"request_id":-7.9,"response_sent":false,"status":true,"config_hash":"x"})", -7, 1, "x"},
             {R"({"request_id":2147483647,"response_sent":true,"status":false})", 2147483647, 0, ""},
         }) {
        top.write(file, g.text);
        load_sync_request(request);
        EXPECT_EQ(request.request_id, g.id) << g.text;
        EXPECT_EQ(request.status, g.status) << g.text;
        EXPECT_EQ(request.config_hash, g.hash) << g.text;
    }
    EXPECT_TRUE(log.lines().empty());

    // Rejected forms: status as a string, response_sent as a number, no response_sent, request_id
    // outside int32 either way, a config_hash that is not a string, text after the object, and an
    // empty file.
    for (const char* bad : {R"({"request_id":7,"response_sent":false,"status":"1"})",
                            R"({"request_id":7,"response_sent":0,"status":1})",
                            R"({"request_id":7,"status":1})",
                            R"({"request_id":1e20,"response_sent":false,"status":1})",
                            R"({"request_id":-2147483649,"response_sent":false,"status":1})",
                            R"({"request_id":7,"response_sent":false,"status":1,"config_hash":5})",
                            R"({"request_id":7,"response_sent":false,"status":1} x)", ""}) {
        // An older _err file is overwritten, so only the latest bad contents are kept.
        top.write(file + "_err", "older");
        top.write(file, bad);
        log.clear();
        request = SyncRequest{9, 1, true, "keep"};
        load_sync_request(request);
        EXPECT_EQ(request.request_id, -1) << bad;
        EXPECT_EQ(request.status, 0) << bad;
        EXPECT_FALSE(request.response_sent) << bad;
        EXPECT_EQ(request.config_hash, "") << bad;
        // The bad file is moved to the _err name, so the next load finds no file.
        EXPECT_FALSE(top.exists(file)) << bad;
        EXPECT_EQ(top.read(file + "_err"), bad);
        // Exactly one warning per rejected file. Its text starts with the file path, followed by
        // the reason in parentheses.
        ASSERT_EQ(log.lines().size(), 1u) << bad;
        EXPECT_EQ(log.lines()[0].priority, LOG_WARNING);
        EXPECT_TRUE(string_starts_with(log.lines()[0].text,
                                       "Failed to load data from file '" + top.path() + "/" + file + "'. ("))
            << log.lines()[0].text;
    }

    top.write(file, R"({"request_id":7,"response_sent":true,"status":1})");
    // reset_sync_request both restores the defaults and deletes the file.
    reset_sync_request(request);
    EXPECT_EQ(request.request_id, -1);
    EXPECT_FALSE(top.exists(file));
}

// An id that is a boolean, a string, out of int32 range, null or absent must throw before any
// snapshot work is done or any line is logged.
TEST(Snapshot, RequestIdMustBeANumberThatFitsBeforeAnythingIsBuilt) {
    test::LogCapture log;
    MqttClientVelmo client("snapshot-test", "", 60, 1);
    for (const char* bad : {R"({"id":true})", R"({"id":"5"})", R"({"id":1e20})", R"({"id":-3000000000})",
                            R"({"id":null})", R"({})"}) {
        EXPECT_ANY_THROW(handle_snapshot_request(json::parse(bad), client)) << bad;
    }
    EXPECT_TRUE(log.lines().empty()) << "nothing was built or logged";
}
