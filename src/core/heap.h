#pragma once
// Memory that the C library keeps after it was freed.

namespace velmo {

// Gives freed heap memory back to the system once the free memory the C library holds has grown by more than
// a MiB since the last time. A burst of large messages leaves it in the allocator's arenas (a hundred 1 MiB
// commands left some 70 MiB resident), and a router has little memory to spare. Cheap when there is nothing
// to give back; called where the agent is idle.
void release_freed_heap();

}  // namespace velmo
