/*
 * Holds the agent's shared helpers: string splitting and checks, UTF-8 repair and cutting, range
 * checks for JSON integers, and file reads limited by type and size. It also covers crash-safe
 * whole-file writes, directory work, base64 and gzip payload decoding, and URL parsing. Whole-file
 * writes go through AtomicFileWriter, which follows links to their target, removes temporary files
 * left by earlier writes, writes a temporary copy with the old owner and mode, and renames it into
 * place after fsync. Readers report failure through errno or an empty result, while writers raise
 * VelmoException.
 */
#include "core/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/clock.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/rounding.h"
#include "core/scratch_dir.h"
#include "core/shell.h"

namespace velmo {

// Draws a pause between half the interval, rounded up, and the whole of it, so that clients
// retrying together drift apart: 10 gives 5 to 10, and 3 gives 2 to 3. An interval of 1 or 0 comes
// back unchanged, and a negative one becomes 0.
int draw_retry_pause(int interval) {
    if (interval <= 1) return interval < 0 ? 0 : interval;
    try {
        std::random_device source;
        return std::uniform_int_distribution<int>(interval - interval / 2, interval)(source);
    } catch (const std::exception&) {
        return interval;  // no random source: the whole interval, never longer
    }
}

// Sleeps for the pause, then grows the interval by half, truncated and held at cap: 10 becomes 15,
// then 22. An interval of 1 stays 1, because 1.5 truncates to 1.
void sleep_and_backoff(int& interval, int cap, int pause) {
    sleep_seconds(static_cast<unsigned>(pause < 0 ? 0 : pause));
    double next = interval * 1.5;
    interval = next > cap ? cap : static_cast<int>(next);
}

std::string format_utc_timestamp(std::optional<time_t> when) {
    time_t t = when ? *when : now();
    struct tm tm {};
    // Returns an empty string when the time cannot be broken down. The milliseconds are always
    // written as .000.
    if (!gmtime_r(&t, &tm)) return "";
    char buffer[64];
    size_t n = strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return n ? std::string(buffer, n) : std::string();
}

bool string_starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool string_ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool string_is_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Empty pieces between adjacent delimiters are kept, but a delimiter at the very end adds no empty
// last piece: "a,,b," gives a, an empty piece, and b. An empty delimiter yields the whole string
// as one piece, and an empty string yields no pieces.
std::vector<std::string> string_split(const std::string& s, const std::string& delimiter) {
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        if (!s.empty()) pieces.push_back(s);
        return pieces;
    }
    size_t start = 0;
    for (size_t pos = s.find(delimiter); pos != std::string::npos; pos = s.find(delimiter, start)) {
        pieces.push_back(s.substr(start, pos - start));
        start = pos + delimiter.size();
    }
    if (start < s.size()) pieces.push_back(s.substr(start));
    return pieces;
}

std::vector<std::string> string_split(const std::string& s, char delimiter) {
    return string_split(s, std::string(1, delimiter));
}

// Skips leading delimiters and returns the first token plus everything after the one delimiter
// that ends it, so later delimiters stay in the rest: "  ab  cd" split on space gives ab and "
// cd". Throws invalid_argument when the text holds only delimiters.
std::vector<std::string> string_split_once(const std::string& s, const std::string& delimiters) {
    size_t begin = s.find_first_not_of(delimiters);
    if (begin == std::string::npos) throw std::invalid_argument("string_split_once: no token in '" + s + "'");
    size_t end = s.find_first_of(delimiters, begin);
    if (end == std::string::npos) return {s.substr(begin), std::string()};
    return {s.substr(begin, end - begin), s.substr(end + 1)};
}

// Each item is followed by the separator, the last one included: a and b joined with ',' give
// "a,b,".
std::string string_join(const std::vector<std::string>& items, char separator) {
    std::string out;
    for (const auto& item : items) {
        out += item;
        out += separator;
    }
    return out;
}

// Serialising the text as a JSON string with the replace handler turns each invalid UTF-8 sequence
// into U+FFFD. Parsing that back yields the repaired bytes.
std::string utf8_valid(const std::string& text) {
    const nlohmann::json value(text);
    return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

// Cuts to at most max bytes without leaving half a character. For "aé" (61 C3 A9) with max 2,
// text[2] continues a character that starts at 1 with lead C3 and length 2, which ends past 2, so
// the result is "a". A sequence that is not valid UTF-8 is cut at max as it stands.
std::string utf8_cut(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    // A character split by the limit: text[max] continues it, and it began at
    // most three bytes before.
    size_t start = max;
    while (start > 0 && max - start < 3 && continuation(start)) --start;
    if (start == max) return text.substr(0, max);
    const unsigned char lead = static_cast<unsigned char>(text[start]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::string character = text.substr(start, length);
    const bool split = start + length > max && character.size() == length && utf8_valid(character) == character;
    return text.substr(0, split ? start : max);
}

// Returns the value of the digits that end the string, so "eth12" gives 12. It returns -2 when the
// last character is not a digit and -1 when the whole string is digits, and an empty string throws
// out_of_range.
int string_trailing_number(const std::string& s) {
    if (s.empty()) throw std::out_of_range("string_trailing_number: empty string");
    if (s.back() < '0' || s.back() > '9') return -2;
    if (string_is_digits(s)) return -1;
    size_t pos = s.size();
    while (pos > 0 && s[pos - 1] >= '0' && s[pos - 1] <= '9') --pos;
    return std::stoi(s.substr(pos));
}

// Needs four dot-separated pieces of digits, each at most 255. The limit is checked after every
// digit, so a long piece cannot overflow. Leading zeros pass, as in 010.1.1.1.
bool is_ipv4_address(const std::string& s) {
    auto pieces = string_split(s, '.');
    if (pieces.size() != 4) return false;
    for (const auto& piece : pieces) {
        if (!string_is_digits(piece)) return false;
        unsigned value = 0;
        for (char c : piece) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255) return false;
        }
    }
    return true;
}

bool is_forbidden_client_version(const std::string& version) {
    auto pieces = string_split(version, '.');
    if (pieces.size() >= 4) return false;
    if (pieces.empty() || pieces[0] != "3") return false;
    return std::stoi(pieces.at(1)) <= 0;
}

// A missing member throws out_of_range from at rather than giving false.
bool json_is_object_or_null(const nlohmann::json& object, const std::string& member) {
    const auto& value = object.at(member);
    return value.is_object() || value.is_null();
}

const nlohmann::json& json_number(const nlohmann::json& value) {
    if (!value.is_number())
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                                 &value);
    return value;
}

// Accepts unsigned and signed values, and floating ones when truncate_float is set, checking each
// against min and max inclusive. Any other type raises type error 302, and a value outside the
// range raises out_of_range 406.
int64_t json_integer(const nlohmann::json& value, int64_t min, int64_t max, bool truncate_float) {
    bool in_range = false;
    int64_t result = 0;
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        // The comparison is done as unsigned before the cast, so a value above INT64_MAX always
        // fails, and a negative max rejects every unsigned value.
        in_range = max >= 0 && u <= static_cast<uint64_t>(max) && (min <= 0 || u >= static_cast<uint64_t>(min));
        result = static_cast<int64_t>(u);
    } else if (value.is_number_integer()) {
        result = value.get<int64_t>();
        in_range = result >= min && result <= max;
    } else if (truncate_float && value.is_number_float()) {
        double d = truncate_double(value.get<double>());
        // Converted only inside the 64-bit range (2^63 itself is outside it
        // and would be undefined); NaN and infinities fail both comparisons.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            result = static_cast<int64_t>(d);
            in_range = result >= min && result <= max;
        }
    } else {
        throw nlohmann::json::type_error::create(
            302,
            value.is_number_float() ? std::string("type must be integer, but is a floating-point number")
                                    : std::string("type must be number, but is ") + value.type_name(),
            &value);
    }
    if (!in_range)
        throw nlohmann::json::out_of_range::create(406, "number " + value.dump() + " is out of range", &value);
    return result;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void file_create_empty(const std::string& path) {
    // Mode 0444 applies only when the file is created. An existing file is truncated and keeps its
    // mode, and a failed open is ignored.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0) return;
    futimens(fd, nullptr);  // the time stamp is what readers of this file look at
    close(fd);
}

// Opens through open_regular_file and reads at most max_bytes, with no bound when max_bytes is
// negative. A missing file or missing path component is not logged, but any other refusal is, and
// each case leaves errno set for the caller.
std::optional<std::string> file_read_regular(const std::string& path, bool follow_links, off_t max_bytes) {
    int fd = open_regular_file(path, follow_links, max_bytes);
    if (fd < 0) {
        const int why = errno;
        if (why != ENOENT && why != ENOTDIR)
            vlog(LOG_WARNING, "Not reading '%s': %s.", path.c_str(),
                 why == EINVAL ? "it is not a regular file"
                 : why == ELOOP ? "it is a symbolic link"
                 : why == EFBIG ? "it is larger than expected"
                                : strerror(why));
        errno = why;  // tells the caller why
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    // A file that grows while it is read ends at the bound as well.
    while (max_bytes < 0 || content.size() < static_cast<size_t>(max_bytes)) {
        const size_t wanted = max_bytes < 0 ? sizeof buffer
                                            : std::min(sizeof buffer, static_cast<size_t>(max_bytes) - content.size());
        ssize_t n = read(fd, buffer, wanted);
        // A read interrupted by a signal is retried. End of file or a real error ends the content
        // with what was read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return content;
}

std::string file_read(const std::string& path, bool follow_links, off_t max_bytes) {
    return file_read_regular(path, follow_links, max_bytes).value_or(std::string());
}

namespace {

// The file a whole-file write must replace: the path itself, or the final
// target of a chain of symbolic links (which may not exist yet), so that the
// links survive and their target receives the new content.
std::string resolve_link_target(const std::string& path) {
    // Follows at most 40 links, taking a relative target against the link's directory: a/cfg
    // pointing to real.cfg resolves to a/real.cfg.
    std::string current = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(current.c_str(), target.data(), target.size() - 1);
        if (n < 0) return current;
        std::string next(target.data(), static_cast<size_t>(n));
        if (next.empty()) return current;
        if (next[0] != '/') {
            size_t slash = current.rfind('/');
            next = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + next;
        }
        current = next;
    }
    return current;  // a loop: the rename then fails like the open would
}

// Temporary files of whole-file writes are named target + kTempInfix + six
// characters of mkstemp, a name nothing else uses, so that leftovers of a
// write cut short by a crash can be told apart and removed.
constexpr char kTempInfix[] = ".velmo-tmp.";
constexpr size_t kTempRandomLength = 6;

// Removes the regular files in dir named `target_name` + infix + 6 characters
// (any target when target_name is empty).
void remove_temp_files(const std::string& dir, const std::string& target_name) {
    const std::string base = dir.empty() ? "/" : dir.back() == '/' ? dir : dir + "/";
    DIR* d = opendir(base.c_str());
    if (!d) return;
    while (struct dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        size_t at = name.rfind(kTempInfix);
        // Requires the exact name length and a non-empty target part. Only regular files are
        // unlinked, never symbolic links.
        if (at == std::string::npos || at == 0 || name.size() != at + strlen(kTempInfix) + kTempRandomLength) continue;
        if (!target_name.empty() && name.compare(0, at, target_name) != 0) continue;
        struct stat st {};
        if (lstat((base + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink((base + name).c_str());
    }
    closedir(d);
}

}  // namespace

void remove_stale_temp_files(const std::string& dir) { remove_temp_files(dir, ""); }

AtomicFileWriter::AtomicFileWriter(const std::string& path, std::optional<mode_t> forced_mode)
    : path_(resolve_link_target(path)) {
    // A crash during an earlier write of this file may have left its temporary file.
    const size_t slash = path_.rfind('/');
    if (slash == std::string::npos)
        remove_temp_files(".", path_);
    else
        remove_temp_files(path_.substr(0, slash), path_.substr(slash + 1));
    // mkstemp fills in the six X characters and creates the file exclusively, so two writers of
    // the same target never share a temporary file.
    std::string pattern = path_ + kTempInfix + std::string(kTempRandomLength, 'X');
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        error_ = errno;
        return;
    }
    temp_path_ = name.data();
    // The replacement keeps the owner, group and mode of the file it replaces,
    // so that a file nobody else could read never becomes readable to others.
    // Ownership that cannot be kept fails the write rather than widen access.
    struct stat st {};
    bool existing = stat(path_.c_str(), &st) == 0;
    // A forced mode wins. Otherwise the existing file's permission bits are used, or 0644 for a
    // new file.
    mode_t mode = forced_mode ? *forced_mode : existing ? (st.st_mode & 07777) : 0644;
    if ((existing && fchown(fd, st.st_uid, st.st_gid) != 0) || fchmod(fd, mode) != 0) {
        error_ = errno;
        close(fd);
        unlink(temp_path_.c_str());
        return;
    }
    // From here the FILE owns the descriptor. On any failure, error_ holds errno and file_ stays
    // null, which callers check through file().
    file_ = fdopen(fd, "w");
    if (!file_) {
        error_ = errno;
        close(fd);
        unlink(temp_path_.c_str());
    }
}

namespace {

bool sync_directory_of(const std::string& path) {
    std::string dir = file_get_dir(path);
    int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    bool ok = fsync(dfd) == 0;
    close(dfd);
    return ok;
}

}  // namespace

// A writer destroyed without commit closes and removes its temporary file and leaves the target
// untouched. After commit, file_ is null and nothing is done here.
AtomicFileWriter::~AtomicFileWriter() {
    if (file_) {
        fclose(file_);
        unlink(temp_path_.c_str());
    }
}

// Flushes, checks the stream's error flag, fsyncs and closes before the rename, so the target
// holds either the old content or the complete new one. The first failure's errno is kept in
// error_ and the temporary file is removed. Only the first commit of a writer does anything.
bool AtomicFileWriter::commit() {
    if (!file_) return false;
    bool ok = fflush(file_) == 0 && !ferror(file_) && fsync(fileno(file_)) == 0;
    if (!ok && !error_) error_ = errno;
    if (fclose(file_) != 0 && ok) {
        ok = false;
        error_ = errno;
    }
    file_ = nullptr;
    if (ok && rename(temp_path_.c_str(), path_.c_str()) != 0) {
        ok = false;
        error_ = errno;
    }
    if (!ok) {
        unlink(temp_path_.c_str());
        return false;
    }
    // Make the rename itself durable.
    sync_directory_of(path_);
    return true;
}

bool file_sync(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a FIFO in its place does not block
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    // The directory is synced even when the file's fsync failed, and the result is true only when
    // both succeeded.
    return sync_directory_of(path) && ok;
}

// A missing file gives empty content, but any other open or read error throws, so an append never
// goes ahead on old content that could not be read.
std::string file_read_strict(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        throw VelmoException("Failed to open file '%s': %s", path.c_str(), strerror(errno));
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : 0;
            close(fd);
            if (error) throw VelmoException("Failed to read file '%s': %s", path.c_str(), strerror(error));
            return content;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

void file_write(const std::string& content, const std::string& path, const char* mode,
                std::optional<mode_t> file_mode) {
    if (!mode) throw VelmoException("Failed to open file '%s': %s", path.c_str(), strerror(EINVAL));
    const char* text = content.c_str();  // written up to the first NUL byte
    // Only the exact modes "a" and "w" use the atomic writer. Any other mode string, such as "wb",
    // goes to fopen and is written in place.
    const bool append = strcmp(mode, "a") == 0;
    if (append || strcmp(mode, "w") == 0) {
        // An append that a full disk cuts short would leave half of its text
        // (half a certificate) at the end of the file: the old content and the
        // new text replace the file as a whole instead.
        const std::string whole = append ? file_read_strict(path) + text : std::string(text);
        AtomicFileWriter writer(path, file_mode);
        if (!writer.file()) throw VelmoException("Failed to open file '%s': %s", path.c_str(), strerror(writer.error()));
        fputs(whole.c_str(), writer.file());
        if (!writer.commit()) throw VelmoException("Failed to open file '%s': %s", path.c_str(), strerror(writer.error()));
        return;
    }
    FILE* f = fopen(path.c_str(), mode);
    if (!f) throw VelmoException("Failed to open file '%s': %s", path.c_str(), strerror(errno));
    fputs(text, f);
    fclose(f);
}

void file_quarantine(const std::string& path) {
    const std::string target = path + "_err";
    // Any older quarantined copy is removed even when path does not exist, and failures of both
    // calls are ignored.
    unlink(target.c_str());
    rename(path.c_str(), target.c_str());
}

int open_regular_file(const std::string& path, bool follow_links, off_t max_bytes) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one. Without follow_links, a final symbolic link fails with ELOOP.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    int fd = open(path.c_str(), flags);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (max_bytes >= 0 && st.st_size > max_bytes))) {
        // A regular file over max_bytes reports EFBIG. Anything else reports EINVAL, including a
        // failed fstat, whose zeroed mode is not regular.
        const int why = S_ISREG(st.st_mode) ? EFBIG : EINVAL;
        close(fd);
        fd = -1;
        errno = why;
    }
    return fd;
}

FILE* fopen_regular(const std::string& path, off_t max_bytes) {
    const int fd = open_regular_file(path, true, max_bytes);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        const int why = errno;
        close(fd);
        errno = why;
    }
    return f;
}

std::string open_error_text(int error_number) {
    return error_number == EINVAL ? "not a regular file" : strerror(error_number);
}

std::string printable_line(std::string text) {
    // A terminal also takes the C1 controls as such (CSI among them), in UTF-8 as U+0080 to U+009F (0xc2 0x80
    // to 0xc2 0x9f) and in other encodings as a raw byte 0x80 to 0x9f: a stray byte becomes U+FFFD first.
    text = utf8_valid(text);
    std::string line;
    line.reserve(text.size());
    // Each byte below 0x20, each DEL and each two-byte C1 character becomes one space: "a\tb"
    // gives "a b", and C2 85 gives a single space.
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        line += c < 0x20 || c == 0x7f || c1 ? ' ' : text[i];
        i += c1;
    }
    return line;
}

void binarybuff_to_file(const void* buffer, size_t length, const std::string& path) {
    if (!buffer || path.empty()) throw VelmoException("binarybuff_to_file: invalid arguments.");
    // The path is unlinked first and then created with O_EXCL and O_NOFOLLOW, so a link or file
    // placed there makes the open fail instead of being written through. The new file is readable
    // only by its owner.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        throw VelmoException("Failed to open file '%s': %s", path.c_str(), strerror(errno));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw VelmoException("Failed to open file '%s': %s", path.c_str(), strerror(errno));
    write_new_file_bytes(fd, buffer, length, path);
}

// Takes ownership of fd and closes it after the last byte or before throwing. A short write
// continues from where it stopped, and EINTR is retried.
void write_new_file_bytes(int fd, const void* buffer, size_t length, const std::string& path) {
    const char* p = static_cast<const char*>(buffer);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            throw VelmoException("Failed to open file '%s': %s", path.c_str(), strerror(err));
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    close(fd);
}

void file_copy(const std::string& source, const std::string& destination) {
    if (!file_exists(source)) throw VelmoException("file_copy: Source file '%s' does not exist.", source.c_str());
    // After the existence check, a source that is unreadable or not regular reads as empty. The
    // destination is unlinked before the write, so a link there is replaced rather than its target
    // rewritten.
    std::string content = file_read(source);
    unlink(destination.c_str());
    file_write(content, destination, "w");
}

std::string file_get_name(const std::string& path) {
    // A path of 200 characters or more throws overflow_error. Otherwise it returns the text after
    // the last slash, or the whole path when there is none.
    if (path.size() >= 200) throw std::overflow_error("file_get_name(): filepath exceeded the allowed length.");
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Returns the text before the last slash: "/a/b" gives "/a", "/x" gives an empty string, and a
// name without a slash comes back whole.
std::string file_get_dir(const std::string& path) {
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(0, pos);
}

std::vector<std::string> file_list_dir(const std::string& dir, int kind, const std::string& prefix,
                                       const std::string& excluded_suffix) {
    std::vector<std::string> names;
    // A kind outside FILE_KIND_DIRS to FILE_KIND_BOTH yields an empty list. The kind comes from
    // d_type, so entries reported as DT_UNKNOWN or as links are never listed.
    if (kind < FILE_KIND_DIRS || kind > FILE_KIND_BOTH) return names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = entry->d_type == DT_DIR, is_file = entry->d_type == DT_REG;
        bool wanted = (kind == FILE_KIND_DIRS && is_dir) || (kind == FILE_KIND_FILES && is_file) ||
                      (kind == FILE_KIND_BOTH && (is_dir || is_file));
        if (!wanted) continue;
        if (!prefix.empty() && !string_starts_with(name, prefix)) continue;
        if (!excluded_suffix.empty() && string_ends_with(name, excluded_suffix)) continue;
        names.push_back(name);
    }
    closedir(d);
    return names;
}

void file_ensure_dir_exists(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d) {
        closedir(d);
        return;
    }
    // Only a missing directory is created, with 0777 before the umask and without checking the
    // result. Any other failure to open it throws.
    if (errno == ENOENT) {
        mkdir(path.c_str(), 0777);
        return;
    }
    throw VelmoException("file_ensure_dir_exists: '%s'.", strerror(errno));
}

void file_ensure_path_exists(const std::string& path) {
    // Ensures each prefix that ends in a slash, then the full path: "/a/b" ensures "/", "/a/" and
    // "/a/b".
    for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1))
        file_ensure_dir_exists(path.substr(0, pos + 1));
    file_ensure_dir_exists(path);
}

void dir_remove_recursive(const std::string& path) {
    // Refuses the empty path and the root. The path is quoted so that rm receives it as a single
    // argument.
    if (path.empty() || path == "/") return;
    run_command("rm -rf " + shell_quote(path));
}

std::string file_get_key_value(const std::string& path, const std::string& key) {
    // Returns the text between the first and second '=' of the first line whose key matches:
    // "k=a=b" gives "a", and a bare "k" gives an empty value. A missing file reads as empty and so
    // throws.
    for (const auto& line : string_split(file_read(path), '\n')) {
        auto pieces = string_split(line, '=');
        if (!pieces.empty() && pieces[0] == key) return pieces.size() > 1 ? pieces[1] : std::string();
    }
    throw VelmoException("Key '%s' was not found in '%s' file.", key.c_str(), path.c_str());
}

namespace {
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value, with 64 marking a byte outside the alphabet. '-' also decodes
// as 62, the same as '+'.
struct DecodeTable {
    unsigned char value[256];
    DecodeTable() {
        memset(value, 64, sizeof value);
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
        value[static_cast<unsigned char>('-')] = 62;
    }
};
const DecodeTable kDecodeTable;
}  // namespace

std::string hex_lower(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

// Encodes the input only up to its first NUL byte and pads the last group with '=': "ab" gives
// "YWI=".
std::string base64_encode(const std::string& input) {
    const char* text = input.c_str();
    size_t length = strlen(text);
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        unsigned b0 = static_cast<unsigned char>(text[i]);
        unsigned b1 = i + 1 < length ? static_cast<unsigned char>(text[i + 1]) : 0;
        unsigned b2 = i + 2 < length ? static_cast<unsigned char>(text[i + 2]) : 0;
        out += kBase64Alphabet[b0 >> 2];
        out += kBase64Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out += i + 1 < length ? kBase64Alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out += i + 2 < length ? kBase64Alphabet[b2 & 63] : '=';
    }
    return out;
}

// Skips every byte outside the alphabet, '=' and line breaks included. It emits one byte on the
// second, third and fourth character of each group, and drops the leftover bits of an incomplete
// last group.
std::vector<unsigned char> base64_decode_bytes(const std::string& text) {
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned count = 0, previous = 0;
    for (unsigned char c : text) {
        unsigned b = kDecodeTable.value[c];
        if (b == 64) continue;
        switch (count % 4) {
            case 1: out.push_back(static_cast<unsigned char>((previous << 2) | (b >> 4))); break;
            case 2: out.push_back(static_cast<unsigned char>((previous << 4) | (b >> 2))); break;
            case 3: out.push_back(static_cast<unsigned char>((previous << 6) | b)); break;
            default: break;
        }
        previous = b;
        ++count;
    }
    return out;
}

// The text ends at the first decoded NUL byte, while base64_decode_bytes keeps every byte.
std::string base64_decode(const std::string& text) {
    auto bytes = base64_decode_bytes(text);
    std::string out(bytes.begin(), bytes.end());
    size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return out;
}

// Writes the decoded gzip bytes to a scratch file, then runs zcat on it with the output capped at
// kMaxDecompressedBytes. An empty decode throws before anything is written.
std::string decode_compressed_payload(const std::string& base64_gzip) {
    auto bytes = base64_decode_bytes(base64_gzip);
    if (bytes.empty()) throw VelmoException("Decoding from base64 failed.");
    std::string scratch = system_path("/tmp/") + "config.gz";
    scratch_file_write(bytes.data(), bytes.size(), scratch);
    std::string output;
    const int status = run_command_output("zcat " + shell_quote(scratch), &output, kMaxDecompressedBytes);
    // Reading stopped at the limit (-1 with output): not a broken archive, one too large to take.
    if (status == -1 && !output.empty())
        throw VelmoException("Decompressed payload larger than %zu bytes refused.", kMaxDecompressedBytes);
    if (status != 0) throw VelmoException("Decompression failed.");
    return output;
}

// "base/file/ID/name" gives "base/fileinfo/ID". A URL without "/file/", or with nothing after it,
// throws out_of_range from at.
std::string get_fileinfo_url(const std::string& url) {
    auto pieces = string_split(url, "/file/");
    const std::string& rest = pieces.at(1);
    return pieces.at(0) + "/fileinfo/" + rest.substr(0, rest.find('/'));
}

// Takes the last path segment, keeps the text before its last '_', then keeps that up to the first
// '.': "dl/tool_1.2.ipk" gives "tool". A missing slash or missing '_' raises VelmoException, and a
// '_' at the start of the segment throws out_of_range.
std::string get_app_name_from_url(const std::string& url) {
    size_t slash = url.rfind('/');
    if (slash == std::string::npos) throw VelmoException("get_app_name_from_url: Invalid URL '%s'", url.c_str());
    std::string last = url.substr(slash + 1);
    size_t underscore = last.rfind('_');
    if (underscore == std::string::npos) throw VelmoException("get_app_name_from_url: Invalid URL '%s'", url.c_str());
    if (underscore == 0) throw std::out_of_range("get_app_name_from_url: no name before '_' in '" + url + "'");
    std::string name = last.substr(0, underscore);
    return name.substr(0, name.find('.'));
}

}  // namespace velmo
