#pragma once
// The MQTT library acknowledges a command to the broker when it arrives, so
// the broker never sends it again: from then on it is the agent's to keep.
// Each received command waits in a file of its own until the command loop
// has handled it (its handler has stored its effect or sent its answer), so
// that neither EXIT nor a crash or a power loss loses it; the next run puts
// what is left before anything new, in the order it came, and handles it
// again: a command is handled at least once. A command whose handling ended
// the agent twice is not handled a third time (kMaxTakes), or one command
// would stop all management for good.
// Its answers go the other way: those the session holds because the broker
// has not confirmed them (the link was down, or went silent) are kept in one
// file beside the commands until it does, for the same reasons; the next run
// sends them again.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/mqtt_client.h"

namespace velmo {

std::string received_commands_dir();  // _top + _data + "received_commands/"

class ReceivedStore {
public:
    // At most this many messages and payload bytes are on disk at once; what
    // arrives beyond them waits in memory only (a flood must not fill the flash).
    static constexpr size_t kMaxMessages = 256;
    static constexpr size_t kMaxBytes = 4u << 20;
    // A command taken this many times by runs that ended before handling it is refused.
    static constexpr unsigned kMaxTakes = 2;

    // dir: a directory only the agent may enter; made when missing.
    explicit ReceivedStore(std::string dir);

    // What an earlier run left, oldest first. A file that cannot be read is
    // logged and removed.
    std::deque<MqttMessage> load();
    // Writes a message that arrived on a command topic to a file of its own
    // and numbers it (stored_as); others, and those beyond the limits, are
    // left alone. Runs on the library's thread.
    void keep(MqttMessage& message);
    // Counts one more run that took the message (takes), in its file's name.
    void take(MqttMessage& message);
    // Removes the file of a message that was handled.
    void release(const MqttMessage& message);

    // The answers still held, oldest first: written when they differ from what the file holds, removed when
    // there are none. One that would take the file beyond the byte limit stays in memory only.
    void keep_answers(const std::vector<MqttMessage>& answers);
    // The answers an earlier run held, but those to the commands given (the kept ones: a run that ended before
    // it released a command it had answered leaves both, and the command's next handling answers it). A file
    // that cannot be read is logged and removed.
    std::vector<MqttMessage> load_answers(const std::deque<MqttMessage>& commands);

private:
    // The file's name: its number, with ".N" once N runs took it.
    std::string path_of(uint64_t number, unsigned takes = 0) const;

    std::string answers_path() const { return dir_ + "answers"; }

    std::mutex mutex_;
    std::string dir_;
    std::string answers_;  // the answers file's content; empty: no file
    uint64_t next_ = 1;
    size_t count_ = 0;
    size_t bytes_ = 0;
    bool full_ = false;  // logged once each time the limits are reached
};

}  // namespace velmo
