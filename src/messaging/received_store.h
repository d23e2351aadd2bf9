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
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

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

private:
    // The file's name: its number, with ".N" once N runs took it.
    std::string path_of(uint64_t number, unsigned takes = 0) const;

    std::mutex mutex_;
    std::string dir_;
    uint64_t next_ = 1;
    size_t count_ = 0;
    size_t bytes_ = 0;
    bool full_ = false;  // logged once each time the limits are reached
};

}  // namespace velmo
