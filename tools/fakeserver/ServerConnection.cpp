/*
 * Runs one client connection on its own thread. The constructor starts run(), which completes the
 * stream's handshake and then alternates between two steps: writing whatever other threads queued
 * through enqueue(), and reading what arrived into the frame decoder, the message log and the
 * handlers. Other threads reach the connection only through the mutex-guarded outgoing queue and
 * the wake-up descriptor. They learn of its end through closed_ and its condition variable.
 */
#include "fakeserver/ServerConnection.h"

namespace fakeserver {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

// thread_ is the last member declared, so every other member is fully constructed before run()
// starts using them.
ServerConnection::ServerConnection(unsigned id, std::unique_ptr<ByteStream> stream, std::size_t compressionLimit,
                                   std::vector<std::shared_ptr<MessageHandler>> handlers)
    : id_(id),
      stream_(std::move(stream)),
      compressionLimit_(compressionLimit),
      handlers_(std::move(handlers)),
      readBuffer_(kReadChunk),
      thread_([this] { run(); })
{
}

ServerConnection::~ServerConnection()
{
    // Joining here keeps run() from touching members after they are destroyed. Calling stop()
    // again after an earlier call does nothing more.
    stop();
}

std::optional<LoginInfo> ServerConnection::waitForLogin(std::chrono::milliseconds timeout) const
{
    const auto login = log_.waitFor(kClientLogin, timeout);
    return login ? parseLogin(*login) : std::nullopt;
}

void ServerConnection::send(const Message& message)
{
    enqueue({frameOf(message)});
}

std::vector<std::uint8_t> ServerConnection::frameOf(const Message& message) const
{
    return encodeFrame(message, compressionLimit_);
}

void ServerConnection::sendRaw(std::vector<std::uint8_t> bytes)
{
    enqueue({std::move(bytes)});
}

void ServerConnection::close()
{
    // An empty item marked endOfConnection. flushOutgoing() ends the connection when it reaches
    // it, after writing everything queued before it.
    enqueue({{}, true});
}

void ServerConnection::enqueue(Outgoing item)
{
    {
        std::lock_guard lock(outgoingMutex_);
        outgoing_.push_back(std::move(item));
    }
    // Signalled after the lock is released. It breaks the connection thread out of its socket
    // wait, so the new item is written without waiting for client input.
    wakeup_.signal();
}

bool ServerConnection::closed() const
{
    std::lock_guard lock(closedMutex_);
    return closed_;
}

bool ServerConnection::waitUntilClosed(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(closedMutex_);
    // The predicate returns at once when the connection is already closed and ignores spurious
    // wake-ups. The result is false only on time-out.
    return closedChanged_.wait_for(lock, timeout, [this] { return closed_; });
}

void ServerConnection::stop()
{
    // Set before the signal so that the woken thread sees it in awaitSocket(). The joinable()
    // check makes a second call a no-op.
    stopRequested_ = true;
    wakeup_.signal();
    if (thread_.joinable())
        thread_.join();
}

void ServerConnection::run()
{
    if (completeHandshake()) {
        // Flushing before each receive sends queued items before the thread blocks waiting for
        // input.
        while (flushOutgoing() && receiveAvailable()) {
        }
    }
    stream_->shutdown();
    for (const auto& handler : handlers_)
        handler->closed(*this);
    // Done last, so a waiter in waitUntilClosed() returns only after the stream is shut down and
    // every handler was told.
    markClosed();
}

void ServerConnection::markClosed()
{
    {
        std::lock_guard lock(closedMutex_);
        closed_ = true;
    }
    closedChanged_.notify_all();
}

bool ServerConnection::completeHandshake()
{
    for (;;) {
        const IoResult result = stream_->handshake();
        if (result.status == IoStatus::Done)
            return true;
        if (!awaitSocket(result.status))
            return false;
    }
}

// Writes everything queued so far; false when the connection must end.
bool ServerConnection::flushOutgoing()
{
    for (;;) {
        Outgoing next;
        {
            std::lock_guard lock(outgoingMutex_);
            if (outgoing_.empty())
                return true;
            next = std::move(outgoing_.front());
            outgoing_.pop_front();
        }
        // The write happens outside the lock, so other threads can keep enqueueing while it
        // blocks.
        if (next.endOfConnection || !writeAll(next.bytes))
            return false;
    }
}

bool ServerConnection::writeAll(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const IoResult result = stream_->write(bytes);
        if (result.status == IoStatus::Done)
            bytes = bytes.subspan(result.count);
        else if (!awaitSocket(result.status))
            return false;
    }
    return true;
}

// Waits for the socket to become readable (or for something to send, or the stop) and reads
// what arrived; false when the connection must end.
bool ServerConnection::receiveAvailable()
{
    // Input already held inside the stream does not make the socket readable, so polling first
    // could wait forever. When enqueue() wakes the wait, the read usually reports WantRead and
    // true is returned, which lets run() flush the new item.
    if (!stream_->hasBufferedInput() && !awaitSocket(IoStatus::WantRead))
        return false;
    const IoResult result = stream_->read(readBuffer_);
    switch (result.status) {
    case IoStatus::Done:
        decoder_.feed(std::span<const std::uint8_t>(readBuffer_).first(result.count));
        deliverDecoded();
        // A corrupt stream ends the connection, but only after the messages decoded before the
        // corruption were delivered.
        return !decoder_.failed();
    case IoStatus::WantRead:
    case IoStatus::WantWrite:
        return true;
    case IoStatus::Closed:
    case IoStatus::Failed:
        break;
    }
    return false;
}

void ServerConnection::deliverDecoded()
{
    while (decoder_.hasMessage()) {
        const Message message = decoder_.takeMessage();
        log_.record(message);
        for (const auto& handler : handlers_)
            handler->received(*this, message);
    }
}

// Waits until the stream can go on as asked (WantRead or WantWrite), or until another thread
// wakes this one; false on a stop request, a failed stream, or any other status.
bool ServerConnection::awaitSocket(IoStatus want)
{
    if (want != IoStatus::WantRead && want != IoStatus::WantWrite)
        return false;
    switch (waitForSocket(stream_->fd(), want == IoStatus::WantWrite, wakeup_.fd())) {
    case SocketWait::Ready:
        return true;
    case SocketWait::Woken:
        // Draining clears the descriptor; otherwise every later poll would return Woken at once.
        wakeup_.drain();
        return !stopRequested_;
    case SocketWait::Failed:
        break;
    }
    return false;
}

}  // namespace fakeserver
