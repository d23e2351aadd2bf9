#pragma once
// Small helpers shared by every part of the agent: pauses, time stamps,
// strings, files, base64, compressed payloads and download URLs.
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

// The pause before a retry whose interval is `interval` seconds: drawn at
// random between half of it (rounded up) and all of it. Every router draws
// from the system's random source, so a fleet that lost its server in the
// same second does not come back in the same second.
int draw_retry_pause(int interval);
// Sleeps for pause seconds, then interval := int(interval * 1.5), capped.
void sleep_and_backoff(int& interval, int cap, int pause);

// "%Y-%m-%dT%H:%M:%S.000Z" of the given time (now when absent), "" on failure.
std::string format_utc_timestamp(std::optional<time_t> when = std::nullopt);

// Strings.
bool string_starts_with(const std::string& s, const std::string& prefix);
bool string_ends_with(const std::string& s, const std::string& suffix);
bool string_is_digits(const std::string& s);
std::vector<std::string> string_split(const std::string& s, const std::string& delimiter);
std::vector<std::string> string_split(const std::string& s, char delimiter);
// strtok-like split at the first delimiter character; throws std::invalid_argument
// when the text holds only delimiters.
std::vector<std::string> string_split_once(const std::string& s, const std::string& delimiters);
std::string string_join(const std::vector<std::string>& items, char separator);
// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD: a message that carries text from the router (a file,
// an error cut at a byte count) can then always be written as JSON.
std::string utf8_valid(const std::string& text);
// The first max bytes of the text, cut back before a well-formed character
// that the limit would split, so that a cut never turns a character into
// bytes that are not UTF-8. Other bytes are kept as they are.
std::string utf8_cut(const std::string& text, size_t max);
int string_trailing_number(const std::string& s);
bool is_ipv4_address(const std::string& s);
bool is_forbidden_client_version(const std::string& version);
bool json_is_object_or_null(const nlohmann::json& object, const std::string& member);
// The value itself when it is a JSON number; otherwise the JSON library's type
// error (it would silently take a boolean for a number).
const nlohmann::json& json_number(const nlohmann::json& value);
// The value of a JSON integer (signed or unsigned) that lies in [min, max];
// with truncate_float a floating-point number is also taken, truncated toward
// zero. Anything else (a boolean included) raises the JSON library's type
// error and a number outside the range its out-of-range error: never wraps.
int64_t json_integer(const nlohmann::json& value, int64_t min, int64_t max, bool truncate_float = false);

// Files.
bool file_exists(const std::string& path);
void file_create_empty(const std::string& path);
// Files of the router are read without ever blocking: only a regular file is
// read (a FIFO or a device planted in its place would block the open or the
// read for good; a directory cannot be read), with a warning line for anything
// else; without follow_links a symbolic link is refused too. file_read gives
// "" for a missing or refused file, file_read_regular nullopt. A file larger than max_bytes is refused (EFBIG)
// and never read beyond them.
std::string file_read(const std::string& path, bool follow_links = true, off_t max_bytes = -1);
std::optional<std::string> file_read_regular(const std::string& path, bool follow_links = true,
                                             off_t max_bytes = -1);
// The settings and credential files hold a few kilobytes: a larger one, such as a sparse file of terabytes
// that a user planted, is refused unread rather than filling memory or holding its reader for minutes.
constexpr off_t kLargestConfigFile = 4 << 20;
// The whole content; "" when the file does not exist. Unlike file_read, a file
// that exists but cannot be read raises VelmoException, so that a rewrite
// from its content never drops what it holds.
std::string file_read_strict(const std::string& path);
// Modes "w" and "a" replace the file atomically (temporary file beside it,
// fsync, rename; see AtomicFileWriter for links, owner and mode), "a" with the
// old content followed by the text; other modes are passed to fopen. Writes
// up to the first NUL byte. file_mode, when given, is the mode of the written
// file.
void file_write(const std::string& content, const std::string& path, const char* mode,
                std::optional<mode_t> file_mode = std::nullopt);
// Writes exactly the bytes; the file is created anew (an existing file or a
// planted symbolic link is removed first, never followed), mode 0600.
void binarybuff_to_file(const void* buffer, size_t length, const std::string& path);
// Makes a file that another program wrote durable: its data, then its entry
// in its directory. Returns false when either cannot be synced.
bool file_sync(const std::string& path);
// Writes exactly the bytes into the newly created file open at fd and closes
// it; a failed write raises "Failed to open file '%s': %s" with the path.
void write_new_file_bytes(int fd, const void* buffer, size_t length, const std::string& path);
void file_copy(const std::string& source, const std::string& destination);
std::string file_get_name(const std::string& path);
std::string file_get_dir(const std::string& path);
enum FileKind { FILE_KIND_DIRS = 0, FILE_KIND_FILES = 1, FILE_KIND_BOTH = 2 };
std::vector<std::string> file_list_dir(const std::string& dir, int kind, const std::string& prefix,
                                       const std::string& excluded_suffix);
void file_ensure_dir_exists(const std::string& path);
void file_ensure_path_exists(const std::string& path);
void dir_remove_recursive(const std::string& path);
std::string file_get_key_value(const std::string& path, const std::string& key);
// Removes the temporary files that whole-file writes in dir left behind when
// they were cut short (a crash, a kill, a power loss); other files stay.
void remove_stale_temp_files(const std::string& dir);
// Moves an unreadable state file aside as path + "_err", replacing an older
// one; failures are ignored.
void file_quarantine(const std::string& path);
// Opens a file for reading only when it is a regular file (see file_read): the
// open does not wait, anything else is closed again. -1 with errno set when
// missing or unreadable, EINVAL when it is no regular file, ELOOP for a link
// that is not followed, EFBIG when it is larger than max_bytes (when not negative).
int open_regular_file(const std::string& path, bool follow_links = true, off_t max_bytes = -1);
// The same as a stream to read; nullptr with errno set.
FILE* fopen_regular(const std::string& path, off_t max_bytes = -1);
// Why a file could not be opened or read: "not a regular file" for what open_regular_file refused, strerror
// otherwise.
std::string open_error_text(int error_number);
// The text as one line without control characters (each becomes a space; C0, DEL and C1) and in well-formed
// UTF-8, fit to print on an operator's terminal, where an escape sequence could rewrite what it shows, or to
// store in a line-based file.
std::string printable_line(std::string text);

// Encoding and payloads.
std::string hex_lower(const unsigned char* bytes, size_t length);  // two lower-case digits a byte
std::string base64_encode(const std::string& text);
std::vector<unsigned char> base64_decode_bytes(const std::string& text);
std::string base64_decode(const std::string& text);  // up to the first NUL byte
// Raises VelmoException for text that is not base64 or gzip, and for a
// decompressed text over kMaxDecompressedBytes: a few kilobytes of gzip can
// expand to gigabytes, and a parsed JSON value costs a multiple of its text.
constexpr size_t kMaxDecompressedBytes = 2u << 20;
std::string decode_compressed_payload(const std::string& base64_gzip);

// Download URLs.
std::string get_fileinfo_url(const std::string& url);
std::string get_app_name_from_url(const std::string& url);


// Replaces a whole file so that a crash never leaves it half written: the
// content goes to a temporary file beside the target, which commit() flushes,
// syncs and renames over the target. Without commit() the target is untouched.
// A symbolic link is written through: its final target is replaced and the
// link stays. The new file keeps the owner, group and mode of the one it
// replaces (a new file gets 0644); forced_mode, when given, sets the mode.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const std::string& path, std::optional<mode_t> forced_mode = std::nullopt);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    FILE* file() const { return file_; }  // nullptr when the temporary file could not be made
    int error() const { return error_; }  // errno of the first failure
    bool commit();

private:
    std::string path_;
    std::string temp_path_;
    FILE* file_ = nullptr;
    int error_ = 0;
};

}  // namespace velmo
