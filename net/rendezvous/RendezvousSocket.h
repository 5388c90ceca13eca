#pragma once
// A UDP socket descriptor with one owner: closed (after a shutdown) when its owner goes.

#include <utility>

#include "app/UniqueFd.h"

class RendezvousSocket {
public:
    RendezvousSocket() = default;
    explicit RendezvousSocket(int descriptor) : descriptor(descriptor) {}
    ~RendezvousSocket() { close(); }
    RendezvousSocket(RendezvousSocket&& other) noexcept = default;
    RendezvousSocket& operator=(RendezvousSocket&& other) noexcept
    {
        if (this != &other) {
            close();
            descriptor = std::move(other.descriptor);
        }
        return *this;
    }

    int get() const { return descriptor.get(); }
    bool valid() const { return static_cast<bool>(descriptor); }
    // Gives the descriptor away; this holder is empty afterwards.
    int release() { return descriptor.release(); }
    void close();

private:
    UniqueFd descriptor;
};
