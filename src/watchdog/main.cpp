// velmo_watchdog: starts the agent when it is not running and restarts it
// when its heartbeat grows too old.
#include "core/signals.h"
#include "watchdog/watchdog.h"

int main() {
    velmo::ignore_sigpipe();
    return velmo::watchdog_main();
}
