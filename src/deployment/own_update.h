#pragma once
// The agent's own update is tried once per configuration request. The try is
// recorded before the package is installed at exit; the next start then
// tells an update that did not take from one still to do, and answers it
// instead of fetching the same package again and again.
#include <string>

namespace velmo {

std::string own_update_path();  // _top + _data + "own_update.json"

// Stores {"url":..,"version":..} atomically. A failure to write is logged:
// the update is tried all the same, as most updates take.
void record_own_update(const std::string& version, const std::string& url);
// True when an update to exactly this version from exactly this URL was
// tried; a file that cannot be read counts as no try.
bool own_update_tried(const std::string& version, const std::string& url);
// A new configuration request, or the update found in place: the next
// update may be tried again.
void forget_own_update();

}  // namespace velmo
