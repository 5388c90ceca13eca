#pragma once
// The byte stream under one server connection, and the framing that carries messages over
// it. A frame is an 8-byte header (compressedSize, uncompressedSize; little-endian) and a
// body: the message itself when compressedSize is 0, else one raw LZ4 block of it.
//
// readFully and readMsg run only on the connection's receive thread, sendMsg only on its
// send thread; the connection link must be set before either starts.
//
// With TLS, the transport's TLS client session runs over the transport's own byte channel
// (TlsChannel), which a transport supplies next to its plain reads and writes; the session,
// its set-up steps and its reads and writes are the base's, so a transport writes no TLS
// code of its own.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <wx/object.h>
#include <wx/string.h>

#include "net/ConnectionLink.h"
#include "net/TlsClientSession.h"
#include "net/WireMessage.h"

class Application;

class Transport : public wxObject, private TlsChannel {
public:
    Transport(Application* application, const wxString& host, std::int32_t port, bool tls);
    ~Transport() override = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    virtual wxString getTypeName() = 0;
    // True when connect must run before the connection's threads start.
    virtual bool needsConnect() = 0;
    // "" on success, else the error text, ready to be logged.
    virtual wxString connect() = 0;
    // Ends the stream so that blocked reads and writes return.
    virtual void close() = 0;
    // One line describing the TLS peer's certificate, or "".
    wxString getPeerCertificateInfo() { return tlsSession.peerCertificateInfo(); }
    // Frees the TLS session, once no thread uses the stream any more.
    virtual void freeSSL() { tlsSession.release(); }
    std::int32_t getLastSSLError() const { return tlsSession.lastError(); }
    // One plain read or write each; the result is a byte count, 0 for a closed stream, or negative.
    virtual std::int32_t recv(void* buffer, std::size_t length) = 0;
    virtual std::int32_t send(const void* buffer, std::size_t length, bool more) = 0;
    // One TLS read or write, over the channel; results as for the plain ones.
    std::int32_t sslRecv(void* buffer, std::size_t length) { return tlsSession.read(buffer, length); }
    std::int32_t sslSend(const void* buffer, std::size_t length) { return tlsSession.write(buffer, length); }
    // Writes as much of the parts, in order, as one plain write takes: the frame header and
    // its body leave in one call. By default the first part through send.
    virtual std::int32_t sendParts(std::span<const iovec> parts, bool more);
    // 0 with the peer's socket address, or non-zero (107 while the connection is not connected).
    virtual std::int32_t getPeerName(sockaddr* address, socklen_t* length) = 0;

    // Reads exactly n bytes: positive when all arrived, 0 when the stream closed or the
    // receive stop was set first, negative when a read failed (errno tells why).
    std::int32_t readFully(void* buffer, std::size_t n);
    // The next message, or nothing (logged) when the stream ended or is corrupt.
    std::optional<Message> readMsg();
    // Sends `message` as one frame; `more` tells that further messages wait. True: the frame
    // was written and the message freed. False: nothing more can be sent; the caller keeps
    // the message.
    bool sendMsg(Message& message, bool more);

    // The peer's numeric IPv4 or IPv6 address, or "".
    wxString getPeerAddress();

    const wxString& getHost() const { return host; }
    std::int32_t getPort() const { return port; }
    bool isTls() const { return tls; }
    const std::array<std::uint8_t, 16>& getTransportId() const { return transportId; }
    void setConnection(ConnectionLink* link) { connection = link; }
    ConnectionLink* getConnection() const { return connection; }

protected:
    // The TLS client set-up, all of it within `limit`: the credentials that the settings give
    // for this server, the random seed, then `openChannel` when given (it makes the channel
    // carry bytes: "" or its error text), then the handshake, with the server's chain verified
    // and, when `serverName` is not null, issued for that name. "" or the error text, in the
    // words of `text`.
    wxString setUpTls(const TlsSetUpLimit& limit, const TlsFailureText& text, const char* serverName,
                      const std::function<wxString()>& openChannel = {});
    // From now on a TLS set-up fails and TLS reads and writes end; sends the close
    // notification when a session runs. Any thread.
    void closeTls() { tlsSession.close(); }
    // Whether the TLS handshake has succeeded and the session is not yet released.
    bool tlsReady();

    Application* application;
    wxString host;
    std::int32_t port;
    bool tls;
    ConnectionLink* connection = nullptr;
    std::array<std::uint8_t, 16> transportId{};

private:
    std::int32_t readBytes(void* buffer, std::size_t length);
    bool writeFrame(std::span<iovec> parts, bool more);
    void logReceiveFailure(std::int32_t result, bool isHeader);
    void logSendFailure(std::int32_t result, bool isHeader);

    TlsClientSession tlsSession{*this};
    std::int32_t compressionLimit;
    std::unique_ptr<char[]> scratch; // LZ4 output of sendMsg; grows, never shrinks
    std::uint32_t scratchCapacity = 0;
};
