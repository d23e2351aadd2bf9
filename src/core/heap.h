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

// Makes the C library map every block of 128 KiB or more on its own, unmapped as soon as it is freed, and give
// back the free top of every arena beyond 128 KiB. By default it raises both limits to the largest block freed so
// far: after one large message, the next ones come from the arenas (in the MQTT library's thread, where incoming
// messages are taken, from that thread's arena) and stay resident after they are freed until
// release_freed_heap() next gives them back. Called once, at start.
void configure_heap();

}  // namespace velmo
