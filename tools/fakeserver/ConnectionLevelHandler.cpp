#include "fakeserver/ConnectionLevelHandler.h"

#include "fakeserver/ClientMessages.h"
#include "fakeserver/ServerConnection.h"

namespace fakeserver {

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
    const ConnectionBehaviour current = behaviour();
    if (message.type() == kClientLogin && current.helloOnLogin && parseLogin(message))
        connection.send(buildHello(current.hello));
    else if (message.type() == kPing && current.answerPings)
        connection.send(makeMessage(kPingAck));
}

}  // namespace fakeserver
