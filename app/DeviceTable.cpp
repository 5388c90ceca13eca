/*
 * Stores devices in a list that keeps their arrival order and indexes them by address through a
 * map of list iterators, which stay valid while other entries are added or erased.
 */
#include "app/DeviceTable.h"

const DeviceEvent* DeviceTable::find(std::uint32_t address) const
{
    const auto found = byAddress.find(address);
    return found == byAddress.end() ? nullptr : &*found->second;
}

DeviceEvent& DeviceTable::store(const DeviceEvent& device)
{
    if (const auto found = byAddress.find(device.address); found != byAddress.end())
        return *found->second = device;
    inArrivalOrder.push_back(device);
    byAddress.emplace(device.address, std::prev(inArrivalOrder.end()));
    return inArrivalOrder.back();
}

bool DeviceTable::erase(std::uint32_t address)
{
    const auto found = byAddress.find(address);
    if (found == byAddress.end())
        return false;
    // The list entry goes first, because the map entry still holds the iterator it needs.
    inArrivalOrder.erase(found->second);
    byAddress.erase(found);
    return true;
}
