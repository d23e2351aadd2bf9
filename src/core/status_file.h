#pragma once
// What an operator reads on the router ("etc/init status"): the agent's state,
// its server, what it last did. Kept in the data file "status" as KEY=VALUE
// lines, written whole and only when something changed.
#include <string>

namespace velmo {

enum class StatusField {
    State,               // starting, bootstrapping, connecting, connected, stopped
    Server,              // host:port of the management server
    ConnectedSince,      // UTC time of the last successful connection
    ConnectError,        // the last failed connection attempt; empty once connected
    LastCommand,         // "ApplyConfig id 7 at <time>"
    LastAnswer,          // "ApplyConfig id 7: reached at <time>"
    LastSync,            // "reached at <time>", "failed at <time>: <why>"
    LastReport,          // UTC time of the last metrics report sent
    CertificateExpires,  // the client certificate's end of validity
};

std::string status_file_path();  // _top + _data + "status"

// Takes the previous run's record (what it last did stays worth showing); the
// state, the server and the connection are this run's own.
void status_load();
void status_set(StatusField field, const std::string& value);
// Writes the file when a field changed since the last write.
void status_flush();

}  // namespace velmo
