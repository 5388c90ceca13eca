// The exercise that qnclient-sim's host runs against a gadget with the test device's
// functions, and its report.
#include "qngadget/sim/SimulatedUsbHostFixture.h"

#include <cerrno>

#include "app/WaitQueue.h"
#include "qngadget/sim/HostExercise.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace simhosttest;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// The test device's functions: bulk OUT packets come back on bulk IN, the interrupt
// endpoint gives numbered reports, isochronous IN gives 100-byte packets and isochronous OUT
// packets are counted.
class DeviceFunctions {
public:
    DeviceFunctions(SimulatedUsbHost& host, RawGadgetIo& io) : host_(host), io_(io) {}
    // stop_ is set and the queue closed before the threads are ended so their loops can return:
    // echoIn never checks stop_ and only returns once take gives nothing, which closing the queue
    // causes.
    ~DeviceFunctions()
    {
        stop_ = true;
        echoes_.close();
        for (auto& thread : threads_)
            thread->end();
    }

    // One thread per endpoint function; each waits for its own endpoint's handle first.
    void start()
    {
        startThread([this] { echoOut(); });
        startThread([this] { echoIn(); });
        startThread([this] { reports(); });
        startThread([this] { isoIn(); });
        startThread([this] { isoOut(); });
    }

    std::vector<int> isoOutReads() const
    {
        std::lock_guard lock(mutex_);
        return isoOutReads_;
    }

private:
    void startThread(std::function<void()> body) { threads_.push_back(std::make_unique<GadgetThread>(std::move(body))); }

    void echoOut()
    {
        // If no handle for the address arrives, the loop never runs and the thread ends at once.
        const auto handle = waitForHandle(host_, kBulkOut);
        Bytes buffer(512);
        while (handle && !stop_) {
            const int size = io_.readEndpoint(*handle, buffer.data(), 512);
            // Failed reads are dropped, but a zero-length read is still echoed, which the size-0
            // bulk echo depends on.
            if (size >= 0)
                echoes_.push(Bytes(buffer.begin(), buffer.begin() + size));
        }
    }

    void echoIn()
    {
        const auto handle = waitForHandle(host_, kBulkIn);
        while (handle) {
            const auto packet = echoes_.take();
            if (!packet)
                return;
            io_.writeEndpoint(*handle, packet->data(), static_cast<std::uint32_t>(packet->size()));
        }
    }

    void reports()
    {
        const auto handle = waitForHandle(host_, kInterruptIn);
        // The number only advances after a full 8-byte write, so reports come out 00, 01, 02 with
        // none skipped.
        for (std::uint8_t number = 0; handle && !stop_;) {
            const Bytes report(8, number);
            if (io_.writeEndpoint(*handle, report.data(), 8) == 8)
                ++number;
        }
    }

    void isoIn()
    {
        const auto handle = waitForHandle(host_, kIsoIn);
        const Bytes packet = pattern(100);
        while (handle && !stop_)
            io_.writeEndpoint(*handle, packet.data(), 100);
    }

    void isoOut()
    {
        const auto handle = waitForHandle(host_, kIsoOut);
        Bytes buffer(kIsoPacketSize);
        while (handle && !stop_) {
            const int size = io_.readEndpoint(*handle, buffer.data(), kIsoPacketSize);
            // Only successful reads and ENODATA are recorded, ENODATA as -ENODATA; other failures
            // leave no entry.
            if (size >= 0 || errno == ENODATA) {
                std::lock_guard lock(mutex_);
                isoOutReads_.push_back(size >= 0 ? size : -errno);
            }
        }
    }

    SimulatedUsbHost& host_;
    RawGadgetIo& io_;
    std::atomic<bool> stop_{false};
    WaitQueue<Bytes> echoes_; // from bulk OUT to bulk IN, ended by closing
    mutable std::mutex mutex_;
    std::vector<int> isoOutReads_;
    std::vector<std::unique_ptr<GadgetThread>> threads_;
};

// Polls the report for one whole line, newline included, for up to twice kWait.
bool waitForReport(const std::filesystem::path& path, const std::string& line)
{
    return testsupport::waitUntil([&] { return readFile(path).find(line + "\n") != std::string::npos; }, 2 * kWait);
}

TEST_F(SimulatedUsbHostTest, TheExerciseReportsEachResultOfAConnection)
{
    TempDir dir;
    const auto report = dir.path / "host-report";
    // A host of its own, not the fixture's, is driven by the exercise.
    SimulatedUsbHost exercised;
    HostExercise exercise(exercised, report.string());
    std::vector<int> isoOutReads;
    {
        TestGadget gadget(exercised, testDevice());
        DeviceFunctions functions(exercised, gadget.io());
        functions.start();
        ASSERT_TRUE(waitForReport(report, "exercise done")) << readFile(report);
        // The host reports its OUT stream done once it has sent the packets; the gadget's
        // thread may still be recording its last read.
        testsupport::waitUntil([&] { return functions.isoOutReads().size() >= 20; }, kWait);
        isoOutReads = functions.isoOutReads();
    }
    ASSERT_TRUE(waitForReport(report, "disconnected")) << readFile(report);

    std::string expected = "enumerated speed=3 vid=1d6b pid=0104 configuration=1 manufacturer=\"" + kManufacturerUtf8 +
                           "\" product=\"" + kProductUtf8 + "\" serial=\"SER-1\"\n";
    for (const int size : {0, 1, 511, 512, 513, 2048, 10000})
        expected += "bulk-echo out=0x02 in=0x81 size=" + std::to_string(size) + " ok\n";
    expected += "set-interface interface=1 alternate=1 ok\n"
                "iso-in ep=0x83 packets=20 bytes=2000\n"
                "iso-out ep=0x03 packets=20 ok\n"
                "interrupt-in ep=0x84 report=0000000000000000\n"
                "interrupt-in ep=0x84 report=0101010101010101\n"
                "interrupt-in ep=0x84 report=0202020202020202\n"
                "exercise done\n"
                "disconnected\n";
    EXPECT_EQ(readFile(report), expected);
    std::vector<int> expectedReads;
    // Every fifth of the 20 isochronous OUT packets, packets 5, 10, 15 and 20, reads as -ENODATA
    // and the other 16 as full packets.
    for (int packet = 1; packet <= 20; ++packet)
        expectedReads.push_back(packet % 5 == 0 ? -ENODATA : kIsoPacketSize);
    EXPECT_EQ(isoOutReads, expectedReads);
}

TEST_F(SimulatedUsbHostTest, TheExerciseReportsAFailedEnumerationAndEndsWithTheHost)
{
    TempDir dir;
    const auto report = dir.path / "host-report";
    // Both timeouts are kHostTimeout, so a shutdown that waited on either would take at least that
    // long and fail the timing check below.
    auto exercised = std::make_unique<SimulatedUsbHost>(HostOptions{kHostTimeout, kHostTimeout});
    auto exercise = std::make_unique<HostExercise>(*exercised, report.string());
    Descriptors stalledDevice = testDevice();
    stalledDevice.stalled = {kDeviceDescriptor << 8};
    TestGadget gadget(*exercised, stalledDevice);
    ASSERT_TRUE(waitForReport(report, "enumeration failed device descriptor read/64, error -32"));
    const auto start = Clock::now();
    // The exercise is destroyed while host and gadget still exist; it must return before
    // kHostTimeout and leave the host disconnected.
    exercise.reset();
    EXPECT_LT(Clock::now() - start, kHostTimeout) << "shutting down ends the exercise at once";
    EXPECT_FALSE(exercised->connected());
}

} // namespace
