/*
 * Tests the watchdog heartbeat file and the log-level names. heartbeat() creates a missing file
 * with mode 0444 under a test top directory. It renews the file's time stamp only once the stamp
 * is at least 3600 seconds old or lies in the future. It must manage that even for an ordinary
 * user who cannot write the read-only file. The log-level test checks each accepted name and the
 * exact exception text for any other name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "core/heartbeat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utils.h"
#include "support/test_support.h"

using namespace velmo;

namespace {
// Gives -1 when stat fails, so a missing file never compares equal to a real time stamp.
time_t mtime_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}
// Sets both the access and the modification time to t; the result of utime is not checked.
void set_mtime(const std::string& path, time_t t) {
    struct utimbuf times {t, t};
    utime(path.c_str(), &times);
}
}  // namespace

TEST(Heartbeat, RenewsAtAnAgeOf3600Seconds) {
    test::TopDir top;
    file_ensure_path_exists(top.path() + "/var/data/velmo_client");
    const time_t base = time(nullptr);
    test::FakeClock clock(base);
    test::LogCapture log;
    const std::string path = heartbeat_path();

    heartbeat();
    EXPECT_TRUE(file_exists(path)) << "a missing heartbeat file is created";
    EXPECT_TRUE(log.contains(LOG_DEBUG, "should_do_heartbeat: Commnad failed with code (-1)."));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Doing watchdog a heartbeat."));
    struct stat st {};
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0444u);

    // One second short of the renewal age: 3599 < 3600, so the stamp must stay exactly as set.
    set_mtime(path, base - 3599);
    log.clear();
    heartbeat();
    EXPECT_EQ(mtime_of(path), base - 3599) << "3599 seconds old is left alone";
    EXPECT_FALSE(log.contains("Doing watchdog a heartbeat."));

    // Exactly 3600 seconds old: the boundary is inclusive, so the stamp must move to base or
    // later.
    set_mtime(path, base - 3600);
    heartbeat();
    EXPECT_GE(mtime_of(path), base) << "3600 seconds old is renewed";
    EXPECT_TRUE(log.contains("Doing watchdog a heartbeat."));

    // The clock was set back an hour: left alone, the file would look fresh
    // to the watchdog for that hour and a day.
    set_mtime(path, base + 3600);
    // A stamp one hour ahead has a negative age and must be renewed too, which moves it below base
    // + 3600.
    heartbeat();
    EXPECT_LT(mtime_of(path), base + 3600) << "a time in the future is renewed";
}

TEST(Heartbeat, RenewsItsReadOnlyFileWithoutRoot) {
    // The agent may run as an ordinary user: the 0444 file it created then
    // cannot be reopened for writing, yet its age must still be renewed.
    test::TopDir top;
    const std::string dir = top.path() + "/var/data/velmo_client";
    file_ensure_path_exists(dir);
    const std::string path = heartbeat_path();
    file_create_empty(path);
    // 65534 is used as both user and group id for the child when the test runs as root.
    const uid_t nobody = 65534;
    const bool root = geteuid() == 0;  // as root, the child runs as nobody and owns the files
    // Handing the whole path to nobody lets the child, after dropping root, own the file and reach
    // its directory; without root the files already belong to the running user.
    for (const std::string& p : {top.path(), top.path() + "/var", top.path() + "/var/data", dir, path})
        if (root) ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0) << p;
    const time_t base = time(nullptr);
    // Two hours old, well past the 3600-second renewal age, so the child's single call must renew
    // it.
    set_mtime(path, base - 7200);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Supplementary groups are cleared and setgid runs before setuid, because after setuid the
        // process could no longer change its groups; exit code 2 marks a failed drop.
        if (root && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(2);
        heartbeat();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Only a normal exit with 0 passes, so a crash or a failed privilege drop in the child fails
    // here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(mtime_of(path), base) << "the time stamp is renewed";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Renewing must leave the mode at 0444 and not make the file writable.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST(LogLevel, NamesAndRejection) {
    EXPECT_EQ(string_to_syslogLevel("error"), LOG_ERR);
    EXPECT_EQ(string_to_syslogLevel("warning"), LOG_WARNING);
    EXPECT_EQ(string_to_syslogLevel("info"), LOG_INFO);
    EXPECT_EQ(string_to_syslogLevel("debug"), LOG_DEBUG);
    // trace has no level of its own and maps to LOG_DEBUG.
    EXPECT_EQ(string_to_syslogLevel("trace"), LOG_DEBUG);
    // Matching is exact and case-sensitive: an empty, capitalised or shortened name throws.
    for (const char* bad : {"", "Debug", "warn"}) {
        try {
            string_to_syslogLevel(bad);
            FAIL() << bad;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("string_to_syslogLevel: Could not translate '") + bad + "' to log level.");
        }
    }
}
