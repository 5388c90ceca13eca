#include "net/TuvoriTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <wx/log.h>

#include "app/Base58.h"

TuvoriTransport::TuvoriTransport(Application* application, const wxString& host, std::int32_t port, bool tls,
                                 RendezvousConnection connection)
    : Transport(application, host, port, tls), peerId(connection.peerId), peerAddress(connection.peerAddress),
      waitsForPeer(connection.serverModeResult), link(connection)
{
    std::copy(peerId.begin(), peerId.end(), transportId.begin());
}

TuvoriTransport::~TuvoriTransport()
{
    close();
}

wxString TuvoriTransport::peerIdText() const
{
    return wxString::FromUTF8(base58Encode(peerId));
}

wxString TuvoriTransport::connect()
{
    switch (link.connect()) {
    case RendezvousLinkConnect::connected:
        break;
    case RendezvousLinkConnect::timedOut:
        return wxString::Format(waitsForPeer ? "(Client Mode) Connection to Tuvori peer %s timed out"
                                             : "(Server Mode) Connection to Tuvori peer %s timed out",
                                peerIdText());
    case RendezvousLinkConnect::noPeerSlot: {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(peerAddress);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text);
        return wxString::Format("(Server Mode) Peer error while trying Tuvori at %s:%d", text,
                                int(ntohs(ipv4.sin_port)));
    }
    case RendezvousLinkConnect::noHost:
        return wxString::Format("Cannot run ENet on the punched socket of Tuvori peer %s", peerIdText());
    }
    if (tls)
        return "TLS over Tuvori is not available yet";
    // The path crosses the internet with nothing to prove who is at the other end.
    wxLogWarning("Connection to Tuvori peer %s is neither encrypted nor authenticated: set /General/SSLCAFile "
                 "to run it over TLS",
                 peerIdText());
    return "";
}

void TuvoriTransport::close()
{
    closing = true;
    link.close();
}

wxString TuvoriTransport::getPeerCertificateInfo()
{
    return "";
}

void TuvoriTransport::freeSSL() {}

std::int32_t TuvoriTransport::recv(void* buffer, std::size_t length)
{
    return link.recv(buffer, length);
}

std::int32_t TuvoriTransport::sslRecv(void*, std::size_t)
{
    return 0;
}

std::int32_t TuvoriTransport::send(const void* buffer, std::size_t length, bool)
{
    return link.send(buffer, length);
}

std::int32_t TuvoriTransport::sslSend(const void*, std::size_t)
{
    return 0;
}

std::int32_t TuvoriTransport::getPeerName(sockaddr* address, socklen_t* length)
{
    if (*length < sizeof peerAddress)
        return -1;
    std::memcpy(address, &peerAddress, sizeof peerAddress);
    *length = sizeof peerAddress;
    return 0;
}
