#pragma once
// Scratch paths in a world-writable directory (the temporary directory):
// anyone may plant an entry of the same name first, a file, a FIFO, a
// symbolic link or a directory. A scratch path is claimed before it is used:
// whatever is there is moved out of the way, so that a local user can neither
// redirect the agent's writes nor stop its work by planting an entry.
#include <cstddef>
#include <string>

namespace velmo {

// Frees the path (a trailing '/' is ignored): a non-directory is unlinked
// (a link itself, never its target), a directory is renamed aside under a
// name of its own, since it may hold anything. False when the path could not
// be freed (someone keeps planting entries there, or the directory is not
// writable).
bool scratch_path_claim(const std::string& path);

// A new, empty file of this process at a claimed scratch path, created with
// O_EXCL|O_NOFOLLOW and mode 0600: its descriptor opened for writing, or -1
// (errno set) when the path could not be had.
int scratch_file_open(const std::string& path);
// The same, closed at once. False when it fails.
bool scratch_file_create(const std::string& path);
// Writes exactly the bytes to a new scratch file at the path. Raises
// VelmoException "Failed to open file '%s': %s" when that fails.
void scratch_file_write(const void* buffer, size_t length, const std::string& path);

// dir_remove_recursive of path once the entry there is a real directory of
// this process's user (anything else is claimed first); nothing is removed
// when it cannot be made so.
void scratch_dir_remove(const std::string& path);
// A new, empty directory of this process at a claimed scratch path, with mode
// 0700, made with mkdir(2) right after the path was freed, so that the
// instant in which someone else could plant an entry there again is short.
// False when no such directory could be had.
bool scratch_dir_create(const std::string& path);
// True when path is a real directory owned by this process's effective user
// that no one else may enter (mode 0700 or narrower).
bool scratch_dir_is_ours(const std::string& path);

}  // namespace velmo
