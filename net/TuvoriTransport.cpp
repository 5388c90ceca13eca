/*
 * Connects a server reached through the rendezvous service and carries its traffic. connect first
 * brings up the punched ENet link, then either runs the TLS client over it or logs that the path
 * is unprotected. Plain reads and writes go straight to the link, while the tls hooks turn the
 * link's results into the codes that the TLS session expects. close ends TLS before the link, so
 * the TLS close notice can still be sent.
 */
#include "net/TuvoriTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mbedtls/net_sockets.h>

#include "app/Base58.h"
#include "app/Log.h"
#include "app/Settings.h"
#include "app/SystemErrorText.h"
#include "app/ThreadStart.h"

namespace {

// Turns a TLS set-up failure into the user's message; setUpTls receives it as the formatter. The
// sign is dropped before formatting because each format writes its own minus, so a code of -0x2700
// prints as -0x2700 and not as a double negative.
wxString tuvoriFailureText(TlsFailure failure, int code, const wxString& path)
{
    const int shown = code < 0 ? -code : code;
    const wxString library = tlsLibraryErrorText(code);
    switch (failure) {
    case TlsFailure::noCaFile:
        return "You must specify the SSLCAFile in the settings when connecting via Tuvori. In the client right "
               "click USB Servers->Advanced Settings->Certificate Authority File";
    case TlsFailure::caFile:
        return wxString::Format("Error -0x%04x loading CA certificate when connecting via Tuvori, %s. Double-check "
                                "the setting USB Servers->Advanced Settings->Certificate Authority File",
                                shown, library);
    case TlsFailure::clientCertificate:
        return wxString::Format("Error -0x%04x loading client certificate when connecting via Tuvori, %s", shown,
                                library);
    case TlsFailure::clientKey:
        return wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting via Tuvori, %s",
                                shown, path, library);
    case TlsFailure::seed:
        return wxString::Format("Tuvori SSL Error -0x%04x calling ssl entropy seed when connecting, %s", shown,
                                library);
    case TlsFailure::configDefaults:
        return wxString::Format("Tuvori SSL Error -0x%04x setting ssl config defaults when connecting, %s", shown,
                                library);
    case TlsFailure::setup:
        return wxString::Format("Tuvori SSL Error -0x%04x calling ssl setup when connecting, %s", shown, library);
    case TlsFailure::handshake:
        return wxString::Format("Tuvori SSL Error -0x%04x during SSL handshake when connecting, %s", shown,
                                library);
    }
    // Reached only for a value outside the listed failures, and then the text is empty.
    return "";
}

} // namespace

TuvoriTransport::TuvoriTransport(Application* application, const wxString& host, std::int32_t port, bool tls,
                                 RendezvousConnection connection, std::chrono::milliseconds tlsSetUpTime)
    : Transport(application, host, port, tls), peerId(connection.peerId), peerAddress(connection.peerAddress),
      waitsForPeer(connection.serverModeResult), tlsSetUpTime(tlsSetUpTime), link(connection)
{
    // The transport's id is made of the bytes of the peer's rendezvous identity.
    std::copy(peerId.begin(), peerId.end(), transportId.begin());
}

TuvoriTransport::~TuvoriTransport()
{
    // Closing here ends TLS and the link while the members they use still exist.
    close();
}

wxString TuvoriTransport::peerIdText() const
{
    return wxString::FromUTF8(base58Encode(peerId));
}

wxString TuvoriTransport::connect()
{
    // The deadline is fixed before the link connects, so the ENet connect counts against the same
    // TLS set-up time.
    const TlsSetUpLimit limit{std::chrono::steady_clock::now() + tlsSetUpTime, nullptr};
    RendezvousLinkConnect linked;
    {
        // While connect holds the lock, a close from another thread waits until the link's connect
        // has returned.
        std::lock_guard<std::mutex> guard(linkLock);
        linked = link.connect();
    }
    switch (linked) {
    case RendezvousLinkConnect::connected:
        break;
    case RendezvousLinkConnect::timedOut:
        return wxString::Format(waitsForPeer ? "(Client Mode) Connection to Tuvori peer %s timed out"
                                             : "(Server Mode) Connection to Tuvori peer %s timed out",
                                peerIdText());
    case RendezvousLinkConnect::noPeerSlot: {
        // The peer's address is read as IPv4, and its port is turned from network to host order
        // for the text.
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(peerAddress);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text);
        return wxString::Format("(Server Mode) Peer error while trying Tuvori at %s:%d", text,
                                int(ntohs(ipv4.sin_port)));
    }
    case RendezvousLinkConnect::noHost:
        return wxString::Format("Cannot run ENet on the punched socket of Tuvori peer %s", peerIdText());
    case RendezvousLinkConnect::noThread: {
        // errno is read at once, before the formatting calls below can change it.
        const int error = errno;
        return wxString::Format(kThreadStartFailure, "Tuvori peer " + peerIdText() + " service", error,
                                systemErrorText(error));
    }
    }
    if (tls) // a peer has no name that its certificate could carry: its chain alone is verified
        return setUpTls(limit, tuvoriFailureText, nullptr);
    // The path crosses the internet with nothing to prove who is at the other end.
    QN_LOG_WARNING("Connection to Tuvori peer %s is neither encrypted nor authenticated: set %s to run it over TLS",
                   peerIdText(), settings::sslCaFile.path);
    // An empty text means the connection is ready.
    return "";
}

// Closing the link wakes a handshake waiting for the peer, which then sees the session closed.
void TuvoriTransport::close()
{
    closeTls(); // the close notification still travels over the link
    // The link is closed only after TLS, and under the lock, so it never closes in the middle of a
    // connect.
    std::lock_guard<std::mutex> guard(linkLock);
    link.close();
}

std::int32_t TuvoriTransport::recv(void* buffer, std::size_t length)
{
    // Delegates to the link, which hands out whole packets or a packet's first part followed by
    // exactly the rest.
    return link.recv(buffer, length);
}

std::int32_t TuvoriTransport::send(const void* buffer, std::size_t length, bool)
{
    // The `more` hint is ignored because every piece leaves as a single packet.
    return link.send(buffer, length);
}

// Each TLS record goes out in one send, and the record reader takes a record's header and
// then exactly its rest: both keep to the link's one packet per piece.
int TuvoriTransport::tlsSend(const unsigned char* buffer, std::size_t length)
{
    const std::int32_t sent = link.send(buffer, length);
    if (sent > 0)
        return sent;
    // A zero-byte send means the link is gone; ENOTCONN gives the caller an errno to report.
    if (sent == 0)
        errno = ENOTCONN;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int TuvoriTransport::tlsRecv(unsigned char* buffer, std::size_t length)
{
    // The read does not block; when no packet is waiting, EAGAIN becomes WANT_READ so that the TLS
    // layer calls tlsWait and then retries.
    const std::int32_t received = link.tryRecv(buffer, length);
    if (received >= 0)
        return received;
    return errno == EAGAIN ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
}

bool TuvoriTransport::tlsWait(int want, int timeoutMs)
{
    // Only read waits go to the link; any other wanted state counts as ready at once.
    return want != MBEDTLS_ERR_SSL_WANT_READ || link.waitReadable(timeoutMs);
}

std::int32_t TuvoriTransport::getPeerName(sockaddr* address, socklen_t* length)
{
    // The whole stored sockaddr_storage is copied, and length is set to its size.
    if (*length < sizeof peerAddress)
        return -1;
    std::memcpy(address, &peerAddress, sizeof peerAddress);
    *length = sizeof peerAddress;
    return 0;
}
