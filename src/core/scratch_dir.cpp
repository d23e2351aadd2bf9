#include "core/scratch_dir.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/exception.h"
#include "core/utils.h"

namespace velmo {
namespace {

// Tries per claim: the path is lost only to someone who plants an entry
// again each time in the instant between our removal and our creation.
constexpr int kClaimAttempts = 100;

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A name beside the entry to move it to that no one can foresee: names that
// could be foreseen (our process id and a count) could all be taken
// beforehand by entries of another user, and the entry would then never move.
std::string side_name(const std::string& entry) {
    uint64_t nonce = 0;
    if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce))
        nonce = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char suffix[17];
    snprintf(suffix, sizeof suffix, "%016" PRIx64, nonce);
    return entry + ".stale." + suffix;
}

// Makes the entry a real directory of this process's user before it is
// removed with "rm -rf ENTRY/": an entry that someone else owns can be swapped
// for a symbolic link at any moment (unlinking a planted link just before rm
// runs only opens a window for planting it again), and rm follows a link
// named with a trailing '/' and empties its target. Our own directory in the
// sticky temporary directory cannot be swapped. False when the entry could
// not be claimed.
bool claim_for_removal(const std::string& entry) {
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        struct stat st {};
        if (lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return true;
        if (!scratch_path_claim(entry)) return false;
        if (mkdir(entry.c_str(), 0700) == 0) return true;
        // No parent directory: there is nothing to remove and nowhere to plant.
        if (errno == ENOENT) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

bool scratch_path_claim(const std::string& path) {
    const std::string entry = without_trailing_slashes(path);
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        struct stat st {};
        if (lstat(entry.c_str(), &st) != 0) return errno == ENOENT;
        // Renaming never follows a link; a name taken already only costs an attempt.
        if (S_ISDIR(st.st_mode))
            rename(entry.c_str(), side_name(entry).c_str());
        else
            unlink(entry.c_str());
    }
    return false;
}

int scratch_file_open(const std::string& path) {
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        if (!scratch_path_claim(path)) break;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

bool scratch_file_create(const std::string& path) {
    int fd = scratch_file_open(path);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void scratch_file_write(const void* buffer, size_t length, const std::string& path) {
    int fd = scratch_file_open(path);
    if (fd < 0) throw VelmoException("Failed to open file '%s': %s", path.c_str(), strerror(errno));
    write_new_file_bytes(fd, buffer, length, path);
}

void scratch_dir_remove(const std::string& path) {
    if (claim_for_removal(without_trailing_slashes(path))) dir_remove_recursive(path);
}

bool scratch_dir_create(const std::string& path) {
    const std::string entry = without_trailing_slashes(path);
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        if (!scratch_path_claim(entry)) return false;
        if (mkdir(entry.c_str(), 0700) == 0) return scratch_dir_is_ours(entry);
        if (errno != EEXIST) return false;
    }
    return false;
}

bool scratch_dir_is_ours(const std::string& path) {
    struct stat st {};
    return lstat(without_trailing_slashes(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace velmo
