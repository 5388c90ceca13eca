#pragma once
// Spawn attributes that give a child program the signal set-up of a freshly started one
// (default dispositions, nothing blocked), not the client's own, which ignores SIGPIPE and
// blocks the signals its threads wait for. A child may also be made the leader of a
// process group of its own, so that it and everything it starts can be ended together.

#include <spawn.h>

class FreshSignalAttributes {
public:
    explicit FreshSignalAttributes(bool ownProcessGroup = false);
    ~FreshSignalAttributes();
    FreshSignalAttributes(const FreshSignalAttributes&) = delete;
    FreshSignalAttributes& operator=(const FreshSignalAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes; }

private:
    posix_spawnattr_t attributes;
};
