/*
 * Keeps a small JSON record of which update (version and URL) was last tried, under one of two
 * data-directory paths: record_update writes it, update_tried compares a candidate against it, and
 * forget_update deletes it.
 */
#include "deployment/own_update.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/paths.h"
#include "core/utils.h"

namespace velmo {

std::string own_update_path() { return data_path("own_update.json"); }
std::string firmware_update_path() { return data_path("firmware_update.json"); }

void record_update(const std::string& path, const std::string& version, const std::string& url) {
    try {
        file_write(nlohmann::json{{"url", url}, {"version", version}}.dump(), path, "w");
    } catch (const std::exception& e) {
        vlog(LOG_ERR, "Could not record the update to version '%s': %s", version.c_str(), e.what());
    }
}

bool update_tried(const std::string& path, const std::string& version, const std::string& url) {
    if (!file_exists(path)) return false;
    try {
        const auto tried = nlohmann::json::parse(file_read(path));
        // A missing key or a version stored as a non-string throws or compares unequal, and either
        // way counts as no try.
        return tried.at("version") == version && tried.at("url") == url;
    } catch (const std::exception&) {
        return false;
    }
}

// The unlink result is ignored, so forgetting an update that was never recorded does nothing.
void forget_update(const std::string& path) { unlink(path.c_str()); }

}  // namespace velmo
