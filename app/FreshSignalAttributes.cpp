/*
 * Builds posix_spawn attributes that reset every signal to its default action, leave none blocked,
 * and optionally place the child in a new process group.
 */
#include "app/FreshSignalAttributes.h"

#include <csignal>

FreshSignalAttributes::FreshSignalAttributes(bool ownProcessGroup)
{
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The setters above take effect only when their matching flag is set here.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownProcessGroup) {
        posix_spawnattr_setpgroup(&attributes, 0); // the child's own pid
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
}

FreshSignalAttributes::~FreshSignalAttributes()
{
    posix_spawnattr_destroy(&attributes);
}
