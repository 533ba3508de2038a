#pragma once
// The interrupt wait of the agents that end in order on SIGINT.

// Blocks SIGINT in the calling thread and every thread it starts afterwards; call before the
// broker session creates its threads.
void blockInterrupt();
// Returns when SIGINT arrives (after blockInterrupt()).
void waitInterrupt();
