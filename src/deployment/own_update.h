#pragma once
// An update that only shows after the agent has ended is tried once per
// configuration request: the agent's own update (installed at exit, running
// after the restart) and the firmware (written by the update tool, running
// after the reboot). The try is recorded before the agent ends; the next
// start then tells an update that did not take from one still to do, and
// answers it instead of fetching and installing the same package again and
// again (for the firmware: rebooting the router again and again).
#include <string>

namespace velmo {

std::string own_update_path();       // _top + _data + "own_update.json"
std::string firmware_update_path();  // _top + _data + "firmware_update.json"

// Stores {"url":..,"version":..} atomically at path (one of the above). A
// failure to write is logged: the update is tried all the same, as most
// updates take.
void record_update(const std::string& path, const std::string& version, const std::string& url);
// True when an update to exactly this version from exactly this URL was
// tried; a file that cannot be read counts as no try.
bool update_tried(const std::string& path, const std::string& version, const std::string& url);
// A new configuration request, or the update found in place: the next
// update may be tried again.
void forget_update(const std::string& path);

inline void record_own_update(const std::string& version, const std::string& url) {
    record_update(own_update_path(), version, url);
}
inline bool own_update_tried(const std::string& version, const std::string& url) {
    return update_tried(own_update_path(), version, url);
}
inline void forget_own_update() { forget_update(own_update_path()); }

}  // namespace velmo
