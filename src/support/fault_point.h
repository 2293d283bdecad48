#pragma once

// Test builds only (VARNOK_FAULT_POINTS, set on a test-only variant of the update code): the process
// kills itself at the named step when VARNOK_FAULT_POINT names it, as a power cut or kill -9 would.
// In the product the macro is empty.

#ifdef VARNOK_FAULT_POINTS
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#define VARNOK_FAULT_POINT(name)                                                                             \
    do {                                                                                                     \
        const char* varnok_fault_at = std::getenv("VARNOK_FAULT_POINT");                                     \
        if (varnok_fault_at && std::strcmp(varnok_fault_at, name) == 0)                                      \
            ::kill(::getpid(), SIGKILL);                                                                     \
    } while (0)
#else
#define VARNOK_FAULT_POINT(name)                                                                             \
    do {                                                                                                     \
    } while (0)
#endif
