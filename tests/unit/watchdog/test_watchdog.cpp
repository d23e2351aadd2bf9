#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "core/agent_process.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/shell.h"
#include "core/utils.h"
#include "support/test_support.h"
#include "watchdog/watchdog.h"

using namespace velmo;

namespace {

// A process that runs the program file (a copy of sleep) under the name
// velmo_client, once it has replaced the test's own image.
pid_t start_program(const std::string& program) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), "velmo_client", "60", static_cast<char*>(nullptr));
        _exit(1);
    }
    std::string exe = "/proc/" + std::to_string(pid) + "/exe", self = "/proc/self/exe";
    struct stat child {}, me {};
    stat(self.c_str(), &me);
    // Until the exec is done: a minute at most, the machine may be busy.
    for (int i = 0; i < 6000 && (stat(exe.c_str(), &child) != 0 || child.st_ino == me.st_ino); ++i) usleep(10000);
    return pid;
}

void end_process(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

void write_pid_file(const std::string& text) { file_write(text, agent_pid_file_path(), "w"); }

// A top directory where the agent's program is installed (a copy of sleep).
struct InstalledAgent {
    InstalledAgent() {
        file_ensure_path_exists(top.path() + "/var/data/velmo_client");
        file_ensure_path_exists(top.path() + "/opt/velmo_client/bin");
        run_command("cp /bin/sleep " + agent_program_path());
    }
    test::TopDir top;
};

}  // namespace

// The agent is the process its pid file names when that process runs the
// installed program; a process of the agent's name running another program,
// a pid file naming an ended process or holding no number is no agent.
// Without a pid file, a process that runs the installed program is the agent.
// An update that replaces the program file keeps the running agent recognised.
TEST(AgentProcess, IsRecognisedByItsPidFileAndItsProgram) {
    InstalledAgent installed;
    const std::string other = installed.top.path() + "/velmo_client";
    run_command("cp /bin/sleep " + other);
    pid_t impostor = start_program(other);
    EXPECT_FALSE(agent_is_running()) << "no pid file, only another program of the name";
    pid_t agent = start_program(agent_program_path());
    EXPECT_TRUE(agent_is_running()) << "no pid file: found by its program";
    pid_t ended = start_program(other);
    end_process(ended);

    struct Case {
        std::string pid_file;
        bool running;
    };
    const Case cases[] = {
        {std::to_string(agent) + "\n", true},      {std::to_string(impostor) + "\n", false},
        {std::to_string(ended) + "\n", false},     {"", false},
        {std::to_string(agent) + "x\n", false},    {"-" + std::to_string(agent), false},
    };
    for (const Case& c : cases) {
        write_pid_file(c.pid_file);
        EXPECT_EQ(agent_is_running(), c.running) << c.pid_file;
    }
    write_pid_file(std::to_string(agent));
    run_command("cp /bin/sleep " + agent_program_path() + ".new && mv " + agent_program_path() + ".new " +
                agent_program_path());
    EXPECT_TRUE(agent_is_running()) << "the program file was replaced by an update";
    end_process(agent);
    end_process(impostor);
    EXPECT_FALSE(agent_is_running());
}

// The agent's pid file holds its process id while it runs; at its exit it is
// removed unless another agent has written its own since.
TEST(AgentProcess, PidFileIsWrittenAndRemovedByItsOwnerOnly) {
    InstalledAgent installed;
    agent_pid_file_write();
    EXPECT_EQ(file_read(agent_pid_file_path()), std::to_string(getpid()) + "\n");
    agent_pid_file_remove();
    EXPECT_FALSE(file_exists(agent_pid_file_path()));
    write_pid_file("1\n");
    agent_pid_file_remove();
    EXPECT_EQ(file_read(agent_pid_file_path()), "1\n");
}

namespace {

// A watchdog pass against a top directory where the agent is an installed
// app whose init script records each call, and the agent runs, so only the
// heartbeat decides.
struct WatchdogBoundary : ::testing::Test {
    void SetUp() override {
        top.write("opt/velmo_client/etc/name", "velmo_client");
        top.write("opt/velmo_client/etc/init", "#!/bin/sh\necho \"$*\" >> \"${0%/init}/calls\"\n");
        chmod((top.path() + "/opt/velmo_client/etc/init").c_str(), 0755);
        agent = start_program(agent_program_path());
        write_pid_file(std::to_string(agent));
    }
    void TearDown() override { end_process(agent); }
    void heartbeat_age(long age) {
        file_create_empty(heartbeat_path());
        time_t t = clock.now() - age;
        struct utimbuf times {t, t};
        utime(heartbeat_path().c_str(), &times);
    }
    InstalledAgent installed;
    const test::TopDir& top = installed.top;
    test::FakeClock clock{time(nullptr)};
    test::LogCapture log;
    pid_t agent = -1;
};

}  // namespace

TEST_F(WatchdogBoundary, HeartbeatOf86399SecondsIsAlive) {
    heartbeat_age(86399);
    watchdog_pass(heartbeat_path());
    EXPECT_FALSE(top.exists("opt/velmo_client/etc/calls"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(WatchdogBoundary, HeartbeatOf86400SecondsOrFromTheFutureRestartsTheAgent) {
    // A time in the future: the clock was set back, and the file tells
    // nothing of whether the agent still runs its loop.
    for (long age : {86400L, -1L, -3600L}) {
        unlink((top.path() + "/opt/velmo_client/etc/calls").c_str());
        log.clear();
        heartbeat_age(age);
        watchdog_pass(heartbeat_path());
        EXPECT_EQ(top.read("opt/velmo_client/etc/calls"), "restart\n") << age;
        EXPECT_TRUE(log.contains(LOG_INFO, "velmo_client not responding.")) << age;
        EXPECT_TRUE(log.contains(LOG_INFO, "Restarting client...")) << age;
        EXPECT_FALSE(log.contains("velmo_client not running.")) << age;
    }
}
