#pragma once
// Spawn attributes that give a child program the signal set-up of a freshly started one
// (default dispositions, nothing blocked), not the client's own, which ignores SIGPIPE and
// blocks the signals its threads wait for.

#include <spawn.h>

class FreshSignalAttributes {
public:
    FreshSignalAttributes();
    ~FreshSignalAttributes();
    FreshSignalAttributes(const FreshSignalAttributes&) = delete;
    FreshSignalAttributes& operator=(const FreshSignalAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes; }

private:
    posix_spawnattr_t attributes;
};
