// Feeds one received datagram to the multicast DNS answer reader and to the rules that turn
// an answer into a server, and checks what the reader promises about its texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/DnsAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const DnsAnswer answer = parseDnsAnswer({data, size});
    if (answer.ptrName.size() > DnsAnswer::maxNameBytes || answer.txtText.size() > DnsAnswer::maxTxtBytes)
        std::abort();
    for (const bool preferIPv6 : {false, true}) {
        const auto server = serverOfAnswer(answer, "_qnusb._tcp.local.", preferIPv6);
        if (server && (server->port == 0 || server->host.empty()))
            std::abort();
    }
    return 0;
}
