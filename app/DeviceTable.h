#pragma once
// The devices that one server offers, each as last described, found by its address on that
// server and kept in the order in which the devices first appeared (the order in which the
// device list and the client state show them).
//
// The server chooses the addresses, so one connection holds at most kMaxDevicesPerConnection
// devices: the protocol handler refuses the state of a further address before it reaches
// the records, and the answers built from the records (LIST, GET CLIENT STATE) are bounded
// with the table.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <unordered_map>

#include "app/EventPayloads.h"

// A real server offers a few dozen devices at most (every port of a few hubs); far more
// than that is a server that floods the client with addresses.
inline constexpr std::size_t kMaxDevicesPerConnection = 1024;

class DeviceTable {
public:
    using const_iterator = std::list<DeviceEvent>::const_iterator;

    DeviceTable() = default;
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;

    // The device at `address`, or null.
    const DeviceEvent* find(std::uint32_t address) const;
    // Replaces the device of the same address where it keeps its place, or adds it last;
    // the stored entry, whose address must stay as it is.
    DeviceEvent& store(const DeviceEvent& device);
    // Whether a device was there.
    bool erase(std::uint32_t address);

    std::size_t size() const { return byAddress.size(); }
    // In the order in which the devices first appeared.
    const_iterator begin() const { return inArrivalOrder.begin(); }
    const_iterator end() const { return inArrivalOrder.end(); }

private:
    std::list<DeviceEvent> inArrivalOrder;
    std::unordered_map<std::uint32_t, std::list<DeviceEvent>::iterator> byAddress;
};
