#include "net/MessageCatalogue.h"

#include "app/Log.h"
#include "app/LogRateLimit.h"

bool holdsMinimumPayload(const Message& message, std::uint16_t connectionId, LogRateLimit& shortMessages)
{
    const MessageRow* row = findMessageRow(message.type());
    const std::size_t received = message.payloadReader().size();
    if (row == nullptr || received >= row->minimumPayload)
        return true;
    QN_LOG_LIMITED(shortMessages, QN_LOG_WARNING,
                   "Message %s on connection %u holds %u payload bytes, fewer than the %u it needs; dropped", row->name,
                   connectionId, static_cast<unsigned>(received), row->minimumPayload);
    return false;
}
