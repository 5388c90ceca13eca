/*
 * Writes the rate-limited warning for a received message shorter than its type's minimum, naming
 * the type and the connection and giving the bytes that arrived and the bytes needed.
 */
#include "net/MessageCatalogue.h"

#include "app/Log.h"
#include "app/LogRateLimit.h"

void logShortMessage(const Message& message, std::uint16_t connectionId, LogRateLimit& shortMessages)
{
    const MessageRow& row = *findMessageRow(message.type()); // only a type with a row has a minimum
    QN_LOG_WITHIN(shortMessages,
                  "Message %s on connection %u holds %u payload bytes, fewer than the %u it needs; dropped", row.name,
                  connectionId, static_cast<unsigned>(message.payloadReader().size()), row.minimumPayload);
}
