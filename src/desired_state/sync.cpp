#include "desired_state/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "core/exception.h"
#include "core/json_input.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/rounding.h"
#include "core/router.h"
#include "core/status_file.h"
#include "core/utils.h"
#include "deployment/apps.h"
#include "deployment/downloads.h"
#include "deployment/own_update.h"
#include "desired_state/accounts.h"
#include "desired_state/change_detection.h"
#include "desired_state/profile.h"
#include "desired_state/settings.h"
#include "messaging/messages.h"

namespace velmo {

using nlohmann::json;

namespace {

const char kAgentName[] = "velmo_client";

struct SyncFailure {
    std::string item;
    std::string reason;
};
using Failures = std::vector<SyncFailure>;

// A JSON number (floating point truncated toward zero) or a boolean as a
// 32-bit integer; anything else, or a value beyond that range, is an error.
int32_t read_int32(const json& value, const char* name) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    const double wide = truncate_double(json_number(value).get<double>());
    if (!(wide >= std::numeric_limits<int32_t>::min() && wide <= std::numeric_limits<int32_t>::max()))
        throw std::out_of_range(std::string("'") + name + "' out of range: " + value.dump());
    return static_cast<int32_t>(wide);
}

void set_defaults(SyncRequest& request) { request = SyncRequest{}; }

void sync_firmware(const ConfigProfile& profile, ExitRequest& exit_request, Failures& failures) {
    const auto fail = [&](const std::string& reason) {
        vlog(LOG_ERR, "Failure when syncing firmware: %s", reason.c_str());
        failures.push_back({"firmware", reason});
    };
    try {
        auto firmware = get_desired_firmware(profile);
        if (!firmware || is_firmware_version(firmware->version)) {
            forget_update(firmware_update_path());
            return;
        }
        if (update_tried(firmware_update_path(), firmware->version, firmware->url)) {
            // The update tool took this image before the last reboot and the router still runs another
            // version: installing it again would only reboot the router again, for ever.
            fail("Update to version '" + firmware->version + "' did not take: version '" + get_firmware_version() +
                 "' runs.");
            return;
        }
        DownloadResult result = download_app(*firmware, true);
        if (result != DownloadResult::Ok) {
            fail(download_result_to_string(result));
            return;
        }
        if (!install_downloaded_app(get_app_name_from_url(firmware->url), true, firmware->url)) {
            // The image is of the version that runs: a reboot would change nothing.
            fail("The image at '" + firmware->url + "' is of version '" + get_firmware_version() +
                 "', which runs already.");
            return;
        }
        record_update(firmware_update_path(), firmware->version, firmware->url);
        exit_request.reboot = true;
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

// Creates the file anew with the text (up to its first NUL byte, like every
// whole-file write) and the mode. Profile files may live in world-writable
// directories: a symbolic link planted at the path after it was removed is
// removed again or makes the write fail, and is never written through, nor
// is its target's mode changed.
void write_new_file(const std::string& text, const std::string& path, mode_t mode) {
    binarybuff_to_file(text.c_str(), strlen(text.c_str()), path);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        fchmod(fd, mode);
        fsync(fd);  // on disk before its digest is stored
        close(fd);
    }
}

void sync_files(const ConfigProfile& profile, Failures& failures) {
    try {
        for (const auto& file : get_desired_files(profile)) {
            // The system takes a path up to its first NUL byte: the file
            // written would be another one than the profile names.
            if (file.path.find('\0') != std::string::npos)
                throw VelmoException("sync_files: the path of file '%s' holds a NUL byte.", file.name.c_str());
            file_ensure_path_exists(file_get_dir(file.path));
            unlink(file.path.c_str());
            write_new_file(file.data, file.path, 0750);
            update_file_hash(file.path);
        }
    } catch (const std::exception& e) {
        vlog(LOG_ERR, "Failure when syncing files: %s", e.what());
        failures.push_back({"files", e.what()});
    }
}

void sync_app(const DesiredApp& app, ExitRequest& exit_request, Failures& failures) {
    if (app.version == "deleted") {
        if (app.name == kAgentName)
            vlog(LOG_INFO, "Skipping syncing app '%s'. Cannot be deleted (forbidden).", app.name.c_str());
        else
            uninstall_app(app.name);
        return;
    }
    const bool own = app.name == kAgentName;
    if (is_app_version(app.name, app.version)) {
        if (own) forget_own_update();
        return;
    }
    if (own && is_forbidden_client_version(app.version)) {
        vlog(LOG_WARNING, "Failure when syncing app '%s': Version '%s' is deprecated. Continuing with current version '%s'.",
             kAgentName, app.version.c_str(), get_client_version().c_str());
        failures.push_back({kAgentName, "Skipping application downgrade (forbidden)."});
        return;
    }
    if (own && own_update_tried(app.version, app.url)) {
        // The update ran at the last exit and the agent still runs another
        // version: fetching the package again would only repeat that.
        const std::string reason = "Update to version '" + app.version + "' did not take: version '" +
                                   get_client_version() + "' runs.";
        vlog(LOG_ERR, "Failure when syncing app '%s': %s", kAgentName, reason.c_str());
        failures.push_back({kAgentName, reason});
        return;
    }
    DownloadResult result = download_app(app, false);
    if (result != DownloadResult::Ok) {
        const char* text = download_result_to_string(result);
        vlog(LOG_ERR, "Failure when syncing app '%s': %s", app.name.c_str(), text);
        failures.push_back({app.name, text});
    } else if (own) {
        // The package stays in the temporary directory; the exit installs it.
        exit_request.update_client = true;
    } else {
        install_downloaded_app(app.name, false, app.url);
    }
}

void sync_apps(const ConfigProfile& profile, ExitRequest& exit_request, Failures& failures) {
    std::vector<DesiredApp> apps = get_desired_apps(profile);
    ProfileBehaviours behaviours = get_profile_behaviours(profile);
    for (const auto& app : apps) {
        try {
            sync_app(app, exit_request, failures);
        } catch (const std::exception& e) {
            vlog(LOG_ERR, "Failure when syncing app '%s': %s", app.name.c_str(), e.what());
            failures.push_back({app.name, e.what()});
        }
    }
    if (behaviours.apps == ProfileBehaviour::Purge)
        for (const auto& [name, version] : get_installed_apps_except(get_desired_app_versions(profile)))
            if (name != kAgentName) uninstall_app(name);
}

void sync_settings(const ConfigProfile& profile, ExitRequest& exit_request, Failures& failures) {
    std::vector<std::string> restarted;
    bool restart_self = false;
    try {
        std::vector<std::string> refused;
        std::string ini = get_desired_settings_as_ini(profile, &refused);
        for (const auto& reason : refused) {
            vlog(LOG_ERR, "Failure when syncing settings: %s", reason.c_str());
            failures.push_back({"settings", reason});
        }
        // Files edited by hand since the last pass, then every file this pass
        // alters, whether a digest of it was stored before or not (a first
        // application, an app installed in this pass with its settings).
        std::vector<std::string> changed = get_changed_managed_files();
        const auto before = current_managed_digests();
        apply_settings(ini);
        for (const auto& [path, digest] : current_managed_digests()) {
            bool same = false;
            for (const auto& [p, d] : before) same = same || (p == path && d == digest);
            if (!same) changed.push_back(path);
        }
        // What the restore tool wrote reaches the flash before the answer says it is in place: a power cut
        // just after the answer must not leave a settings file that the tool had not written out, empty.
        for (const auto& path : changed) file_sync(path);
        update_all_hashes();
        for (const auto& path : changed) {
            std::vector<std::string> services = services_for_group(config_group_name(path));
            for (const auto& service : services) {
                bool done = false;
                for (const auto& r : restarted) done = done || r == service;
                if (done) continue;
                if (service == kAgentName) {
                    restart_self = true;
                } else {
                    restart_service(service);
                    restarted.push_back(service);
                }
            }
            vlog(LOG_DEBUG, "New configuration applied to '%s'. Services restarted: %s", path.c_str(),
                 string_join(services, ',').c_str());
        }
    } catch (const std::exception& e) {
        vlog(LOG_ERR, "Failure when syncing settings: %s", e.what());
        failures.push_back({"settings", e.what()});
    }
    if (!restarted.empty()) vlog(LOG_DEBUG, "Restarted services: %s", string_join(restarted, ',').c_str());
    if (restart_self) exit_request.restart_client = true;
}

void sync_users(const ConfigProfile& profile, Failures& failures) {
    std::vector<UserAccount> desired = get_desired_users(profile);
    ProfileBehaviours behaviours = get_profile_behaviours(profile);
    if (desired.empty() && behaviours.users != ProfileBehaviour::Purge) return;  // no account to change
    std::vector<UserAccount> current = get_current_users();
    for (const auto& account : desired) {
        try {
            sync_user(account, current);
        } catch (const std::exception& e) {
            vlog(LOG_ERR, "Failure when syncing user '%s': %s", account.name.c_str(), e.what());
            failures.push_back({account.name, e.what()});
        }
    }
    if (behaviours.users == ProfileBehaviour::Purge) {
        for (const auto& account : get_users_to_purge(desired)) {
            try {
                delete_user(account);
            } catch (const std::exception& e) {
                vlog(LOG_ERR, "Failure when purging user '%s': %s", account.name.c_str(), e.what());
                failures.push_back({account.name, e.what()});
            }
        }
    }
    // The account tools write these files in place: they reach the flash before the answer.
    for (const auto& path : {passwd_file_path(), shadow_file_path(), group_file_path()}) file_sync(path);
}

// A pass that an answer waits for checks that the router is now as the
// profile asks: what still differs (a value the router's tools keep
// rewriting, say) is a failure of the pass, not "reached". A router that
// cannot be checked (its firmware version unreadable) is answered as before.
void verify_reached(const ConfigProfile& profile, Failures& failures) {
    try {
        for (const auto& change : detect_app_divergences(profile)) {
            failures.push_back({change.name, "still differs from the profile after the pass"});
            vlog(LOG_ERR, "Failure when syncing '%s': %s", change.name.c_str(), failures.back().reason.c_str());
        }
    } catch (const std::exception& e) {
        vlog(LOG_WARNING, "Could not check the router after the pass: %s", e.what());
    }
}

bool exit_requested(const ExitRequest& exit_request) {
    return exit_request.reboot || exit_request.update_client || exit_request.restart_client;
}

// Error texts may hold bytes that JSON cannot carry (a message cut at its
// byte limit inside a character, a name read from a file): they are replaced,
// or the answer could not be built and would never be sent.
std::string join_failures(const Failures& failures) {
    std::string text;
    for (const auto& failure : failures) {
        if (!text.empty()) text += " | ";
        text += failure.item.empty() ? failure.reason : failure.item + ": " + failure.reason;
    }
    return utf8_valid(text);
}

}  // namespace

std::string sync_request_path() { return data_path("sync_request.json"); }

void load_sync_request(SyncRequest& request) {
    const std::string path = sync_request_path();
    set_defaults(request);
    if (!file_exists(path)) return;
    try {
        json j = parse_json(file_read(path));
        SyncRequest loaded;
        const json& sent = j.at("response_sent");
        if (!sent.is_boolean())
            throw json::type_error::create(302, std::string("type must be boolean, but is ") + sent.type_name(), &sent);
        loaded.response_sent = sent.get<bool>();
        loaded.status = read_int32(j.at("status"), "status");
        loaded.request_id = read_int32(j.at("request_id"), "request_id");
        if (j.contains("config_hash")) loaded.config_hash = j.at("config_hash").get<std::string>();
        request = loaded;
    } catch (const std::exception& e) {
        vlog(LOG_WARNING, "Failed to load data from file '%s'. (%s)", path.c_str(), e.what());
        file_quarantine(path);
        set_defaults(request);
    }
}

void save_sync_request(const SyncRequest& request) {
    json j{{"config_hash", request.config_hash},
           {"request_id", request.request_id},
           {"response_sent", request.response_sent},
           {"status", request.status}};
    file_write(j.dump(), sync_request_path(), "w");
}

void checkpoint_sync_request(const SyncRequest& request) {
    try {
        save_sync_request(request);
    } catch (const std::exception& e) {
        vlog(LOG_ERR, "Could not store the sync request: %s", e.what());
    }
}

void reset_sync_request(SyncRequest& request) {
    unlink(sync_request_path().c_str());
    load_sync_request(request);
}

bool answer_owed(const SyncRequest& request) { return !request.response_sent && request.request_id != -1; }

AgentState sync_config_profile(MqttClientVelmo& client, SyncRequest& sync_request, const ConfigProfile& profile,
                               ExitRequest& exit_request) {
    Failures failures;
    const bool applying = sync_request.status == static_cast<int32_t>(SyncStatus::Pending);
    if (applying) {
        vlog(LOG_INFO, "Applying desired state.");
        try {
            sync_firmware(profile, exit_request, failures);
            if (!exit_request.reboot) {
                sync_files(profile, failures);
                sync_apps(profile, exit_request, failures);
                sync_settings(profile, exit_request, failures);
                sync_users(profile, failures);
            }
        } catch (const std::exception& e) {
            // Outside the per-step and per-item handlers: the application ends here.
            failures.push_back({"", e.what()});
        }
        if (exit_requested(exit_request)) return AgentState::EXIT;
        if (failures.empty() && !sync_request.response_sent) verify_reached(profile, failures);
        sync_request.status = static_cast<int32_t>(failures.empty() ? SyncStatus::Reached : SyncStatus::Failed);
        status_set(StatusField::LastSync, failures.empty() ? "reached at " + format_utc_timestamp()
                                                           : "failed at " + format_utc_timestamp() + ": " +
                                                                 join_failures(failures));
    }

    if (!answer_owed(sync_request)) {
        if (applying) checkpoint_sync_request(sync_request);
        return AgentState::HANDLE_MANAGEMENT_COMMANDS;
    }
    int flag = failures.empty() ? 0 : 1;
    vlog(LOG_INFO, "Informing the server about %s the desired state.", flag == 0 ? "reaching" : "failing to reach");
    // The stored request owns the answer while the link is down: it stays owed, and the command loop runs the
    // pass again once connected (also after an exit); otherwise the session sends it or holds it.
    MqttResult result = client.publish_answer(
        make_apply_config_response(sync_request.request_id, flag, join_failures(failures), sync_request.config_hash));
    AgentState next = AgentState::HANDLE_MANAGEMENT_COMMANDS;
    if (!result.ok()) {
        vlog(LOG_ERR, "Could not send an ApplyConfig response: '%s'", result.message.c_str());
        if (result.status == MqttStatus::Disconnected) next = AgentState::CONNECT_TO_MS;
    }
    if (result.ok()) note_answer(static_cast<int>(MessageType::ApplyConfig), sync_request.request_id,
                                 flag == 0 ? "reached" : "failed");
    if (next != AgentState::CONNECT_TO_MS) sync_request.response_sent = true;
    checkpoint_sync_request(sync_request);
    return next;
}

}  // namespace velmo
