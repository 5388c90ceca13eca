// Frame write and read through Transport::sendMsg / Transport::readMsg, next to plain LZ4 and
// memcpy of the same bytes.
//
// The transport under test is an in-memory byte stream: send() appends to a buffer and recv()
// takes from it, on one thread. That measures the framing itself (header, LZ4, the body
// buffers) and leaves the kernel's socket copies and thread wake-ups out; bench_stream covers
// those. Each iteration sends one message and reads it back, and the message read becomes the
// next one sent, so no extra copy is made to feed the transport.
//
// Three payload kinds:
//   compressible  log-like text, compressed above the default compression limit (384 bytes)
//   random        incompressible bytes: LZ4 is tried above the limit, fails, the frame goes raw
//   raw           random bytes with the compression limit raised past every size, so the
//                 frame goes raw without the LZ4 attempt: the path to hold against memcpy
// A 33-byte message is below the compression limit, so it goes raw whatever its payload.
//
// References: lz4 is one LZ4_compress_default and one LZ4_decompress_safe of the message;
// memcpy copies it once; memcpy-twice copies it into a buffer and out again, which is what
// any byte stream does to a raw frame at the least.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "net/NetTestSupport.h"
#include "net/Transport.h"

namespace {

class MemoryTransport : public Transport {
public:
    explicit MemoryTransport(Application* application) : Transport(application, "memory", 0, false) {}

    wxString getTypeName() override { return "MemoryTransport"; }
    bool needsConnect() override { return false; }
    wxString connect() override { return ""; }
    void close() override {}
    std::int32_t getPeerName(sockaddr*, socklen_t*) override { return 107; }

    std::int32_t send(const void* buffer, std::size_t length, bool) override
    {
        if (end + length > capacity) {
            // Only at the first frames of a size: the buffer is emptied by every read.
            const std::size_t grown = std::max(capacity * 2, end + length);
            auto bigger = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[grown]);
            if (end > start)
                std::memcpy(bigger.get(), bytes.get() + start, end - start);
            end -= start;
            start = 0;
            bytes = std::move(bigger);
            capacity = grown;
        }
        std::memcpy(bytes.get() + end, buffer, length);
        end += length;
        return std::int32_t(length);
    }

    std::int32_t recv(void* buffer, std::size_t length) override
    {
        const std::size_t n = std::min(length, end - start);
        std::memcpy(buffer, bytes.get() + start, n);
        start += n;
        if (start == end)
            start = end = 0;
        return std::int32_t(n); // 0: the stream has ended
    }

private:
    // The framing runs plain here; no TLS session is ever set up over this stream.
    int tlsSend(const unsigned char*, std::size_t) override { return -1; }
    int tlsRecv(unsigned char*, std::size_t) override { return -1; }
    bool tlsWait(int, int) override { return false; }

    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0, start = 0, end = 0;
};

enum class Kind { compressible, random, raw };

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::compressible:
        return "compressible";
    case Kind::random:
        return "random";
    case Kind::raw:
        return "raw";
    }
    return "";
}

std::vector<std::uint8_t> payloadFor(Kind kind, std::size_t length)
{
    return kind == Kind::compressible ? bench::compressiblePayload(length) : bench::randomPayload(length, 7);
}

void setCounters(benchmark::State& state, std::uint32_t total)
{
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * total);
}

void framing(benchmark::State& state, Kind kind, std::uint32_t total)
{
    nettest::MapApplication app;
    if (kind == Kind::raw)
        app.values["/Transport/CompressionLimit"] = wxString::Format("%u", wire::frameLimit);
    MemoryTransport transport(&app);
    ConnectionLink link;
    link.state = 1;
    transport.setConnection(&link);

    Message message = bench::messageOf(total, payloadFor(kind, total - wire::headerSize));
    for (auto _ : state) {
        if (!transport.sendMsg(message, false)) {
            state.SkipWithError("sendMsg failed");
            break;
        }
        std::optional<Message> back = transport.readMsg();
        if (!back || back->size() != total) {
            state.SkipWithError("readMsg failed");
            break;
        }
        message = std::move(*back);
        benchmark::DoNotOptimize(message.data());
    }
    setCounters(state, total);
}

// LZ4 on its own: one compress and one decompress of the whole message per iteration, the
// work that a compressed frame costs its two ends.
void lz4RoundTrip(benchmark::State& state, Kind kind, std::uint32_t total)
{
    const Message message = bench::messageOf(total, payloadFor(kind, total - wire::headerSize));
    std::vector<char> block(static_cast<std::size_t>(LZ4_compressBound(int(total))));
    std::vector<char> out(total);
    for (auto _ : state) {
        const int compressed = LZ4_compress_default(reinterpret_cast<const char*>(message.data()), block.data(),
                                                    int(total), int(block.size()));
        const int decoded = LZ4_decompress_safe(block.data(), out.data(), compressed, int(total));
        if (decoded != int(total)) {
            state.SkipWithError("LZ4 round trip failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const int compressed = LZ4_compress_default(reinterpret_cast<const char*>(message.data()), block.data(),
                                                int(total), int(block.size()));
    state.counters["ratio"] = double(compressed) / total;
    setCounters(state, total);
}

void copy(benchmark::State& state, std::uint32_t total)
{
    const std::vector<std::uint8_t> from = bench::randomPayload(total, 7);
    std::vector<std::uint8_t> to(total);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), total);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, total);
}

// What any byte stream costs at the least: the bytes copied into a stream buffer and out of it.
void copyTwice(benchmark::State& state, std::uint32_t total)
{
    const std::vector<std::uint8_t> from = bench::randomPayload(total, 7);
    std::vector<std::uint8_t> stream(total), to(total);
    for (auto _ : state) {
        std::memcpy(stream.data(), from.data(), total);
        benchmark::ClobberMemory();
        std::memcpy(to.data(), stream.data(), total);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, total);
}

// Registered size by size so that each framing figure sits next to its reference.
const bool registered = [] {
    for (const std::uint32_t total : {33u, 1024u, 16u * 1024, 1024u * 1024}) {
        const std::string size = std::to_string(total);
        for (const Kind kind : {Kind::compressible, Kind::random}) {
            const std::string suffix = std::string("/") + kindName(kind) + "/" + size;
            benchmark::RegisterBenchmark(("framing" + suffix).c_str(),
                                         [=](benchmark::State& state) { framing(state, kind, total); });
            benchmark::RegisterBenchmark(("lz4" + suffix).c_str(),
                                         [=](benchmark::State& state) { lz4RoundTrip(state, kind, total); });
        }
        benchmark::RegisterBenchmark(("framing/raw/" + size).c_str(),
                                     [=](benchmark::State& state) { framing(state, Kind::raw, total); });
        benchmark::RegisterBenchmark(("memcpy/" + size).c_str(),
                                     [=](benchmark::State& state) { copy(state, total); });
        benchmark::RegisterBenchmark(("memcpy-twice/" + size).c_str(),
                                     [=](benchmark::State& state) { copyTwice(state, total); });
    }
    return true;
}();

} // namespace
