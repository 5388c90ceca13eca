// The whole device path: a fake server on loopback TCP, the client's connection, protocol
// handler and gadget, and the simulated USB host on the gadget's side, next to bare
// loopback sockets doing the same in the same run.
//
//   path/bulk_in, path/bulk_out   the host reads from (writes to) a bulk endpoint of a
//                                 high-speed source/sink device; transfers of 512 bytes
//                                 and 64 KiB; bytes/s counts the data
//   socket/copy                   the same bytes per transfer sent over a loopback socket
//                                 pair and read at the other end
//   path/control                  GET_DESCRIPTOR(device) from the host to the server's
//                                 device and back
//   socket/ping_pong              a 49-byte request and a 67-byte answer over a loopback
//                                 socket pair: the sizes of the control transfer's messages
//   floor/hand_offs               a token around a ring of as many threads as a transfer's
//                                 round trip crosses, through the client's queue type, with
//                                 the ping-pong's socket hop to an echoing thread in its
//                                 place: what no transfer can beat
//
// Every row reports the CPU time of the whole process per iteration (all its threads), so
// that the CPU a transfer costs can be read beside its time, and the counter switches: the
// times per iteration that a thread of the process went to sleep waiting (voluntary context
// switches), which counts the hand-offs and the wake-ups of a transfer without the noise of
// a busy machine.
// The client keeps one packet per bulk endpoint in flight, so a bulk transfer costs one
// round trip to the server per 512-byte packet. The counter rss_MiB is the process's
// resident memory after the benchmark: client, fake server (which records every message it
// receives) and host together.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "app/EventIds.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"
#include "app/WaitQueue.h"
#include "fakeserver/BuiltInDescriptors.h"
#include "fakeserver/DeviceModel.h"
#include "fakeserver/TransferHandler.h"
#include "net/NetTestSupport.h"
#include "qngadget/LinuxClientGadget.h"
#include "qngadget/SessionHarness.h"
#include "qngadget/sim/SimulatedUsbHost.h"

namespace {

constexpr std::uint32_t kAddress = 1;

double residentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// The voluntary context switches of every thread of the process so far.
long voluntarySwitches()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Counts the switches from its creation, just before a benchmark's loop, to report().
class SwitchCount {
public:
    void report(benchmark::State& state) const
    {
        state.counters["switches"] =
            benchmark::Counter(double(voluntarySwitches() - start), benchmark::Counter::kAvgIterations);
    }

private:
    long start = voluntarySwitches();
};

// A presented high-speed source/sink device, configured by the host.
class GadgetPath {
public:
    GadgetPath()
    {
        fakeserver::Device device;
        device.address = kAddress;
        device.idVendor = 0x1d6b;
        device.idProduct = 0x0104;
        device.speed = fakeserver::Speed::High;
        device.behaviour = fakeserver::DataBehaviour::SourceSink;
        device.descriptors = fakeserver::builtInDescriptors(fakeserver::DescriptorKind::VendorBulk, device);
        fakeserver::FakeServerOptions options = sessiontest::serverOptions("BENCH");
        model = std::make_shared<fakeserver::DeviceModel>(options.behaviour.hello.uuid,
                                                          std::vector<fakeserver::Device>{device});
        options.handlers = {model, std::make_shared<fakeserver::TransferHandler>(model)};
        server = std::make_unique<fakeserver::FakeServer>(options);
        session.createGadget(GadgetPlatform{[this] { return host.open(); }, "dummy_udc", "dummy_udc.0"});
        const std::uint16_t id = session.connectTo(*server, "BENCH");
        QualifiedAddressPayload use;
        use.address = kAddress;
        use.connectionId = id;
        postPayloadEvent(EVT_PERFORM_USE_DEVICE, use);
        ready = sessiontest::pumpUntil([this] { return host.connected(); }) && host.enumerate() &&
                sessiontest::pumpUntil([this] { return host.endpoints().size() == 2; });
    }

    usbsim::SimulatedUsbHost host;
    std::shared_ptr<fakeserver::DeviceModel> model;
    std::unique_ptr<fakeserver::FakeServer> server;
    sessiontest::Session session;
    bool ready = false;
};

void finish(benchmark::State& state, const SwitchCount& switches, std::size_t bytesPerIteration)
{
    switches.report(state);
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytesPerIteration));
    state.counters["rss_MiB"] = residentMiB();
}

void pathBulkIn(benchmark::State& state)
{
    const auto size = std::size_t(state.range(0));
    GadgetPath path;
    if (!path.ready) {
        state.SkipWithError("the device was not presented");
        return;
    }
    const SwitchCount switches;
    for (auto _ : state) {
        const usbsim::TransferResult in = path.host.bulkIn(0x81, size);
        if (in.status != 0 || in.data.size() != size) {
            state.SkipWithError("bulk IN failed");
            return;
        }
    }
    finish(state, switches, size);
}

void pathBulkOut(benchmark::State& state)
{
    const auto size = std::size_t(state.range(0));
    const std::vector<std::uint8_t> data = bench::randomPayload(size, 3);
    GadgetPath path;
    if (!path.ready) {
        state.SkipWithError("the device was not presented");
        return;
    }
    const SwitchCount switches;
    for (auto _ : state) {
        if (path.host.bulkOut(0x02, data).status != 0) {
            state.SkipWithError("bulk OUT failed");
            return;
        }
    }
    finish(state, switches, size);
}

void pathControl(benchmark::State& state)
{
    GadgetPath path;
    if (!path.ready) {
        state.SkipWithError("the device was not presented");
        return;
    }
    const SwitchCount switches;
    for (auto _ : state) {
        if (path.host.control({0x80, 6, 0x0100, 0, 18}).status != 0) {
            state.SkipWithError("control transfer failed");
            return;
        }
    }
    switches.report(state);
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

// A connected loopback socket pair.
struct SocketPair {
    SocketPair()
    {
        nettest::Listener listener;
        near = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(listener.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(near, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            near = -1;
        far = listener.accept();
    }
    ~SocketPair()
    {
        ::close(near);
        ::close(far);
    }
    bool ok() const { return near >= 0 && far >= 0; }
    int near = -1;
    int far = -1;
};

void socketCopy(benchmark::State& state)
{
    const auto size = std::size_t(state.range(0));
    SocketPair pair;
    if (!pair.ok()) {
        state.SkipWithError("no socket pair");
        return;
    }
    const std::vector<std::uint8_t> data = bench::randomPayload(size, 3);
    std::vector<std::uint8_t> received(size);
    // The reader answers one byte per transfer so that each iteration ends when the data is in.
    std::thread reader([&] {
        std::uint8_t done = 1;
        while (nettest::readAll(pair.far, received.data(), size) && nettest::writeAll(pair.far, &done, 1)) {
        }
    });
    const SwitchCount switches;
    for (auto _ : state) {
        std::uint8_t done = 0;
        if (!nettest::writeAll(pair.near, data.data(), size) || !nettest::readAll(pair.near, &done, 1)) {
            state.SkipWithError("socket copy failed");
            break;
        }
    }
    ::shutdown(pair.near, SHUT_RDWR);
    reader.join();
    finish(state, switches, size);
}

// The control transfer's message sizes.
constexpr std::size_t kRequest = 49;
constexpr std::size_t kAnswer = 67;

// The server's side: answers every request until the stream ends, then ends its own.
std::thread answerRequests(int fd)
{
    return std::thread([fd] {
        std::uint8_t request[kRequest];
        const std::uint8_t answer[kAnswer] = {};
        while (nettest::readAll(fd, request, kRequest) && nettest::writeAll(fd, answer, kAnswer)) {
        }
        ::shutdown(fd, SHUT_WR);
    });
}

void socketPingPong(benchmark::State& state)
{
    SocketPair pair;
    if (!pair.ok()) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread echo = answerRequests(pair.far);
    std::uint8_t request[kRequest] = {};
    std::uint8_t answer[kAnswer];
    const SwitchCount switches;
    for (auto _ : state) {
        if (!nettest::writeAll(pair.near, request, kRequest) || !nettest::readAll(pair.near, answer, kAnswer)) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    ::shutdown(pair.near, SHUT_RDWR);
    echo.join();
    switches.report(state);
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

// The threads a round trip crosses: the host's (this one), the endpoint thread, the
// connection's send thread, the server, the receive thread, the dispatch thread, the protocol
// handler's worker and the driver thread, back to the host. Each queue hand-off is one
// WaitQueue, as in the client; the server is a thread echoing on a loopback socket.
void floorHandOffs(benchmark::State& state)
{
    SocketPair pair;
    if (!pair.ok()) {
        state.SkipWithError("no socket pair");
        return;
    }
    // A closed queue ends the stage that takes from it, which closes the next one.
    struct Token {};
    // host → endpoint → send ... receive → dispatch → worker → driver → host
    WaitQueue<Token> toEndpoint, toSend, toDispatch, toWorker, toDriver, toHost;
    auto pass = [](WaitQueue<Token>& from, WaitQueue<Token>& to) {
        return std::thread([&from, &to] {
            while (const std::optional<Token> token = from.take())
                to.push(*token);
            to.close();
        });
    };
    std::thread endpoint = pass(toEndpoint, toSend);
    std::thread send([&] {
        const std::uint8_t request[kRequest] = {};
        while (toSend.take() && nettest::writeAll(pair.near, request, kRequest)) {
        }
        ::shutdown(pair.near, SHUT_WR);
    });
    std::thread server = answerRequests(pair.far);
    std::thread receive([&] {
        std::uint8_t answer[kAnswer];
        while (nettest::readAll(pair.near, answer, kAnswer))
            toDispatch.push({});
        toDispatch.close();
    });
    std::thread dispatch = pass(toDispatch, toWorker);
    std::thread worker = pass(toWorker, toDriver);
    std::thread driver = pass(toDriver, toHost);

    const SwitchCount switches;
    for (auto _ : state) {
        toEndpoint.push({});
        if (!toHost.take()) {
            state.SkipWithError("the ring broke");
            break;
        }
    }
    toEndpoint.close();
    while (toHost.take()) {
    }
    for (std::thread* thread : {&endpoint, &send, &server, &receive, &dispatch, &worker, &driver})
        thread->join();
    switches.report(state);
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

} // namespace

BENCHMARK(pathBulkIn)->Name("path/bulk_in")->Arg(512)->Arg(64 << 10)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(pathBulkOut)->Name("path/bulk_out")->Arg(512)->Arg(64 << 10)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(socketCopy)->Name("socket/copy")->Arg(512)->Arg(64 << 10)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(pathControl)->Name("path/control")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(socketPingPong)->Name("socket/ping_pong")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(floorHandOffs)->Name("floor/hand_offs")->UseRealTime()->MeasureProcessCPUTime();
