// Hands one whole server message, as the framing would deliver it after the hello, to the
// protocol handler of a connection, with a client driver present, and runs the events it
// posts through the handlers bound for them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "app/ThreadEvents.h"
#include "net/MessageCatalogue.h"
#include "net/Connection.h"
#include "net/NetTestSupport.h"
#include "net/TCPTransport.h"
#include "qngadget/LinuxClientGadget.h"
#include "qngadget/ProtocolHandler.h"
#include "support/NullClientDriverHost.h"

namespace {

// The client side that every input meets: one connection that is never started (nothing
// leaves the process) with its protocol handler, and the driver whose thread takes what the
// handler forwards.
struct Client {
    Client()
    {
        wxLog::EnableLogging(false);
        openEventSink(wxTheApp);
        driver.bindAll();
        driver.start();
        slot = &driver;
        handler = std::make_unique<ProtocolHandler>(connection, slot);
    }

    wxInitializer initializer;
    nettest::MapApplication application;
    NullClientDriverHost host;
    // No device controller: a device that gets bound cannot be presented.
    LinuxClientGadget driver{host, GadgetPlatform{}};
    ClientDriverSlot slot{nullptr};
    Connection connection{1, "fuzz", std::make_unique<TCPTransport>(&application, "127.0.0.1", 1, false),
                          &application, nullptr};
    std::unique_ptr<ProtocolHandler> handler;
};

Client& client()
{
    static Client* instance = new Client; // lives until the process ends
    return *instance;
}

// The catalogue's types that the handler has an entry for keep their number, so that seeds
// are plain messages; any other first byte picks one of them.
std::uint8_t dispatchedType(std::uint8_t first)
{
    static const std::vector<std::uint8_t> types = [] {
        std::vector<std::uint8_t> found;
        for (const MessageRow& row : kMessageCatalogue) {
            if (ProtocolHandler::dispatches(row.type))
                found.push_back(row.type);
        }
        return found;
    }();
    for (std::uint8_t type : types)
        if (type == first)
            return type;
    return types[first % types.size()];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < wire::headerSize || size > (1u << 20))
        return 0;
    Client& side = client();
    auto bytes = std::make_unique<std::uint8_t[]>(size);
    std::memcpy(bytes.get(), data, size);
    bytes[wire::typeOffset] = dispatchedType(data[0]);
    // The framing only hands over messages whose length field matches their size.
    WireWriter(bytes.get(), size).u32le(wire::payloadLengthOffset, static_cast<std::uint32_t>(size - wire::headerSize));
    side.handler->handleMessage(Message::adopt(std::move(bytes), static_cast<std::uint32_t>(size)));
    wxTheApp->ProcessPendingEvents();
    return 0;
}
