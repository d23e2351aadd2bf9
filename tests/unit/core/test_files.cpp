/*
 * Tests of the file helpers against a real filesystem, with a fresh TopDir for each test. They
 * cover file_write (whole-file replacement and append, keeping owner and mode, writing through
 * links, refusing a change of owner), file_read and file_read_regular on non-regular paths, and
 * scratch files that move planted objects aside. Directory listing, creation and recursive
 * removal, key lookup, the path builders under FilesystemPaths::_top and the status file's
 * filtering of control bytes are covered too. chown to other ids and setuid need root. Lowered
 * privileges and resource limits are confined to forked children so that they do not leak into
 * later tests.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <csignal>
#include <stdexcept>

#include "core/exception.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/scratch_dir.h"
#include "core/shell.h"
#include "core/status_file.h"
#include "core/utils.h"
#include "support/test_support.h"

using namespace velmo;

namespace {
// Listing order is not fixed, so both sides of a comparison are sorted.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}
}  // namespace

// A new file gets 0644. The second write keeps the uid, gid and 0640 set in between, and a third
// write with an explicit 0600 takes that mode but still keeps the owner.
TEST(FileWrite, ReplacesWholeFileAtomicallyKeepingOwnerGroupAndMode) {
    test::TopDir top;
    const std::string path = top.path() + "/shadow";
    file_write("first version, longer", path, "w");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "a new file";
    ASSERT_EQ(chown(path.c_str(), 1234, 42), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    file_write("second", path, "w");
    EXPECT_EQ(file_read(path), "second");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 42u);
    EXPECT_EQ(file_list_dir(top.path(), FILE_KIND_BOTH, "", ""), std::vector<std::string>{"shadow"})
        << "no temporary file is left beside the target";

    file_write("third", path, "w", 0600);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a requested mode replaces the old one";
    EXPECT_EQ(st.st_uid, 1234u);
}

// A file past 2 GiB (sparse: it takes no room) is still a file whose owner and
// mode the replacement keeps. On a 32-bit router, file calls built without
// 64-bit offsets fail on it, and the write took it for a missing file.
TEST(FileWrite, KeepsOwnerAndModeOfAFileLargerThan2GiB) {
    test::TopDir top;
    const std::string path = top.path() + "/log";
    // truncate sets a 3 GiB size without writing data, which puts the file past the 2^31-byte
    // range of 32-bit offsets.
    ASSERT_EQ(run_command("truncate -s 3G " + path), 0);
    ASSERT_EQ(chown(path.c_str(), 1234, 42), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    file_write("small", path, "w");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 42u);
    EXPECT_EQ(file_read(path), "small");
}

// A write cut short by a crash leaves its temporary file beside the target:
// the next write of that target and the sweep at start remove such leftovers,
// and nothing that only looks similar.
TEST(FileWrite, LeftoversOfInterruptedWritesAreRemoved) {
    test::TopDir top;
    const std::string dir = top.path() + "/";
    // A leftover name is the target name, ".velmo-tmp." and exactly six characters. The kept names
    // have three or seven characters, a different pattern, or an empty target name.
    const std::vector<std::string> leftovers = {"shadow.velmo-tmp.a1B2c3", "passwd.velmo-tmp.zzzzzz"};
    const std::vector<std::string> kept = {"shadow.velmo-tmp.abc", "shadow.velmo-tmp.abcdefg", "shadow.XXXXXX",
                                           ".velmo-tmp.abcdef", "notes"};
    for (const auto& name : leftovers) file_write("torn", dir + name, "a");
    for (const auto& name : kept) file_write("keep", dir + name, "a");
    // A directory and a link with leftover-shaped names must survive as well.
    ASSERT_EQ(mkdir((dir + "group.velmo-tmp.dir123").c_str(), 0700), 0);
    ASSERT_EQ(symlink("notes", (dir + "group.velmo-tmp.lnk123").c_str()), 0);
    std::vector<std::string> others = kept;
    others.push_back("group.velmo-tmp.dir123");  // the listing leaves the link out

    // Writing shadow removes only shadow's leftover; passwd's leftover stays until the sweep.
    file_write("root:x:0:", dir + "shadow", "w");
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {"shadow", "passwd.velmo-tmp.zzzzzz"});
    EXPECT_EQ(sorted(file_list_dir(dir, FILE_KIND_BOTH, "", "")), sorted(expected)) << "only the target's leftover";
    // The sweep covers the whole directory, so passwd's leftover goes too.
    remove_stale_temp_files(dir);
    expected = others;
    expected.push_back("shadow");
    EXPECT_EQ(sorted(file_list_dir(dir, FILE_KIND_BOTH, "", "")), sorted(expected));
    EXPECT_EQ(file_read(dir + "notes"), "keep");
    struct stat st {};
    EXPECT_EQ(lstat((dir + "group.velmo-tmp.lnk123").c_str(), &st), 0) << "a link is no leftover of ours";
}

// A writer that cannot give the new file the old owner must not replace it:
// the content would otherwise become the writer's, readable where it was not.
TEST(FileWrite, FailsRatherThanChangeTheOwner) {
    test::TopDir top;
    // The directory is opened to everyone, so the child could create a temporary file in it; the
    // refusal has to come from the owner check.
    ASSERT_EQ(chmod(top.path().c_str(), 0777), 0);
    const std::string path = top.path() + "/shadow";
    file_write("root:secret", path, "w");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // The privilege drop happens in a forked child so the test process keeps root. The child exits
    // 0 if the write threw, 1 if it succeeded and 2 if the drop failed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        try {
            file_write("nobody:owns", path, "w");
        } catch (const VelmoException&) {
            _exit(0);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write is refused";
    // The old text stays and no temporary file is left.
    EXPECT_EQ(file_read(path), "root:secret");
    EXPECT_EQ(file_list_dir(top.path(), FILE_KIND_BOTH, "", ""), std::vector<std::string>{"shadow"});
}

// Writing through symbolic links: the links stay, the final target is
// replaced (and made when a dangling link points at a missing file).
TEST(FileWrite, WritesThroughSymbolicLinks) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link -> its text
        std::string target;
        bool target_exists;
    } cases[] = {
        {"absolute", {{"settings", "@/real/settings"}}, "real/settings", true},
        {"relative", {{"settings", "real/settings"}}, "real/settings", true},
        {"chain", {{"settings", "hop"}, {"hop", "real/settings"}}, "real/settings", true},
        {"dangling", {{"settings", "real/new"}}, "real/new", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TopDir top;
        // An existing target gets 0640, which lets the mode check tell a kept mode from the 0644
        // of a newly made file.
        if (c.target_exists) {
            top.write(c.target, "old");
            ASSERT_EQ(chmod((top.path() + "/" + c.target).c_str(), 0640), 0);
        } else {
            file_ensure_dir_exists(top.path() + "/real");
        }
        for (const auto& [link, text] : c.links) {
            // An '@' prefix makes the link text absolute under the test's top directory; other
            // texts stay relative to the link.
            std::string to = text[0] == '@' ? top.path() + text.substr(1) : text;
            ASSERT_EQ(symlink(to.c_str(), (top.path() + "/" + link).c_str()), 0);
        }
        file_write("new", top.path() + "/settings", "w");
        struct stat st {};
        for (const auto& link : c.links) {
            ASSERT_EQ(lstat((top.path() + "/" + link.first).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << link.first << " is still a link";
        }
        EXPECT_EQ(top.read(c.target), "new");
        ASSERT_EQ(stat((top.path() + "/" + c.target).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.target_exists ? 0640u : 0644u);
        EXPECT_EQ(file_list_dir(top.path() + "/real", FILE_KIND_BOTH, "", "").size(), 1u)
            << "no temporary file is left beside the target";
    }
}

// An append that the disk cuts short (here the file-size limit) fails and
// leaves the file as it was, never with half of the new text at its end.
TEST(FileWrite, AnAppendCutShortFailsAndKeepsTheFileWhole) {
    // EXPECT_EXIT runs the block in a child, so the 16-byte file-size limit stays there. Ignoring
    // SIGXFSZ makes the oversized write fail with an error instead of killing the child.
    test::TopDir top;
    const std::string path = top.path() + "/ca.crt";
    file_write("AAAA\n", path, "w");
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = 16;
            setrlimit(RLIMIT_FSIZE, &limit);
            try {
                file_write("BBBBBBBBBBBBBBBBBBBB\n", path, "a");
            } catch (const VelmoException& e) {
                // The child exits 0 only for this exact text, which reports the failure as an open
                // error.
                _exit(std::string(e.what()) == "Failed to open file '" + path + "': File too large" ? 0 : 2);
            }
            _exit(1);
        },
        testing::ExitedWithCode(0), "");
    // 5 + 21 bytes would cross the 16-byte limit; the 5-byte file is unchanged and nothing else is
    // left in the directory.
    EXPECT_EQ(file_read(path), "AAAA\n");
    EXPECT_EQ(file_list_dir(top.path(), FILE_KIND_BOTH, "", ""), std::vector<std::string>{"ca.crt"});
}

// As in base64_encode, text ends at its first NUL, so 'C', NUL, 'D' appends only 'C'. A missing
// parent directory fails with the system error text, and a null mode raises.
TEST(FileWrite, AppendsStopsAtNulAndReportsFailures) {
    test::TopDir top;
    const std::string path = top.path() + "/ca.crt";
    file_write("A", path, "w");
    file_write("B", path, "a");
    file_write(std::string("C\0D", 3), path, "a");
    EXPECT_EQ(file_read(path), "ABC");
    try {
        file_write("x", top.path() + "/missing/dir/file", "w");
        FAIL();
    } catch (const VelmoException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open file '" + top.path() + "/missing/dir/file': No such file or directory");
    }
    EXPECT_THROW(file_write("x", path, nullptr), VelmoException);
}

TEST(FileRead, OnlyRegularFilesAreReadAndNothingBlocks) {
    // A FIFO without a writer would block an ordinary open for good; the
    // alarm ends the test instead of letting it hang.
    test::TopDir top;
    test::LogCapture log;
    const std::string t = top.path() + "/";
    top.write("plain", "text");
    ASSERT_EQ(mkfifo((t + "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((t + "dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink((t + "plain").c_str(), (t + "link").c_str()), 0);
    // Refused links and non-regular files log a warning; a missing path, or a path below a regular
    // file, yields nothing and logs nothing.
    const struct {
        const char* name;
        bool follow_links;
        std::optional<std::string> content;
        const char* warning;  // the line that names the refusal, or nullptr
    } cases[] = {
        {"plain", true, "text", nullptr},
        {"link", true, "text", nullptr},
        {"link", false, std::nullopt, "it is a symbolic link."},
        {"fifo", true, std::nullopt, "it is not a regular file."},
        {"dir", true, std::nullopt, "it is not a regular file."},
        {"missing", true, std::nullopt, nullptr},
        {"plain/below", true, std::nullopt, nullptr},
    };
    alarm(10);
    for (const auto& c : cases) {
        // The log is cleared for each case, so each check sees only that case's lines.
        log.clear();
        // file_read_regular gives nullopt for every refusal, while file_read gives an empty string
        // instead.
        EXPECT_EQ(file_read_regular(t + c.name, c.follow_links), c.content) << c.name;
        EXPECT_EQ(file_read(t + c.name, c.follow_links), c.content.value_or("")) << c.name;
        if (c.warning)
            EXPECT_TRUE(log.contains(LOG_WARNING, "Not reading '" + t + c.name + "': " + c.warning)) << c.name;
        else
            EXPECT_TRUE(log.lines().empty()) << c.name;
    }
    alarm(0);
}

// Whatever is planted at a scratch path (a link, a FIFO, a directory with
// content) is moved out of the way: the scratch file is a fresh regular file
// of mode 0600, and nothing planted is followed or emptied.
TEST(ScratchFiles, WhateverIsPlantedIsMovedAsideNeverFollowed) {
    test::TopDir top;
    const std::string victim = top.path() + "/victim";
    file_write("precious", victim, "w");
    const std::vector<std::pair<const char*, std::function<int(const std::string&)>>> plants = {
        {"link", [&](const std::string& p) { return symlink(victim.c_str(), p.c_str()); }},
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0666); }},
        {"directory",
         [](const std::string& p) { return mkdir(p.c_str(), 0777) || mkdir((p + "/inner").c_str(), 0777); }},
    };
    for (const auto& [kind, plant] : plants) {
        // Each kind is planted at two paths: one is then written through scratch_file_write and
        // the other made empty through scratch_file_create.
        const std::string written = top.path() + "/config.gz." + kind;
        const std::string created = top.path() + "/cert_pubkey.tmp." + kind;
        ASSERT_EQ(plant(written), 0) << kind;
        ASSERT_EQ(plant(created), 0) << kind;
        scratch_file_write("\x1f\x8b", 2, written);
        ASSERT_TRUE(scratch_file_create(created)) << kind;
        for (const std::string& path : {written, created}) {
            struct stat st {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        }
        EXPECT_EQ(file_read(written), std::string("\x1f\x8b")) << kind;
        EXPECT_EQ(file_read(created), "") << kind;
    }
    // Following the planted link would have overwritten or emptied victim.
    EXPECT_EQ(file_read(victim), "precious");
    // The planted directories were renamed aside with their content.
    EXPECT_EQ(file_list_dir(top.path(), FILE_KIND_DIRS, "config.gz.directory.stale.", "").size(), 1u);

    // binarybuff_to_file, for paths that are no scratch paths, removes a link
    // and rejects missing arguments.
    const std::string scratch = top.path() + "/settings.ini";
    ASSERT_EQ(symlink(victim.c_str(), scratch.c_str()), 0);
    // binarybuff_to_file replaces the link itself rather than writing through it, so victim keeps
    // its text.
    binarybuff_to_file("x", 1, scratch);
    EXPECT_EQ(file_read(victim), "precious");
    EXPECT_EQ(file_read(scratch), "x");
    EXPECT_THROW(binarybuff_to_file(nullptr, 1, scratch), VelmoException);
    EXPECT_THROW(binarybuff_to_file("x", 1, ""), VelmoException);
}

// A missing source raises with the source path in the message, before the destination is touched.
TEST(FileCopy, CopiesTextAndRejectsMissingSource) {
    test::TopDir top;
    top.write("etc/ca.crt.default", "CA");
    file_copy(top.path() + "/etc/ca.crt.default", top.path() + "/ca.crt");
    EXPECT_EQ(top.read("ca.crt"), "CA");
    try {
        file_copy(top.path() + "/nope", top.path() + "/ca.crt");
        FAIL();
    } catch (const VelmoException& e) {
        EXPECT_EQ(std::string(e.what()), "file_copy: Source file '" + top.path() + "/nope' does not exist.");
    }
}

// file_get_name returns the text after the last '/', which is empty for a trailing slash.
// file_get_dir returns the text before the last '/': empty when that slash is the first character,
// and the whole string when there is none. A name of 200 characters raises std::overflow_error,
// while 199 passes.
TEST(FileNames, NameAndDir) {
    EXPECT_EQ(file_get_name("/tmp/module/a.tgz"), "a.tgz");
    EXPECT_EQ(file_get_name("a.tgz"), "a.tgz");
    EXPECT_EQ(file_get_name("/tmp/"), "");
    EXPECT_EQ(file_get_dir("/tmp/module/a.tgz"), "/tmp/module");
    EXPECT_EQ(file_get_dir("/x"), "");
    EXPECT_EQ(file_get_dir("x"), "x");
    EXPECT_NO_THROW(file_get_name(std::string(199, 'a')));
    EXPECT_THROW(file_get_name(std::string(200, 'a')), std::overflow_error);
}

TEST(FileListDir, FiltersByKindPrefixAndExcludedSuffix) {
    test::TopDir top;
    top.write("d/settings.eth", "");
    top.write("d/settings.eth.hash", "");
    top.write("d/other", "");
    file_ensure_dir_exists(top.path() + "/d/settings.dir");
    const std::string d = top.path() + "/d";
    symlink((d + "/other").c_str(), (d + "/settings.link").c_str());
    // A bound Unix socket gives an entry that is neither a regular file nor a directory, so the
    // listing must leave it out.
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/settings.sock", d.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // The prefix selects names and the suffix excludes them, so settings.eth.hash is dropped.
    EXPECT_EQ(sorted(file_list_dir(d, FILE_KIND_FILES, "settings.", ".hash")), (std::vector<std::string>{"settings.eth"}));
    EXPECT_EQ(sorted(file_list_dir(d, FILE_KIND_DIRS, "", "")), (std::vector<std::string>{"settings.dir"}));
    EXPECT_EQ(sorted(file_list_dir(d, FILE_KIND_BOTH, "settings.", "")),
              (std::vector<std::string>{"settings.dir", "settings.eth", "settings.eth.hash"}))
        << "no links, sockets, '.' or '..'";
    // Kind 3 and a missing directory both give an empty list, not an exception.
    EXPECT_TRUE(file_list_dir(d, 3, "", "").empty());
    EXPECT_TRUE(file_list_dir(d + "/missing", FILE_KIND_BOTH, "", "").empty());
    close(sock);
}

// A trailing slash is accepted, and a second call on an existing path does nothing. A path that is
// a regular file raises with the system error text.
TEST(FileEnsurePath, CreatesEveryComponentAndIsIdempotent) {
    test::TopDir top;
    const std::string path = top.path() + "/a/b/c/";
    file_ensure_path_exists(path);
    EXPECT_TRUE(file_exists(top.path() + "/a/b/c"));
    EXPECT_NO_THROW(file_ensure_path_exists(path));
    top.write("f", "");
    try {
        file_ensure_dir_exists(top.path() + "/f");
        FAIL();
    } catch (const VelmoException& e) {
        EXPECT_STREQ(e.what(), "file_ensure_dir_exists: 'Not a directory'.");
    }
}

// A trailing slash is accepted. An empty path and "/" are ignored, so /bin/sh stays. A path
// containing a blank is removed as one path, leaving its sibling tmp/a.
TEST(DirRemoveRecursive, RemovesTreeButNeverRootOrEmpty) {
    test::TopDir top;
    top.write("tmp/module/x/y", "1");
    dir_remove_recursive(top.path() + "/tmp/module/");
    EXPECT_FALSE(top.exists("tmp/module"));
    EXPECT_TRUE(top.exists("tmp"));
    dir_remove_recursive("");
    dir_remove_recursive("/");
    EXPECT_TRUE(file_exists("/bin/sh"));
    top.write("tmp/a b/f", "1");
    top.write("tmp/a", "keep");
    dir_remove_recursive(top.path() + "/tmp/a b");
    EXPECT_FALSE(top.exists("tmp/a b"));
    EXPECT_TRUE(top.exists("tmp/a")) << "a blank in the path does not split it";
}

// The key must equal the text before the first '=' exactly and is case-sensitive, so PX does not
// match P and p is not found. The value ends at the next '=' (Q gives 'a') and at '\n' only, so R
// keeps its '\r'.
TEST(FileKeyValue, FindsExactKeyOrRaises) {
    test::TopDir top;
    top.write("keys", "PX=1\nP=2947\nQ=a=b\nR=x\r\n");
    const std::string path = top.path() + "/keys";
    EXPECT_EQ(file_get_key_value(path, "P"), "2947");
    EXPECT_EQ(file_get_key_value(path, "Q"), "a");
    EXPECT_EQ(file_get_key_value(path, "R"), "x\r");
    try {
        file_get_key_value(path, "p");
        FAIL();
    } catch (const VelmoException& e) {
        EXPECT_EQ(std::string(e.what()), "Key 'p' was not found in '" + path + "' file.");
    }
}

// Each builder reads _top at call time; an empty prefix gives the bare absolute path. The saved
// value is restored so later tests see the original prefix.
TEST(Paths, TopPrefixMovesEveryPath) {
    std::string saved = FilesystemPaths::_top;
    FilesystemPaths::_top = "/tmp/x";
    EXPECT_EQ(heartbeat_path(), "/tmp/x/var/data/velmo_client/heartbeat");
    EXPECT_EQ(module_tmp_dir(), "/tmp/x/tmp/module/");
    EXPECT_EQ(settings_file_path(), "/tmp/x/opt/velmo_client/etc/settings");
    EXPECT_EQ(ca_cert_path(), "/tmp/x/var/data/velmo_client/ca.crt");
    EXPECT_EQ(app_dir("gps"), "/tmp/x/opt/gps");
    EXPECT_EQ(web_dir("gps"), "/tmp/x/var/www/gps");
    FilesystemPaths::_top = "";
    EXPECT_EQ(client_cert_path(), "/var/data/velmo_client/client.crt");
    EXPECT_EQ(last_bs_address_path(), "/var/data/velmo_client/last_bs_address");
    FilesystemPaths::_top = saved;
}

// The status file is printed on an operator's terminal: a failure text that holds line breaks or escape
// sequences stays one line without a control byte.
TEST(StatusFile, ValuesKeepNoControlBytes) {
    test::TopDir top;
    // The data directory is created first so that status_flush has somewhere to write.
    file_ensure_path_exists(data_path(""));
    // Each control byte (ESC, BEL, CR, LF) becomes one space, which is why "T:" is followed by two
    // spaces in the expected line.
    status_set(StatusField::LastSync, "failed at T: \x1b]0;pwned\x07\x1b[2J\rstate: running fine\nnext");
    status_flush();
    const std::string text = file_read(status_file_path());
    EXPECT_NE(text.find("last_sync=failed at T:  ]0;pwned  [2J state: running fine next\n"), std::string::npos)
        << text;
    // The only bytes below 0x20 left in the file are its own line ends.
    for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
}
