#pragma once
// Where the kernel device-event monitor reads the kernel's device events from: the kernel's
// netlink socket in the client (NetlinkUeventSource), a scripted one in tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

class UeventSource {
public:
    // The sender of a datagram; the kernel's port id is 0.
    struct Datagram {
        std::size_t length; // the bytes received, no more than the buffer
        std::uint32_t senderPortId;
    };

    virtual ~UeventSource() = default;

    // A descriptor that polls readable while a datagram waits, for the monitor's wait.
    virtual int descriptor() const = 0;
    // Takes the next waiting datagram into `buffer` without blocking, cut to its size as the
    // kernel cuts a longer one; nothing when none waits or receiving fails.
    virtual std::optional<Datagram> receive(std::span<char> buffer) = 0;
};
