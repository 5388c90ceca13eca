// A loopback stream of messages from the client's TCPTransport, next to a bare TCP socket
// pair on loopback copying the same frames with send/recv.
//
//   socket            bare send() of each frame, a thread recv()s and counts the bytes
//   transport/sink    TCPTransport::sendMsg to an accepted socket that a thread drains the
//                     same way: the client's side of the stream on its own
//   transport/server  TCPTransport::sendMsg to the fake server, which decodes and records
//                     every message: plain and TLS
//
// Payloads are random. LZ4 is tried on every message above the compression limit, as the
// client does; a 64 KiB message then goes out raw, a 1 KiB one shrinks by a few bytes (its
// zero-filled header). The bare socket sends exactly the frames that the transport makes, so
// the bytes on the wire are the same on every path; bytes/s counts message bytes.
// An iteration is a batch of about 16 MiB; it ends when the receiving end has all of it. The
// messages of the next batch are built with the timer paused, since the bare socket has no
// such work either.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "fakeserver/FakeServer.h"
#include "net/NetTestSupport.h"
#include "net/TCPTransport.h"

namespace {

constexpr std::size_t batchBytes = 16u << 20;
constexpr std::size_t frameHeaderSize = 8;

std::size_t messagesPerBatch(std::uint32_t total)
{
    return std::max<std::size_t>(1, batchBytes / (total + frameHeaderSize));
}

void setCounters(benchmark::State& state, std::uint32_t total)
{
    const std::int64_t messages = std::int64_t(state.iterations() * messagesPerBatch(total));
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(messages * std::int64_t(total));
}

int dial(std::int32_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads a socket until it ends, counting the bytes.
class Drain {
public:
    explicit Drain(int fd) : fd(fd), thread([this] { run(); }) {}
    ~Drain()
    {
        ::shutdown(fd, SHUT_RDWR);
        thread.join();
        ::close(fd);
    }
    bench::Progress progress;

private:
    void run()
    {
        std::vector<std::uint8_t> buffer(256 * 1024);
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            progress.add(std::uint64_t(n));
        }
    }
    int fd;
    std::thread thread;
};

// The bytes on the wire of one message of the benchmarks: the frame that the transport
// makes of it, with the fake server's encoder (same compression limit, same LZ4 call).
std::vector<std::uint8_t> frameOf(std::uint32_t total)
{
    const Message message = bench::messageOf(total, bench::randomPayload(total - wire::headerSize, 7));
    fakeserver::Message copy;
    copy.bytes.assign(message.data(), message.data() + total);
    return fakeserver::encodeFrame(copy, fakeserver::kDefaultCompressionLimit);
}

void bareSocket(benchmark::State& state, std::uint32_t total)
{
    nettest::Listener listener;
    const int client = dial(listener.port());
    const int accepted = listener.accept();
    if (client < 0 || accepted < 0) {
        state.SkipWithError("loopback connection failed");
        return;
    }
    Drain drain(accepted);

    // The frame that the transport writes for the message, header and body in one buffer.
    const std::vector<std::uint8_t> frame = frameOf(total);

    const std::size_t count = messagesPerBatch(total);
    std::uint64_t expected = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t sent = 0;
            while (sent < frame.size()) {
                const ssize_t n = ::send(client, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    state.SkipWithError("send failed");
                    goto done;
                }
                sent += std::size_t(n);
            }
        }
        expected += count * frame.size();
        if (!drain.progress.waitFor(expected)) {
            state.SkipWithError("the receiver stalled");
            break;
        }
    }
done:
    ::close(client);
    setCounters(state, total);
}

// Sends batches of messages through a connected transport; `received` tells how far the
// receiving end is, in units of `unitsPerMessage`.
void sendBatches(benchmark::State& state, Transport& transport, std::uint32_t total, bench::Progress& received,
                 std::uint64_t unitsPerMessage)
{
    const std::vector<std::uint8_t> payload = bench::randomPayload(total - wire::headerSize, 7);
    const std::size_t count = messagesPerBatch(total);
    std::vector<Message> batch(count);
    std::uint64_t expected = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (Message& message : batch)
            message = bench::messageOf(total, payload);
        state.ResumeTiming();
        for (std::size_t i = 0; i < count; ++i) {
            if (!transport.sendMsg(batch[i], i + 1 < count)) {
                state.SkipWithError("sendMsg failed");
                return;
            }
        }
        expected += count * unitsPerMessage;
        if (!received.waitFor(expected)) {
            state.SkipWithError("the receiver stalled");
            return;
        }
    }
    setCounters(state, total);
}

void transportToSink(benchmark::State& state, std::uint32_t total)
{
    nettest::MapApplication app;
    nettest::Listener listener;
    TCPTransport transport(&app, "127.0.0.1", listener.port(), false);
    ConnectionLink link;
    link.id = 1;
    transport.setConnection(&link);
    if (transport.connect() != "") {
        state.SkipWithError("connect failed");
        return;
    }
    link.state = 1;
    const int accepted = listener.accept();
    if (accepted < 0) {
        state.SkipWithError("accept failed");
        return;
    }
    {
        Drain drain(accepted);
        sendBatches(state, transport, total, drain.progress, frameOf(total).size());
        transport.close();
    }
}

// Counts the messages that the fake server received.
class Counter : public fakeserver::MessageHandler {
public:
    void received(fakeserver::ServerConnection&, const fakeserver::Message&) override { progress.add(1); }
    bench::Progress progress;
};

void transportToServer(benchmark::State& state, bool tls, std::uint32_t total)
{
    auto counter = std::make_shared<Counter>();
    fakeserver::FakeServerOptions options;
    options.handlers.push_back(counter);
    if (tls)
        options.tls = fakeserver::TlsOptions{nettest::certificates().serverCert, nettest::certificates().serverKey, 0};
    fakeserver::FakeServer server(options);

    nettest::MapApplication app;
    app.values["/General/SSLCAFile"] = wxString::FromUTF8(nettest::certificates().caFile);
    TCPTransport transport(&app, tls ? "localhost" : "127.0.0.1", tls ? *server.tlsPort() : server.tcpPort(), tls);
    ConnectionLink link;
    link.id = 1;
    transport.setConnection(&link);
    const wxString failure = transport.connect();
    if (failure != "") {
        state.SkipWithError(("connect failed: " + failure.ToStdString()).c_str());
        return;
    }
    link.state = 1;
    sendBatches(state, transport, total, counter->progress, 1);
    transport.close();
    server.stop();
}

const bool registered = [] {
    for (const std::uint32_t total : {1024u, 64u * 1024}) {
        const std::string size = std::to_string(total);
        benchmark::RegisterBenchmark(("socket/" + size).c_str(),
                                     [=](benchmark::State& state) { bareSocket(state, total); })
            ->UseRealTime();
        benchmark::RegisterBenchmark(("transport/sink/" + size).c_str(),
                                     [=](benchmark::State& state) { transportToSink(state, total); })
            ->UseRealTime();
        benchmark::RegisterBenchmark(("transport/server/plain/" + size).c_str(),
                                     [=](benchmark::State& state) { transportToServer(state, false, total); })
            ->UseRealTime();
        benchmark::RegisterBenchmark(("transport/server/tls/" + size).c_str(),
                                     [=](benchmark::State& state) { transportToServer(state, true, total); })
            ->UseRealTime();
    }
    return true;
}();

} // namespace
