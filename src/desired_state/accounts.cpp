#include "desired_state/accounts.h"

#include <cstdio>
#include <map>
#include <string>

#include "core/exception.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/shell.h"
#include "core/utils.h"

namespace velmo {

namespace {

constexpr int kAdminGid = 0;
constexpr int kUserGid = 1000;
constexpr size_t kMaxNameLength = 120;

// A line of an account file: a record's fields, or a line that is no record
// (a comment, a blank line, too few fields, an id that is not a number),
// which the readers skip and a rewrite puts back as it was.
template <class Record>
struct AccountFile {
    std::vector<Record> records;
    std::vector<std::pair<size_t, std::string>> other_lines;  // (records before it, the line)
};

// Fields separated by ':', every one kept: an empty last field is a field
// (a passwd line "svc:x:999:999:Service:/var/svc:" has an empty shell).
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t pos = line.find(':'); pos != std::string::npos; pos = line.find(':', start)) {
        fields.push_back(line.substr(start, pos - start));
        start = pos + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// Reads the lines as the router's own tools do: blank and comment lines are
// no accounts, a line with too few fields or an id that is not a number is a
// bad record that is skipped; neither stops the accounts around them.
template <class Record>
AccountFile<Record> parse_account_file(const std::string& text, const std::string& path, size_t min_fields,
                                       Record (*make)(const std::vector<std::string>&)) {
    AccountFile<Record> file;
    for (const auto& line : string_split(text, '\n')) {
        std::vector<std::string> fields = split_fields(line);
        if (!line.empty() && line[0] != '#') {
            try {
                if (fields.size() < min_fields) throw std::out_of_range("too few fields");
                file.records.push_back(make(fields));
                continue;
            } catch (const std::exception& e) {
                vlog(LOG_DEBUG, "Skipping a bad record of '%s': %s", path.c_str(), e.what());
            }
        }
        file.other_lines.emplace_back(file.records.size(), line);
    }
    return file;
}

// A field holding ':' or a line break would split one record into others (a
// hash "x\nroot::0:..." would add a password-less root line), and a NUL byte
// would end the write there and lose every line after it; such a record is
// refused before anything is written.
void check_field(const std::string& path, const std::string& field) {
    if (field.find_first_of(std::string(":\n\0", 3)) != std::string::npos)
        throw VelmoException("Refusing to rewrite '%s': a field holds ':', a line break or a NUL byte.", path.c_str());
}

// Writes the records' lines, and the lines that were no records back where
// they stood among them.
void write_lines(const std::string& path, const std::vector<std::vector<std::string>>& records, bool reserved_field,
                 const std::vector<std::pair<size_t, std::string>>& other_lines = {}) {
    std::string text;
    auto other = other_lines.begin();
    for (size_t r = 0; r <= records.size(); ++r) {
        for (; other != other_lines.end() && other->first <= r; ++other) text += other->second + '\n';
        if (r == records.size()) break;
        const auto& fields = records[r];
        for (size_t i = 0; i < fields.size(); ++i) {
            check_field(path, fields[i]);
            if (i) text += ':';
            text += fields[i];
        }
        if (reserved_field) text += ':';
        text += '\n';
    }
    file_write(text, path, "w");
}

std::string join(const std::vector<std::string>& items, char separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

UserRole role_of_gid(int gid) { return gid < kUserGid ? UserRole::Admin : UserRole::User; }

// adduser and deluser would read a name that begins with '-' as an option
// ("-Groot" as "-G root"); no valid account name begins so.
void check_not_option(const std::string& name, const char* action) {
    if (!name.empty() && name[0] == '-')
        throw VelmoException("Username begins with '-' (cannot %s user).", action);
}

void run_account_command(const std::string& command) {
    int code = run_command(command);
    if (code != 0) throw VelmoException("Command '%s' failed with error '%d'", command.c_str(), code);
}

}  // namespace

std::string passwd_file_path() { return system_path("/etc/passwd"); }
std::string shadow_file_path() { return system_path("/etc/shadow"); }
std::string group_file_path() { return system_path("/etc/group"); }

namespace {

using Lines = std::vector<std::pair<size_t, std::string>>;

UserAccount passwd_record(const std::vector<std::string>& f) {
    UserAccount a;
    a.name = f[0];
    a.password_hash = f[1];
    a.uid = std::stoi(f[2]);
    a.gid = std::stoi(f[3]);
    a.gecos = f[4];
    a.home = f[5];
    a.shell = f[6];
    return a;
}

UserAccount shadow_record(const std::vector<std::string>& f) {
    UserAccount a;
    a.name = f[0];
    a.password_hash = f[1];
    a.last_change = f[2];
    a.minimum_age = f[3];
    a.maximum_age = f[4];
    a.warning_period = f[5];
    a.inactivity_period = f[6];
    a.expiry_date = f[7];
    return a;
}

GroupEntry group_record(const std::vector<std::string>& f) {
    GroupEntry g;
    g.name = f[0];
    g.password = f[1];
    g.gid = std::stoi(f[2]);
    if (f.size() > 3) g.members = string_split(f[3], ',');
    return g;
}

AccountFile<UserAccount> parse_passwd(const std::string& text) {
    return parse_account_file(text, passwd_file_path(), 7, passwd_record);
}
AccountFile<UserAccount> parse_shadow(const std::string& text) {
    return parse_account_file(text, shadow_file_path(), 8, shadow_record);
}
AccountFile<GroupEntry> parse_group(const std::string& text) {
    return parse_account_file(text, group_file_path(), 3, group_record);
}

void write_passwd(const std::vector<UserAccount>& records, const Lines& other_lines) {
    std::vector<std::vector<std::string>> lines;
    for (const auto& a : records)
        lines.push_back({a.name, "x", std::to_string(a.uid), std::to_string(a.gid), a.gecos, a.home, a.shell});
    write_lines(passwd_file_path(), lines, false, other_lines);
}

void write_shadow(const std::vector<UserAccount>& records, const Lines& other_lines) {
    std::vector<std::vector<std::string>> lines;
    for (const auto& a : records)
        lines.push_back({a.name, a.password_hash.value_or("!"), a.last_change, a.minimum_age, a.maximum_age,
                         a.warning_period, a.inactivity_period, a.expiry_date});
    write_lines(shadow_file_path(), lines, true, other_lines);
}

void write_group(const std::vector<GroupEntry>& entries, const Lines& other_lines) {
    std::vector<std::vector<std::string>> lines;
    for (const auto& g : entries) {
        for (const auto& member : g.members)
            if (member.find(',') != std::string::npos)
                throw VelmoException("Refusing to rewrite '%s': a member name holds ','.", group_file_path().c_str());
        lines.push_back({g.name, g.password, std::to_string(g.gid), join(g.members, ',')});
    }
    write_lines(group_file_path(), lines, false, other_lines);
}

}  // namespace

std::vector<UserAccount> read_passwd_file() { return parse_passwd(file_read(passwd_file_path())).records; }
void write_passwd_file(const std::vector<UserAccount>& records) { write_passwd(records, {}); }
std::vector<UserAccount> read_shadow_file() { return parse_shadow(file_read(shadow_file_path())).records; }
void write_shadow_file(const std::vector<UserAccount>& records) { write_shadow(records, {}); }
std::vector<GroupEntry> read_group_file() { return parse_group(file_read(group_file_path())).records; }
void write_group_file(const std::vector<GroupEntry>& entries) { write_group(entries, {}); }

bool is_system_user(const std::string& name) { return name == "admin" || name == "root" || name == "daemon"; }

std::vector<UserAccount> get_current_users() {
    std::map<std::string, std::optional<std::string>> hashes;
    for (const auto& s : read_shadow_file()) hashes.emplace(s.name, s.password_hash);  // the first line counts
    std::vector<UserAccount> users;
    for (const auto& p : read_passwd_file()) {
        if (p.name == "daemon") continue;
        UserAccount u;
        u.name = p.name;
        u.password_hash = hashes.at(p.name);
        u.role = role_of_gid(p.gid);
        users.push_back(std::move(u));
    }
    return users;
}

std::vector<UserAccount> get_users_to_purge(const std::vector<UserAccount>& desired) {
    std::vector<UserAccount> purge;
    for (auto& u : get_current_users()) {
        if (is_system_user(u.name)) continue;
        bool named = false;
        for (const auto& d : desired) named = named || d.name == u.name;
        if (!named) purge.push_back(std::move(u));
    }
    return purge;
}

void create_user(const UserAccount& desired) {
    if (desired.name.size() > kMaxNameLength)
        throw VelmoException("Username '%s' is too long (cannot create user).", desired.name.c_str());
    // The name becomes a field of passwd, shadow and a group member list: a
    // separator or a control character in it could never be read back as one name.
    for (unsigned char c : desired.name)
        if (c < 0x20 || c == 0x7f || c == ':' || c == ',')
            throw VelmoException("Username holds ':', ',' or a control character (cannot create user).");
    check_not_option(desired.name, "create");
    std::string command = "/usr/sbin/adduser -D ";
    if (desired.role == UserRole::Admin) command += "-G root ";
    run_account_command(command + shell_quote(desired.name));
}

void delete_user(const UserAccount& account) {
    check_not_option(account.name, "delete");
    run_account_command("/usr/sbin/deluser " + shell_quote(account.name));
}

void set_user_password(const std::string& name, const std::string& hash) {
    auto shadow = parse_shadow(file_read_strict(shadow_file_path()));
    for (auto& r : shadow.records) {
        if (r.name == name) {
            r.password_hash = hash;
            break;
        }
    }
    write_shadow(shadow.records, shadow.other_lines);
}

void set_user_role(const UserAccount& current, const UserAccount& desired) {
    auto passwd = parse_passwd(file_read_strict(passwd_file_path()));
    auto group = parse_group(file_read_strict(group_file_path()));
    auto& accounts = passwd.records;
    auto& groups = group.records;
    const std::string& name = current.name;
    const int gid = desired.role == UserRole::Admin ? kAdminGid : kUserGid;
    for (auto& a : accounts) {
        if (a.name == name) {
            a.gid = gid;
            break;
        }
    }
    // For each entry, the first group of that entry's gid loses the name once.
    for (const auto& entry : groups) {
        for (auto& g : groups) {
            if (g.gid != entry.gid) continue;
            for (auto m = g.members.begin(); m != g.members.end(); ++m) {
                if (*m == name) {
                    g.members.erase(m);
                    break;
                }
            }
            break;
        }
    }
    for (auto& g : groups) {
        if (g.gid == gid) {
            g.members.push_back(name);
            break;
        }
    }
    write_passwd(accounts, passwd.other_lines);
    write_group(groups, group.other_lines);
}

bool is_valid_role(UserRole role) {
    return role == UserRole::Admin || role == UserRole::User || role == UserRole::EnsureNotPresent;
}

void sync_user(const UserAccount& desired, const std::vector<UserAccount>& current) {
    // Any other number would be stored as a plain user and read back as one,
    // so it would differ from the profile after every pass.
    if (!is_valid_role(desired.role))
        throw VelmoException("Role %d is not one of -1, 0 and 1.", static_cast<int>(desired.role));
    const UserAccount* found = nullptr;
    for (const auto& c : current) {
        if (c.name == desired.name) {
            found = &c;
            break;
        }
    }
    if (!found) {
        if (desired.role == UserRole::EnsureNotPresent) return;
        if (!desired.password_hash) throw VelmoException("Cannot create user without password.");
        // A hash the shadow file would refuse is refused before adduser runs,
        // so no account is left behind without the password it was meant to get.
        check_field(shadow_file_path(), *desired.password_hash);
        create_user(desired);
        set_user_password(desired.name, *desired.password_hash);
        return;
    }
    if (found->role != desired.role && !is_system_user(desired.name)) {
        if (desired.role == UserRole::EnsureNotPresent) {
            delete_user(*found);
            return;
        }
        set_user_role(*found, desired);
    }
    if (desired.password_hash && found->password_hash != desired.password_hash)
        set_user_password(desired.name, *desired.password_hash);
}

}  // namespace velmo
