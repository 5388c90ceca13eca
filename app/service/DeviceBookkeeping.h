#pragma once
// Small lists of per-device notes that the application keeps beside its connection records:
// devices it waits for, devices it was kicked off, passwords not yet saved, and when a saved
// password was last sent. The lists live on the main thread only.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/DeviceId.h"
#include "app/SerializablePayloads.h"

// When the saved password of a device was last sent to its server.
struct PresavedPasswordAttempt {
    DeviceId device;
    std::int64_t sentAt = 0; // milliseconds

    DeviceId deviceId() const { return device; }
};

// Entries name their device by `deviceId()`; the same device may be listed more than once,
// and the first entry is the one that counts.
template <typename Entry>
class DeviceList {
public:
    void add(const Entry& entry) { entries.push_back(entry); }

    Entry* findFirst(DeviceId device)
    {
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const Entry& entry) { return entry.deviceId() == device; });
        return found == entries.end() ? nullptr : &*found;
    }

    // False when the device is not listed.
    bool removeFirst(DeviceId device)
    {
        Entry* entry = findFirst(device);
        if (entry == nullptr)
            return false;
        entries.erase(entries.begin() + (entry - entries.data()));
        return true;
    }

    void forgetConnection(std::uint16_t connectionId)
    {
        std::erase_if(entries, [&](const Entry& entry) { return entry.deviceId().connectionId == connectionId; });
    }

    void clear() { entries.clear(); }
    std::size_t size() const { return entries.size(); }
    const std::vector<Entry>& all() const { return entries; }

private:
    std::vector<Entry> entries;
};
