// velmo_client: the device-management agent.
#include "client/agent_machine.h"
#include "client/agent_main.h"
#include "core/heap.h"
#include "core/signals.h"

int main(int argc, char** argv) {
    velmo::ignore_sigpipe();
    velmo::configure_heap();
    return velmo::agent_main(argc, argv, velmo::agent_state_machine());
}
