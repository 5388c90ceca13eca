#pragma once
// A UDP socket descriptor with one owner: closed (after a shutdown) when its owner goes.

#include <utility>

class RendezvousSocket {
public:
    RendezvousSocket() = default;
    explicit RendezvousSocket(int descriptor) : descriptor(descriptor) {}
    ~RendezvousSocket() { close(); }
    RendezvousSocket(RendezvousSocket&& other) noexcept : descriptor(other.release()) {}
    RendezvousSocket& operator=(RendezvousSocket&& other) noexcept
    {
        if (this != &other) {
            close();
            descriptor = other.release();
        }
        return *this;
    }

    int get() const { return descriptor; }
    bool valid() const { return descriptor >= 0; }
    // Gives the descriptor away; this holder is empty afterwards.
    int release() { return std::exchange(descriptor, -1); }
    void close();

private:
    int descriptor = -1;
};
