#pragma once
// A server may ask this client to use one of its devices (its request-use and send-to-gadget
// messages), and it may ask again as soon as the use has failed. Each such request runs the
// device's before-bind hooks and a use request, so for a device whose last use failed the
// server's requests go on at most once per retry delay; the others are held back. A local
// USE, auto-use and its retries do not pass here and are not slowed.
//
// One per connection, used on its protocol handler's worker thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "app/DeviceTable.h"

class ServerUseRequests {
public:
    using Clock = std::chrono::steady_clock;

    // `retryDelay` is read at every failure; a delay of 0 or less counts as the default.
    explicit ServerUseRequests(std::function<std::chrono::seconds()> retryDelay,
                               std::function<Clock::time_point()> now = &Clock::now);

    // The server asks for the device: true when the request goes on.
    bool admit(std::uint32_t address);
    // The server's answer to a use of the device, whoever asked for it.
    void bound(std::uint32_t address);
    void failed(std::uint32_t address);

    // The devices whose requests are held back at most, as many as a connection keeps; the
    // one whose wait ends first gives way to a new one.
    static constexpr std::size_t kMostDevices = kMaxDevicesPerConnection;
    static constexpr std::chrono::seconds kDefaultDelay{2};

private:
    std::chrono::seconds delay() const;
    void makeRoom();

    const std::function<std::chrono::seconds()> retryDelay;
    const std::function<Clock::time_point()> now;
    // Devices whose last use failed: until when the server's next request is held back.
    std::unordered_map<std::uint32_t, Clock::time_point> heldUntil;
};
