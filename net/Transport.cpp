/*
 * Carries messages over the connection's byte stream, plain or TLS, as frames of an 8-byte header
 * and a body. readMsg reads the header through readFully, checks both sizes against the wire
 * limits, reads the body, LZ4-decodes it when compressedSize is non-zero, then adopts the bytes as
 * a Message whose own payload length must agree with the frame. sendMsg compresses messages above
 * compressionLimit into a reusable scratch buffer, writes the header, and hands header and body to
 * writeFrame, which loops over partial writes. Each direction logs its failure only while the
 * other has not ended, and link-end and corruption lines go through the connection's per-kind
 * limits when it has them.
 */
#include "net/Transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <lz4.h>

#include "app/Application.h"
#include "app/Log.h"
#include "app/SystemErrorText.h"
#include "net/SourceLogLimits.h"

namespace {

// The frame header: the size of the LZ4 block that follows (0: the message itself follows),
// then the size of the message.
constexpr std::size_t frameHeaderSize = 8;
constexpr std::size_t compressedSizeOffset = 0;
constexpr std::size_t uncompressedSizeOffset = 4;

// The log text of a failed read or write, by errno; "" for the errno that has its own
// "didnt complete" text.
const char* failureText(int error)
{
    // EINTR is logged as a closed socket and errno 0 as a plain close; any other errno yields "",
    // so the caller falls through to its detailed line with the error code.
    switch (error) {
    case ECONNRESET:
        return "remotely disconnected abruptly";
    case EINTR:
        return "socket closed";
    case 0:
        return "closed";
    default:
        return "";
    }
}

} // namespace

// A line that tells how the link ended, within the limit of its kind where the connection
// limits its lines: a peer that reconnects again and again writes them at most once a
// second.
#define QN_LOG_LINK_END(kind, level, ...)                                                       \
    do {                                                                                       \
        if (connection->lineLimits != nullptr)                                                 \
            QN_LOG_WITHIN(connection->lineLimits->limit(kind, level), __VA_ARGS__);           \
        else                                                                                   \
            QN_LOG_AT(level, __VA_ARGS__);                                                     \
    } while (false)

constexpr const char* kLinkEnds = "Connection ends";
constexpr const char* kCorruptStreams = "Corrupt streams";

Transport::Transport(Application* application, const wxString& host, std::int32_t port, bool tls)
    : application(application), host(host), port(port), tls(tls),
      compressionLimit(application->readSetting(settings::compressionLimit))
{
}

wxString Transport::setUpTls(const TlsSetUpLimit& limit, const TlsFailureText& text, const char* serverName,
                            const std::function<wxString()>& openChannel)
{
    // Each step runs only when every earlier one returned "", so the first error text is the one
    // returned; an empty openChannel is skipped.
    wxString error = tlsSession.loadCredentials(application, host, port, text, limit);
    if (error.empty())
        error = tlsSession.seedRandom(text);
    if (error.empty() && openChannel)
        error = openChannel();
    if (error.empty())
        error = tlsSession.handshake(serverName, limit, text);
    return error;
}

bool Transport::tlsReady()
{
    // The session's lock is held across the check, so it does not interleave with other holders of
    // that lock.
    auto guard = tlsSession.lock();
    return tlsSession.ready();
}

std::int32_t Transport::readBytes(void* buffer, std::size_t length)
{
    return tls ? sslRecv(buffer, length) : recv(buffer, length);
}

// Partial reads advance `count` until n bytes are in: for n = 8, reads of 3 then 5 bytes return 1.
// EAGAIN retries at once, and a receive stop set before completion gives 0, the same as a closed
// stream.
std::int32_t Transport::readFully(void* buffer, std::size_t n)
{
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t count = 0;
    while (!connection->receiveStop.load()) {
        const std::int32_t result = readBytes(bytes + count, n - count);
        if (result < 0) {
            if (errno == EAGAIN)
                continue;
            return result;
        }
        if (result == 0)
            return 0;
        count += std::size_t(result);
        if (count >= n)
            return 1;
    }
    return 0;
}

void Transport::logReceiveFailure(std::int32_t result, bool isHeader)
{
    if (connection->sendEnded.load())
        return; // the send side failed first and has reported
    // errno is saved before the logging calls below can change it.
    const int error = errno;
    const int id = connection->id;
    if (result == 0) {
        QN_LOG_LINK_END(kLinkEnds, wxLOG_Message, "Connection %d remotely disconnected gracefully (rx)", id);
        return;
    }
    const char* text = failureText(error);
    if (*text) {
        QN_LOG_LINK_END(kLinkEnds, wxLOG_Message, "Connection %d %s (rx)", id, text);
        return;
    }
    // Over TLS the number shown is the session's last error, while the text still comes from
    // errno.
    const int code = tls ? getLastSSLError() : error;
    if (isHeader)
        QN_LOG_LINK_END(kLinkEnds, wxLOG_Message,
                        "Connection %d receiving msg size didnt complete due to error %d, %s", id, code,
                        systemErrorText(error));
    else
        QN_LOG_LINK_END(kLinkEnds, wxLOG_Message,
                        "Connection %d receiving msg data didnt complete due to error %d, %s", id, code,
                        systemErrorText(error));
}

void Transport::logSendFailure(std::int32_t result, bool isHeader)
{
    if (connection->receiveEnded.load())
        return; // the receive side failed first and has reported
    const int error = errno;
    const int id = connection->id;
    const char* suffix = isHeader ? "tx size" : "tx";
    if (result == 0) {
        QN_LOG_LINK_END(kLinkEnds, wxLOG_Message, "Connection %d remotely disconnected gracefully (%s)", id, suffix);
        return;
    }
    const char* text = failureText(error);
    if (*text) {
        QN_LOG_LINK_END(kLinkEnds, wxLOG_Message, "Connection %d %s (%s)", id, text, suffix);
        return;
    }
    const int code = tls ? getLastSSLError() : error;
    if (isHeader)
        QN_LOG_LINK_END(kLinkEnds, wxLOG_Message,
                        "Connection %d sending msg size didnt complete due to error %d, %s", id, code,
                        systemErrorText(error));
    else
        QN_LOG_LINK_END(kLinkEnds, wxLOG_Message,
                        "Connection %d sending msg didnt complete due to error %d, %s", id, code,
                        systemErrorText(error));
}

std::optional<Message> Transport::readMsg()
{
    std::uint8_t header[frameHeaderSize];
    std::int32_t result = readFully(header, sizeof header);
    // Both a closed or stopped stream (0) and a failed read (negative) end here, with the header
    // flag set so the log names the size read.
    if (result <= 0) {
        logReceiveFailure(result, true);
        return std::nullopt;
    }
    const WireReader frame(header, sizeof header);
    const std::uint32_t compressedSize = frame.u32le(compressedSizeOffset);
    const std::uint32_t uncompressedSize = frame.u32le(uncompressedSizeOffset);
    // Every consumer relies on a whole header and a payload length that matches the size,
    // so a frame that cannot hold one is treated like any other corrupt stream.
    if (compressedSize > wire::frameLimit || uncompressedSize > wire::frameLimit ||
        uncompressedSize < wire::headerSize) {
        QN_LOG_LINK_END(kCorruptStreams, wxLOG_Error,
                        "Data stream corruption, compressedSize=%u, uncompressedSize=%u", compressedSize,
                        uncompressedSize);
        return std::nullopt;
    }

    // A compressed frame carries compressedSize bytes, a plain one uncompressedSize: a header of
    // (0, 120) reads 120 bytes, one of (60, 120) reads 60 and decodes them into 120.
    const std::uint32_t bodySize = compressedSize ? compressedSize : uncompressedSize;
    // Every byte is read or decoded before the message is handed out, so no zero-fill.
    auto body = std::make_unique_for_overwrite<std::uint8_t[]>(bodySize);
    result = readFully(body.get(), bodySize);
    if (result <= 0) {
        logReceiveFailure(result, false);
        return std::nullopt;
    }

    std::unique_ptr<std::uint8_t[]> bytes;
    if (compressedSize == 0) {
        bytes = std::move(body);
    } else {
        bytes = std::make_unique_for_overwrite<std::uint8_t[]>(uncompressedSize);
        const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(body.get()),
                                                reinterpret_cast<char*>(bytes.get()), int(compressedSize),
                                                int(uncompressedSize));
        // The decoder must fill the whole buffer; output shorter than uncompressedSize counts as
        // corruption just like a decode error.
        if (decoded < 0 || std::uint32_t(decoded) != uncompressedSize) {
            QN_LOG_LINK_END(kCorruptStreams, wxLOG_Error,
                            "Message decompression error (%d:%d:%d)", int(uncompressedSize), int(compressedSize),
                            decoded);
            return std::nullopt;
        }
    }
    Message message = Message::adopt(std::move(bytes), uncompressedSize);
    // The message's own header must give a payload of exactly uncompressedSize minus the wire
    // header size, so a frame whose sizes disagree with its contents is dropped.
    if (message.payloadLength() != uncompressedSize - wire::headerSize) {
        QN_LOG_LINK_END(kCorruptStreams, wxLOG_Error,
                        "Data stream corruption, compressedSize=%u, uncompressedSize=%u", compressedSize,
                        uncompressedSize);
        return std::nullopt;
    }
    return message;
}

std::int32_t Transport::sendParts(std::span<const iovec> parts, bool more)
{
    // Only the first part is written; `more` is passed on as true whenever parts follow it, as
    // well as when the caller says further messages wait.
    return send(parts.front().iov_base, parts.front().iov_len, more || parts.size() > 1);
}

// Writes the frame's parts, header first, until all of them are written: part by part over
// TLS, in gather writes on a plain stream.
bool Transport::writeFrame(std::span<iovec> parts, bool more)
{
    // Header bytes not yet written, so a failure is logged as a size or a body send. With an
    // 8-byte header and a 100-byte body, a write of 5 leaves 3 here and the header part cut to its
    // last 3 bytes.
    std::size_t headerLeft = parts.front().iov_len;
    while (!parts.empty()) {
        const std::int32_t result = tls ? sslSend(parts.front().iov_base, parts.front().iov_len)
                                        : sendParts(parts, more);
        if (result <= 0) {
            logSendFailure(result, headerLeft > 0);
            return false;
        }
        auto written = std::size_t(result);
        headerLeft -= std::min(headerLeft, written);
        // Parts written in full are dropped from the span; what remains of `written` lies inside
        // the new front part, which is advanced past it.
        while (!parts.empty() && written >= parts.front().iov_len) {
            written -= parts.front().iov_len;
            parts = parts.subspan(1);
        }
        if (written > 0) {
            parts.front().iov_base = static_cast<std::uint8_t*>(parts.front().iov_base) + written;
            parts.front().iov_len -= written;
        }
    }
    return true;
}

bool Transport::sendMsg(Message& message, bool more)
{
    // The frame limit counts the message header as well as the payload, as readMsg does on the
    // receiving side.
    const std::uint32_t total = message.payloadLength() + wire::headerSize;
    if (total > wire::frameLimit) {
        // The connection is marked in error, since this message can never go out.
        connection->errorFlag = true;
        QN_LOG_ERROR("Msg too big (%u bytes) to send!", total);
        return false;
    }

    std::uint32_t compressedSize = 0;
    // Only messages larger than the limit are compressed, and the LZ4 output may take at most
    // `total` bytes, so compression that saves nothing returns 0 and the message goes out as it
    // is.
    if (std::int64_t(total) > compressionLimit) {
        // The scratch buffer is reallocated only for a larger message than any before, and then
        // reused for every later compression.
        if (scratchCapacity < total) {
            scratch.reset();
            scratch = std::make_unique<char[]>(total);
            scratchCapacity = total;
        }
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(message.data()), scratch.get(), int(total),
                                           int(total));
        compressedSize = n > 0 ? std::uint32_t(n) : 0; // 0: it would not fit, so it goes out as it is
    }

    std::uint8_t header[frameHeaderSize];
    WireWriter frame(header, sizeof header);
    frame.u32le(compressedSizeOffset, compressedSize);
    frame.u32le(uncompressedSizeOffset, total);
    void* body = compressedSize ? static_cast<void*>(scratch.get()) : message.data();
    iovec parts[] = {{header, sizeof header}, {body, compressedSize ? compressedSize : total}};
    if (!writeFrame(parts, more))
        return false;
    // The message is freed only after the whole frame has gone out; on failure it stays with the
    // caller, as the header promises.
    message.reset();
    return true;
}

wxString Transport::getPeerAddress()
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // A failed peer-name query gives "" like an unknown family.
    if (getPeerName(reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return "";
    char text[INET6_ADDRSTRLEN] = "";
    // Only IPv4 and IPv6 are converted; any other address family falls through to "".
    if (storage.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text))
            return text;
    } else if (storage.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text))
            return text;
    }
    return "";
}
