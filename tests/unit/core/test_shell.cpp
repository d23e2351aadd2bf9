/*
 * Tests the process helpers. shell_quote is checked by itself and by passing quoted values through
 * a real shell. run_command and run_command_output are checked for exit codes, output capture,
 * inherited descriptors and reading under SIGTERM. run_program is checked with a chosen stdout.
 * The retry timing of sleep_and_backoff and draw_retry_pause is checked last, with the requested
 * sleeps read back from test::FakeClock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "core/shell.h"
#include "core/utils.h"
#include "support/test_support.h"

using namespace velmo;

TEST(ShellQuote, LeavesSafeValuesAndQuotesTheRest) {
    // In these cases, values made only of letters, digits and / . _ : % - @ = + , pass unchanged;
    // anything else, the empty string included, is single-quoted, with an embedded quote written
    // as '\''.
    struct Case {
        std::string value, quoted;
    } cases[] = {
        {"/var/data/velmo_client/ca.crt", "/var/data/velmo_client/ca.crt"},
        {"https://h:8443/file/ab-12/gps_1.0%20x.tgz", "https://h:8443/file/ab-12/gps_1.0%20x.tgz"},
        {"a@b=c+d,e", "a@b=c+d,e"},
        {"", "''"},
        {"a b", "'a b'"},
        {"x;reboot", "'x;reboot'"},
        {"it's", "'it'\\''s'"},
        {"$(id)", "'$(id)'"},
        {"`id`", "'`id`'"},
        {"a\nb", "'a\nb'"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_quote(c.value), c.quoted) << c.value;
    EXPECT_EQ(shell_single_quote("abc"), "'abc'");
}

TEST(ShellQuote, HostileValuesReachTheCommandAsOneArgument) {
    test::TopDir top;
    const std::string marker = top.path() + "/ran";
    const std::string hostile[] = {"x; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
                                   "a' ; touch " + marker + " ; '", "a b\tc\nd"};
    for (const auto& value : hostile) {
        std::string out;
        // printf '%s' prints its argument unchanged, so the output equals the value only if the
        // shell passed it as one argument; the marker file shows that no injected touch ran.
        ASSERT_EQ(run_command_output("printf '%s' " + shell_quote(value), &out), 0);
        EXPECT_EQ(out, value);
        EXPECT_FALSE(file_exists(marker)) << value;
    }
}

TEST(RunCommand, ExitCodesAndEmptyLine) {
    // An empty command line is refused with -1 and not run.
    EXPECT_EQ(run_command(""), -1);
    EXPECT_EQ(run_command("exit 3"), 3);
    EXPECT_EQ(run_command("true"), 0);
    // A command killed by signal 9 gives 128 + 9 = 137, so it never reads as 0.
    EXPECT_EQ(run_command("exec kill -9 $$"), 128 + 9) << "a killed command is no success";
    // The shell would run only the part before a NUL byte: here "true", a success.
    const std::string cut("true\0; exit 3", 14);
    // A command with an embedded NUL is refused with -1, and run_command_output leaves out
    // untouched.
    EXPECT_EQ(run_command(cut), -1);
    std::string out = "kept";
    EXPECT_EQ(run_command_output(cut, &out), -1);
    EXPECT_EQ(out, "kept");
}

TEST(RunCommandOutput, MergesStderrAndAppends) {
    std::string out = "kept:";
    // stderr goes into the same capture, and the output is appended to what out already holds.
    int status = run_command_output("echo out; echo err >&2", &out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "kept:out\nerr\n");
    // out may be left out; the status is still returned.
    EXPECT_NE(run_command_output("exit 2"), 0);
}

TEST(RunCommand, CommandsInheritNoDescriptorOfTheAgent) {
    // Opened without O_CLOEXEC, as a library's socket may be.
    int fd = open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are taken, so fd is a further one; the command's /proc/self/fd entry for
    // it must not exist.
    ASSERT_GT(fd, 2);
    const std::string inherited = "test -e /proc/self/fd/" + std::to_string(fd);
    EXPECT_NE(run_command(inherited), 0);
    EXPECT_NE(run_command_output(inherited), 0);
    EXPECT_EQ(run_command("test -e /proc/self/fd/2"), 0) << "the standard streams are passed on";
    close(fd);
}

namespace {
// Atomic because the handler runs in signal context and the test reads the count afterwards.
std::atomic<int> sigterms_handled{0};
extern "C" void count_sigterm(int) { sigterms_handled.fetch_add(1); }
}  // namespace

TEST(RunCommandOutput, SigtermWhileTheCommandStreamsKeepsReading) {
    // The agent's own kind of handler: no SA_RESTART, so a read is interrupted.
    struct sigaction action {}, previous {};
    action.sa_handler = count_sigterm;
    sigemptyset(&action.sa_mask);
    // The previous handler is saved so it can be restored after the command.
    ASSERT_EQ(sigaction(SIGTERM, &action, &previous), 0);
    sigterms_handled = 0;

    std::atomic<bool> done{false};
    const pthread_t reader = pthread_self();
    // A second thread sends SIGTERM to the reading thread every 2 ms until the command has
    // finished, so the reads are interrupted many times.
    std::thread sender([&] {
        while (!done) {
            pthread_kill(reader, SIGTERM);
            usleep(2000);
        }
    });
    std::string out;
    // The 0.3 s sleep makes signals arrive while the reader waits; seq then streams a long output
    // that would end up short, or cut off by SIGPIPE, if the reader stopped on an interrupted
    // read.
    int status = run_command_output("echo first; sleep 0.3; seq 1 20000", &out);
    done = true;
    sender.join();
    sigaction(SIGTERM, &previous, nullptr);

    std::string expected = "first\n";
    for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_GT(sigterms_handled.load(), 0) << "the signal arrived while the command ran";
    EXPECT_EQ(status, 0) << "the command was not cut off by SIGPIPE";
    // Sizes are compared first, so a mismatch prints two numbers instead of the whole output.
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected) << "the whole output is read";
}

TEST(RunProgram, CapturesStdoutThroughAPipeAndReturnsWaitStatus) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Sets where run_program sends the child's stdout; the write end stays open in this process.
    run_program_set_stdout(fds[1]);
    // The arguments reach printf as separate argv entries without a shell, so "a b" stays one
    // argument.
    int status = run_program("printf", {"%s|%s", "a b", "c"});
    char buffer[64] = {};
    ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "a b|c");
    // run_program returns the raw wait status, so exit 4 becomes 4 << 8 = 1024.
    EXPECT_EQ(run_program("sh", {"-c", "exit 4"}), 4 << 8);
    // A program that cannot be executed gives exit status 1, which is 1 << 8.
    EXPECT_EQ(run_program("/nonexistent/tool", {}), 1 << 8) << "a failed exec exits with 1";
}

TEST(SleepAndBackoff, GrowsByHalfUpToTheCap) {
    test::FakeClock clock;
    int interval = 10;
    std::vector<int> after;
    for (int i = 0; i < 6; ++i) {
        // interval is both the pause and the result: the call sleeps for it, then grows it by half
        // with truncation up to 60, giving 10, 15, 22 (22.5), 33, 49 (49.5), and then 73 capped to
        // 60.
        sleep_and_backoff(interval, 60, interval);
        after.push_back(interval);
    }
    EXPECT_EQ(after, (std::vector<int>{15, 22, 33, 49, 60, 60}));
    EXPECT_EQ(clock.sleeps(), (std::vector<unsigned>{10, 15, 22, 33, 49, 60}));
}

TEST(SleepAndBackoff, ServerRetryPauses) {
    test::FakeClock clock;
    int interval = 20;
    for (int i = 0; i < 16; ++i) sleep_and_backoff(interval, 3600, interval);
    // Starting from 20, growth reaches 2553, and 2553 * 1.5 = 3829 exceeds the cap, so the last
    // three pauses are 3600.
    EXPECT_EQ(clock.sleeps(), (std::vector<unsigned>{20, 30, 45, 67, 100, 150, 225, 337, 505, 757, 1135, 1702, 2553,
                                                     3600, 3600, 3600}));
}

TEST(RetryPause, DrawnBetweenHalfAndAllOfTheInterval) {
    // Each pause must lie from interval - interval / 2 up to interval; for 3 that is 2 to 3, while
    // 0 and 1 allow only themselves.
    for (int interval : {0, 1, 2, 3, 20, 67, 3600}) {
        for (int i = 0; i < 200; ++i) {
            const int pause = draw_retry_pause(interval);
            EXPECT_GE(pause, interval - interval / 2) << interval;
            EXPECT_LE(pause, interval) << interval;
        }
    }
    // Spread over the whole range, not a few values or one end of it.
    std::set<int> drawn;
    // 500 draws between 1800 and 3600 must give over 300 distinct values and come near both ends
    // of the range.
    for (int i = 0; i < 500; ++i) drawn.insert(draw_retry_pause(3600));
    EXPECT_GT(drawn.size(), 300u);
    EXPECT_LT(*drawn.begin(), 1900);
    EXPECT_GT(*drawn.rbegin(), 3500);
}

TEST(RetryPause, RoutersStartedInTheSameSecondDrawDifferentPauses) {
    // A generator seeded from the clock would give every router of a fleet
    // that started together the same pauses, and the same second to return in.
    auto draws_of_a_new_process = [] {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        // Each call forks a fresh process that draws 8 pauses and sends them back through the
        // pipe; two such processes started moments apart must not draw the same sequence.
        pid_t child = fork();
        if (child == 0) {
            int pauses[8];
            for (int& p : pauses) p = draw_retry_pause(3600);
            // _exit ends the child without running the test framework's exit handling a second
            // time.
            _exit(write(fds[1], pauses, sizeof pauses) == sizeof pauses ? 0 : 1);
        }
        close(fds[1]);
        std::vector<int> pauses(8);
        EXPECT_EQ(read(fds[0], pauses.data(), 8 * sizeof(int)), static_cast<ssize_t>(8 * sizeof(int)));
        close(fds[0]);
        waitpid(child, nullptr, 0);
        return pauses;
    };
    EXPECT_NE(draws_of_a_new_process(), draws_of_a_new_process());
}
