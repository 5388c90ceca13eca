#pragma once

#include "fakeserver/MessageHandler.h"

#include <mutex>
#include <ostream>

namespace fakeserver {

// Writes a line for every message received:
//   connection <id> type <type> length <payload length> payload <hex of the first 64 bytes>
// without the payload part when the payload is empty.
class MessageLineWriter final : public MessageHandler {
public:
    explicit MessageLineWriter(std::ostream& out) : out_(out) {}
    void received(ServerConnection& connection, const Message& message) override;

private:
    std::mutex mutex_;
    std::ostream& out_;
};

}  // namespace fakeserver
