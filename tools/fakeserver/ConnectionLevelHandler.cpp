/*
 * Gives the server's answers to connection-level messages: a hello after a well-formed login,
 * optionally followed by bursts of filler messages, and an acknowledgement for each ping.
 * Behaviour can be replaced at any time under the mutex. With holdHello set, logged-in connections
 * are parked until releaseHeldHellos greets them all. closed removes a parked connection so that
 * it is never greeted after it ends.
 */
#include "fakeserver/ConnectionLevelHandler.h"

#include "fakeserver/ClientMessages.h"
#include "fakeserver/ServerConnection.h"

#include <algorithm>

namespace fakeserver {

namespace {

void greet(ServerConnection& connection, const ConnectionBehaviour& behaviour)
{
    connection.send(buildHello(behaviour.hello));
    for (const MessageBurst& burst : behaviour.afterHello) {
        // Each burst's frame is built once and sent count times raw. A burst of count 0 sends
        // nothing.
        const std::vector<std::uint8_t> payload(burst.payloadLength, 'A');
        const std::vector<std::uint8_t> frame = connection.frameOf(makeMessage(burst.type, payload));
        for (std::uint32_t i = 0; i < burst.count; ++i)
            connection.sendRaw(frame);
    }
}

}  // namespace

void ConnectionLevelHandler::setBehaviour(ConnectionBehaviour behaviour)
{
    std::lock_guard lock(mutex_);
    behaviour_ = std::move(behaviour);
}

ConnectionBehaviour ConnectionLevelHandler::behaviour() const
{
    std::lock_guard lock(mutex_);
    return behaviour_;
}

void ConnectionLevelHandler::received(ServerConnection& connection, const Message& message)
{
    // A copy taken under the lock, so a concurrent setBehaviour cannot change the rules halfway
    // through this message.
    const ConnectionBehaviour current = behaviour();
    if (message.type() == kClientLogin && current.helloOnLogin && parseLogin(message)) {
        {
            std::lock_guard lock(mutex_);
            // Checked under the lock so that a login racing releaseHeldHellos is either parked
            // before the release or greeted at once, never lost.
            if (current.holdHello && !released_) {
                held_.push_back(&connection);
                return;
            }
        }
        greet(connection, current);
    } else if (message.type() == kPing && current.answerPings) {
        connection.send(makeMessage(kPingAck));
    }
}

void ConnectionLevelHandler::closed(ServerConnection& connection)
{
    std::lock_guard lock(mutex_);
    std::erase(held_, &connection);
}

void ConnectionLevelHandler::releaseHeldHellos()
{
    std::lock_guard lock(mutex_);
    released_ = true;
    // Greets with the behaviour current at release time, not the one at login time.
    for (ServerConnection* connection : held_)
        greet(*connection, behaviour_);
    held_.clear();
}

}  // namespace fakeserver
