/*
 * Keeps each received command in its own file in a private directory, and the session's held
 * answers in one file named "answers" beside them, so that a later run can handle or send them
 * again. keep numbers and writes a command on the library's thread. take renames the file to count
 * the runs that took it, and release unlinks it. load rebuilds next_, count_ and bytes_ from the
 * names on disk at startup. keep_answers rewrites the answers file only when its text changes;
 * load_answers drops the answers whose command is still kept.
 */
#include "messaging/received_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/exception.h"
#include "core/json_input.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utils.h"
#include "messaging/messages.h"

namespace velmo {

using nlohmann::json;

namespace {

// UINT64_MAX has 20 decimal digits, so every number fits and zero-padded names sort in the same
// order as their numbers.
constexpr size_t kNameDigits = 20;

// The management topics: "sr/cmd/" + device id + "/..." and "sr/greetings/" + device id. Bootstrap replies are
// taken within their own request and never kept.
bool is_command_topic(const std::string& topic) {
    return string_starts_with(topic, "sr/cmd/") || string_starts_with(topic, "sr/greetings/");
}

// A kept command's file: its number in kNameDigits digits, then ".N" once N runs took it.
bool is_kept_name(const std::string& name) {
    // Accepts exactly 20 digits, optionally followed by "." and one digit from 1 to 9. For example
    // "00000000000000000042.1" is kept, while ".0" or ".10" is not and load ignores it.
    const std::string rest = name.size() > kNameDigits ? name.substr(kNameDigits) : "";
    return name.size() >= kNameDigits && string_is_digits(name.substr(0, kNameDigits)) &&
           (rest.empty() || (rest.size() == 2 && rest[0] == '.' && rest[1] >= '1' && rest[1] <= '9'));
}

// An answer to a command still kept: its next handling answers it again. Answers go to the command's type plus
// one, or say that the command is not supported. A Reboot's answer is its record's: the next handling of a Reboot
// answered already ignores it.
bool answers_one_of(const MqttMessage& answer, const std::deque<MqttMessage>& commands) {
    // Without both "id" and "t" the answer matches no command. For example, a command with t=5 and
    // id=7 is matched by an answer with t=6 and id=7, or by an UnsupportedMessageResponse with
    // id=7. A RebootResponse never matches, so it is always sent again.
    const std::optional<int64_t> id = scan_json_integer_member(answer.payload, "id");
    const std::optional<int64_t> type = scan_json_integer_member(answer.payload, "t");
    if (!id || !type || *type == static_cast<int64_t>(MessageType::RebootResponse)) return false;
    return std::any_of(commands.begin(), commands.end(), [&](const MqttMessage& command) {
        const std::optional<int64_t> command_type = scan_json_integer_member(command.payload, "t");
        return scan_json_integer_member(command.payload, "id") == id &&
               (*type == static_cast<int64_t>(MessageType::UnsupportedMessageResponse) ||
                (command_type && *command_type + 1 == *type));
    });
}

}  // namespace

std::string received_commands_dir() { return data_path("received_commands/"); }

ReceivedStore::ReceivedStore(std::string dir) : dir_(std::move(dir)) {
    // path_of and answers_path append bare names, so the directory needs its trailing slash.
    if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
    // The result is ignored, so an existing directory is used as it is.
    mkdir(dir_.c_str(), 0700);
}

std::string ReceivedStore::path_of(uint64_t number, unsigned takes) const {
    char name[kNameDigits + 1];
    // Number 42 becomes "00000000000000000042", and with takes 1 path_of adds ".1".
    snprintf(name, sizeof name, "%020" PRIu64, number);
    return dir_ + name + (takes ? "." + std::to_string(takes) : "");
}

std::deque<MqttMessage> ReceivedStore::load() {
    std::lock_guard<std::mutex> lock(mutex_);
    remove_stale_temp_files(dir_);
    std::vector<std::string> names = file_list_dir(dir_, FILE_KIND_FILES, "", "");
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !is_kept_name(n); }),
                names.end());
    // Each number has only one file, so the sort puts commands oldest first.
    std::sort(names.begin(), names.end());  // fixed width: by number
    std::deque<MqttMessage> messages;
    for (const std::string& name : names) {
        const std::string path = dir_ + name;
        try {
            // A name past the counter's range is a damaged file like any other.
            const uint64_t number = std::stoull(name.substr(0, kNameDigits));
            // Rejecting UINT64_MAX keeps number + 1 from wrapping to 0, which stored_as uses to
            // mean none.
            if (number == UINT64_MAX) throw std::out_of_range(name);
            // next_ moves past every number seen, including a file that proves damaged below, so
            // keep never reuses a number.
            next_ = std::max(next_, number + 1);
            const std::string content = file_read(path);
            const size_t newline = content.find('\n');
            if (newline == std::string::npos) throw VelmoException("No line of attributes.");
            const json j = parse_json(content.substr(0, newline));
            MqttMessage m;
            m.payload = content.substr(newline + 1);
            m.topic = j.at("topic").get<std::string>();
            m.qos = static_cast<int>(json_integer(j.at("qos"), 0, 2));
            m.retained = j.at("retained").get<bool>();
            m.stored_as = number;
            // is_kept_name allows only one suffix digit, so the last character is the whole count.
            m.takes = name.size() > kNameDigits ? static_cast<unsigned>(name.back() - '0') : 0;
            count_ += 1;
            bytes_ += m.payload.size();
            messages.push_back(std::move(m));
        } catch (const std::exception& e) {
            // A bad number, a missing newline, bad JSON, a missing field or a qos outside 0..2 all
            // remove the file, so it is not read again on every run.
            vlog(LOG_WARNING, "Failed to load data from file '%s'. (%s)", path.c_str(), e.what());
            unlink(path.c_str());
        }
    }
    if (!messages.empty()) vlog(LOG_INFO, "%zu commands received by an earlier run wait to be handled.", messages.size());
    return messages;
}

void ReceivedStore::keep(MqttMessage& message) {
    // A message on any other topic keeps stored_as 0, so take and release pass it by.
    if (!is_command_topic(message.topic)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The limits are 256 files or 4194304 payload bytes. A message past them stays in memory with
    // stored_as 0, and full_ keeps the warning to once until release empties the store.
    if (count_ >= kMaxMessages || bytes_ + message.payload.size() > kMaxBytes) {
        if (!full_)
            vlog(LOG_WARNING, "More than %zu commands or %zu bytes received and not yet handled: the next are kept "
                 "in memory only.", kMaxMessages, kMaxBytes);
        full_ = true;
        return;
    }
    // A line of JSON with the message's attributes, then the payload's bytes as they came.
    const std::string header =
        json{{"qos", message.qos}, {"retained", message.retained}, {"topic", message.topic}}.dump(
            -1, ' ', false, json::error_handler_t::replace) + "\n";
    // A failed write still uses up its number; the gap is harmless because load only needs the
    // order.
    const uint64_t number = next_++;
    AtomicFileWriter writer(path_of(number), 0600);
    // Each step short-circuits, so a failing header or payload write skips commit.
    const bool written = writer.file() && fputs(header.c_str(), writer.file()) >= 0 &&
                         fwrite(message.payload.data(), 1, message.payload.size(), writer.file()) ==
                             message.payload.size() &&
                         writer.commit();
    if (!written) {
        vlog(LOG_ERR, "Could not keep a received command: %s", strerror(writer.error()));
        return;
    }
    // stored_as is set only after commit, so only a message whose file exists carries a number.
    message.stored_as = number;
    count_ += 1;
    bytes_ += message.payload.size();
}

void ReceivedStore::take(MqttMessage& message) {
    if (message.stored_as == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Not made durable: a power loss forgets the count, not the command.
    if (rename(path_of(message.stored_as, message.takes).c_str(),
               path_of(message.stored_as, message.takes + 1).c_str()) == 0)
        message.takes += 1;
}

void ReceivedStore::release(const MqttMessage& message) {
    if (message.stored_as == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    unlink(path_of(message.stored_as, message.takes).c_str());
    // This lowers count_ and bytes_ by what keep or load added for this message. Reaching zero
    // clears full_, so the limits warning can be logged again.
    count_ -= 1;
    bytes_ -= message.payload.size();
    if (count_ == 0) full_ = false;
}

void ReceivedStore::keep_answers(const std::vector<MqttMessage>& answers) {
    // A JSON array, item by item, up to the byte limit: an answer that does not fit (a large snapshot) leaves
    // room for those after it.
    std::string text;
    for (const MqttMessage& a : answers) {
        const std::string item = json{{"payload", a.payload}, {"qos", a.qos}, {"retained", a.retained},
                                      {"topic", a.topic}}.dump(-1, ' ', false, json::error_handler_t::replace);
        // The + 2 counts the bracket or comma before the item and the closing bracket. For
        // example, an item larger than 4194304 bytes is skipped, while smaller answers after it
        // are still added.
        if (text.size() + item.size() + 2 > kMaxBytes) continue;
        text += (text.empty() ? "[" : ",") + item;
    }
    if (!text.empty()) text += "]";
    std::lock_guard<std::mutex> lock(mutex_);
    // answers_ mirrors the file, so unchanged text needs no write, and empty text with no file
    // needs no unlink.
    if (text == answers_) return;
    if (text.empty()) {
        unlink(answers_path().c_str());
    } else {
        AtomicFileWriter writer(answers_path(), 0600);
        if (!writer.file() || fputs(text.c_str(), writer.file()) < 0 || !writer.commit()) {
            vlog(LOG_ERR, "Could not keep the answers not yet delivered: %s", strerror(writer.error()));
            return;
        }
    }
    // answers_ changes only after the file did, so a failed write is tried again on the next call.
    answers_ = text;
}

std::vector<MqttMessage> ReceivedStore::load_answers(const std::deque<MqttMessage>& commands) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = answers_path();
    std::vector<MqttMessage> answers;
    if (!file_exists(path)) return answers;
    try {
        const std::string text = file_read(path, false, 2 * kMaxBytes);
        for (const json& j : parse_json(text)) {
            MqttMessage m;
            m.payload = j.at("payload").get<std::string>();
            m.qos = static_cast<int>(json_integer(j.at("qos"), 0, 2));
            m.retained = j.at("retained").get<bool>();
            m.topic = j.at("topic").get<std::string>();
            if (!answers_one_of(m, commands)) answers.push_back(std::move(m));
        }
        // answers_ holds the whole file, including the filtered answers, so the next keep_answers
        // rewrites the file without them.
        answers_ = text;
    } catch (const std::exception& e) {
        vlog(LOG_WARNING, "Failed to load data from file '%s'. (%s)", path.c_str(), e.what());
        unlink(path.c_str());
        // A damaged file yields no answers at all rather than only the items read before the
        // error.
        answers.clear();
    }
    if (!answers.empty()) vlog(LOG_INFO, "%zu answers of an earlier run wait to be sent.", answers.size());
    return answers;
}

}  // namespace velmo
