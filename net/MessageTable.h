#pragma once
// The entries that take received messages, one per type number, filled from the catalogue:
// every row of a route that is given an entry gets that entry, then each type that is given
// an entry of its own gets that one instead, and every other number gets the fallback (by
// default none). Each receiver of messages (the connection, the protocol handler, the
// driver and the gadget) dispatches through one of these, built once.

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

    MessageTable(std::initializer_list<ForRoute> routes, std::initializer_list<ForType> types, Entry fallback = {})
        : fallback(fallback)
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

    Entry operator[](std::uint8_t type) const { return entries[type]; }
    // Whether the type has an entry other than the fallback.
    bool takes(std::uint8_t type) const { return entries[type] != fallback; }

private:
    std::array<Entry, 256> entries;
    Entry fallback;
};
