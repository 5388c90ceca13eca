/*
 * Keeps one shared list of reverse-client entries, which connections add to and remove from and
 * ask to have sent back.
 */
#include "fakeserver/ReverseClients.h"

#include "fakeserver/DeviceMessages.h"
#include "fakeserver/ServerConnection.h"

#include <algorithm>

namespace fakeserver {

namespace {

// The payload's text up to its NUL, or all of it when it has none.
std::string payloadText(const Message& message)
{
    const auto payload = message.payload();
    // Stops at the first NUL, so the padding after a text is dropped.
    const auto end = std::find(payload.begin(), payload.end(), std::uint8_t{0});
    return {payload.begin(), end};
}

std::string joined(const std::vector<std::string>& entries)
{
    std::string list;
    for (const auto& entry : entries)
        list += (list.empty() ? "" : ",") + entry;
    return list;
}

}  // namespace

void ReverseClients::received(ServerConnection& connection, const Message& message)
{
    // One lock covers the update and the listing, so a list answer never shows a change half done.
    std::lock_guard lock(mutex_);
    const auto type = message.type();
    if (type == kAddReverseClient || type == kRemoveReverseClient) {
        const std::string entry = payloadText(message);
        const auto found = std::find(entries_.begin(), entries_.end(), entry);
        // An entry that is already there is not added again, and removing one that is absent does
        // nothing.
        if (type == kAddReverseClient && found == entries_.end())
            entries_.push_back(entry);
        else if (type == kRemoveReverseClient && found != entries_.end())
            entries_.erase(found);
    } else if (type == kListReverseClients) {
        // The answer goes to the asking connection only. Message types other than these three are
        // ignored.
        connection.send(buildReverseClientList(joined(entries_)));
    }
}

}  // namespace fakeserver
