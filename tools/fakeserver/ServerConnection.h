#pragma once

#include "fakeserver/ByteStream.h"
#include "fakeserver/ClientMessages.h"
#include "fakeserver/FrameCodec.h"
#include "fakeserver/MessageHandler.h"
#include "fakeserver/MessageLog.h"
#include "fakeserver/Wakeup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fakeserver {

// One accepted client. Its own thread runs the stream: the TLS handshake, then reading frames
// (each message is recorded and handed to the handlers) and writing what was queued to send.
// The thread ends when the client closes, the stream fails or turns out corrupt, close() was
// queued, or stop() is called.
class ServerConnection {
public:
    ServerConnection(unsigned id, std::unique_ptr<ByteStream> stream, std::size_t compressionLimit,
                     std::vector<std::shared_ptr<MessageHandler>> handlers);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    unsigned id() const { return id_; }
    const MessageLog& log() const { return log_; }
    // The client's login, waiting for it up to the time-out; none when none came or it was malformed.
    std::optional<LoginInfo> waitForLogin(std::chrono::milliseconds timeout) const;

    // Queue a message in its frame, raw bytes unchanged, or the end of the connection after
    // everything queued before it. Callable from any thread; ignored once the connection ended.
    void send(const Message& message);
    void sendRaw(std::vector<std::uint8_t> bytes);
    // The frame that send() would queue for the message, to be sent raw as often as wanted.
    std::vector<std::uint8_t> frameOf(const Message& message) const;
    void close();

    bool closed() const;
    bool waitUntilClosed(std::chrono::milliseconds timeout) const;
    // Ends the connection's thread at once and joins it.
    void stop();

private:
    struct Outgoing {
        std::vector<std::uint8_t> bytes;
        bool endOfConnection = false;
    };

    void enqueue(Outgoing item);
    void run();
    bool completeHandshake();
    bool flushOutgoing();
    bool writeAll(std::span<const std::uint8_t> bytes);
    bool receiveAvailable();
    void deliverDecoded();
    bool awaitSocket(IoStatus want);
    void markClosed();

    const unsigned id_;
    const std::unique_ptr<ByteStream> stream_;
    const std::size_t compressionLimit_;
    const std::vector<std::shared_ptr<MessageHandler>> handlers_;
    MessageLog log_;
    FrameDecoder decoder_;
    std::vector<std::uint8_t> readBuffer_;
    Wakeup wakeup_;
    std::atomic<bool> stopRequested_{false};

    std::mutex outgoingMutex_;
    std::deque<Outgoing> outgoing_;

    mutable std::mutex closedMutex_;
    mutable std::condition_variable closedChanged_;
    bool closed_ = false;

    std::thread thread_;
};

}  // namespace fakeserver
