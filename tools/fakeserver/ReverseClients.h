#pragma once

#include "fakeserver/MessageHandler.h"

#include <mutex>
#include <string>
#include <vector>

namespace fakeserver {

// The clients the server is asked to dial, as "host:port" texts in the order they were added,
// each once: a client adds and removes entries and asks for the list, which is answered with
// the entries joined by commas.
class ReverseClients final : public MessageHandler {
public:
    void received(ServerConnection& connection, const Message& message) override;

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

}  // namespace fakeserver
