// velmo_watchdog: starts the agent when it is not running and restarts it
// when its heartbeat grows too old.
#include "core/signals.h"
#include "watchdog/watchdog.h"

int main(int argc, char** argv) {
    velmo::ignore_sigpipe();
    return velmo::watchdog_main(argc, argv);
}
