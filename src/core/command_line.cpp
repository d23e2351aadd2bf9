#include "core/command_line.h"

#include <getopt.h>

#include <cstdio>

#include "core/paths.h"

#ifndef VELMO_VERSION
#error "VELMO_VERSION is set by the build"
#endif

namespace velmo {

const char* build_version() { return VELMO_VERSION; }

CommandLine parse_command_line(int argc, char** argv, bool agent) {
    static const option agent_options[] = {{"help", no_argument, nullptr, 'h'},
                                           {"version", no_argument, nullptr, 'V'},
                                           {"check", no_argument, nullptr, 'c'},
                                           {nullptr, 0, nullptr, 0}};
    static const option watchdog_options[] = {{"help", no_argument, nullptr, 'h'},
                                              {"version", no_argument, nullptr, 'V'},
                                              {nullptr, 0, nullptr, 0}};
    CommandLine line;
    bool check = false;
    opterr = 0;  // the refusal is ours, with the usage text
    optind = 0;  // a fresh parse, also when called again in one process
    int c;
    while ((c = getopt_long(argc, argv, agent ? "+:hVd:" : "+:hV", agent ? agent_options : watchdog_options,
                            nullptr)) != -1) {
        switch (c) {
            case 'h':
                line.action = CommandLine::Action::Help;
                return line;
            case 'V':
                line.action = CommandLine::Action::Version;
                return line;
            case 'd':
                FilesystemPaths::_top = optarg;
                break;
            case 'c':
                check = true;
                break;
            case ':':
                line.action = CommandLine::Action::Usage;
                line.error = std::string("option '") + argv[optind - 1] + "' needs an argument";
                return line;
            default:
                line.action = CommandLine::Action::Usage;
                line.error = std::string("unknown option '") + argv[optind - 1] + "'";
                return line;
        }
    }
    if (optind < argc) {
        line.action = CommandLine::Action::Usage;
        line.error = std::string("unexpected argument '") + argv[optind] + "'";
        return line;
    }
    if (check) line.action = CommandLine::Action::Check;
    return line;
}

int answer_command_line(const CommandLine& line, bool agent) {
    const char* program = agent ? "velmo_client" : "velmo_watchdog";
    const char* agent_usage =
        "usage: velmo_client [-d DIR] [--check]\n"
        "       velmo_client -h | --help | -V | --version\n";
    const char* watchdog_usage =
        "usage: velmo_watchdog\n"
        "       velmo_watchdog -h | --help | -V | --version\n";
    const char* usage = agent ? agent_usage : watchdog_usage;
    switch (line.action) {
        case CommandLine::Action::Help:
            fputs(usage, stdout);
            if (agent)
                fputs("\nThe device-management agent: bootstraps its certificate, keeps a mutual-TLS MQTT session\n"
                      "with its management server and keeps the router in the state the server asks for.\n\n"
                      "  -d DIR         put DIR in front of every path (a test sandbox); default: none\n"
                      "  --check        check the settings file and the credential files, say what is wrong\n"
                      "                 with each, and exit: 0 when all is well, 1 otherwise\n"
                      "  -h, --help     this text\n"
                      "  -V, --version  the version of this build\n\n"
                      "Settings: /opt/velmo_client/etc/settings. Log: syslog, ident velmo_client (logread).\n",
                      stdout);
            else
                fputs("\nStarts the agent velmo_client when it is not running and restarts it when its heartbeat\n"
                      "file is a day old. Does nothing when MOD_VELMO_CLIENT_ENABLED is not 1 in\n"
                      "/opt/velmo_client/etc/settings. Log: syslog, ident velmo_watchdog.\n\n"
                      "  -h, --help     this text\n"
                      "  -V, --version  the version of this build\n",
                      stdout);
            return 0;
        case CommandLine::Action::Version:
            printf("%s %s\n", program, build_version());
            return 0;
        case CommandLine::Action::Usage:
            fprintf(stderr, "%s: %s\n%s", program, line.error.c_str(), usage);
            return 2;
        default:
            return -1;
    }
}

}  // namespace velmo
