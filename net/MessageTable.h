#pragma once
// The entries that take received messages, one per type number, filled from the catalogue:
// every row of a route that is given an entry gets that entry, then each type that is given
// an entry of its own gets that one instead, and every other number gets the fallback. Each
// receiver of messages (the connection, the protocol handler, the driver and the gadget)
// dispatches through one of these, built once.
//
// Dispatch looks up the message's type and, when the type has an entry other than the
// fallback, checks the bytes that arrived against its row's minimum (holdsMinimumPayload):
// a message shorter than that gets the too-short entry that the table was built with, so no
// entry ever reads past what arrived, and no receiver has a check of its own to forget. The
// fallback takes what its receiver does not read, whatever its length.

#include <array>
#include <cstdint>
#include <initializer_list>

#include "net/MessageCatalogue.h"

template <typename Entry>
class MessageTable {
public:
    struct ForRoute {
        MessageRoute route;
        Entry entry;
    };
    struct ForType {
        std::uint8_t type;
        Entry entry;
    };

    MessageTable(std::initializer_list<ForRoute> routes, std::initializer_list<ForType> types, Entry fallback,
                 Entry tooShort)
        : fallback(fallback), tooShort(tooShort)
    {
        entries.fill(fallback);
        for (const MessageRow& row : kMessageCatalogue) {
            for (const ForRoute& route : routes) {
                if (row.route == route.route)
                    entries[row.type] = route.entry;
            }
        }
        for (const ForType& own : types)
            entries[own.type] = own.entry;
    }

    // The entry that takes a received message.
    Entry operator[](const Message& message) const
    {
        const Entry entry = entries[message.type()];
        return entry == fallback || holdsMinimumPayload(message) ? entry : tooShort;
    }
    // Whether the type has an entry other than the fallback.
    bool takes(std::uint8_t type) const { return entries[type] != fallback; }
    // Whether a received message reaches an entry of its type: neither the fallback nor, for
    // being too short, the too-short entry.
    bool reachesEntry(const Message& message) const
    {
        const Entry entry = (*this)[message];
        return entry != fallback && entry != tooShort;
    }

private:
    std::array<Entry, 256> entries;
    Entry fallback;
    Entry tooShort;
};
