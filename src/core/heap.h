#pragma once
// Memory that the C library keeps after it was freed.

namespace velmo {

// Gives freed heap memory back to the system when the C library holds at least a MiB free and, since the last
// time, either that free memory or the process's anonymous resident memory has grown by a MiB. A burst of large
// messages leaves it in the allocator's arenas (a hundred 1 MiB commands left some 70 MiB resident), and a
// router has little memory to spare. Memory in use at the last release and freed since counts, and so does
// memory given back and later used and freed again. Cheap when there is nothing to give back; called where the
// agent is idle.
void release_freed_heap();

}  // namespace velmo
