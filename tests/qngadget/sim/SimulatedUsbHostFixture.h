#pragma once
// What the tests of the simulated USB host share: gadget roles played on threads of their
// own through RawGadgetIo, requests that block as the kernel's do, a test device's
// descriptors and a gadget that answers endpoint 0 from them, and the fixture with a host.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qngadget/sim/SimulatedUsbHost.h"

namespace simhosttest {

using namespace usbsim;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kWait{5000};
// Long enough for a thread to be blocked in its request.
constexpr std::chrono::milliseconds kSettle{50};
// The time-out of host requests that are meant to fail.
constexpr std::chrono::milliseconds kHostTimeout{1000};

constexpr std::uint16_t kVendor = 0x1d6b;
constexpr std::uint16_t kProduct = 0x0104;
constexpr std::uint16_t kEnglish = 0x0409;
constexpr std::uint8_t kBulkIn = 0x81;
constexpr std::uint8_t kBulkOut = 0x02;
constexpr std::uint8_t kIsoIn = 0x83;
constexpr std::uint8_t kIsoOut = 0x03;
constexpr std::uint8_t kInterruptIn = 0x84;
constexpr std::uint16_t kIsoPacketSize = 256;
constexpr std::uint8_t kMaxPower = 50;

// The manufacturer's and the product's names of the test device, as the host decodes them.
inline const std::string kManufacturerUtf8 = "Gr\xc3\xbc\xc3\x9f" "e GmbH";
inline const std::string kProductUtf8 = "Widget \xf0\x9f\x98\x80";

// A thread that plays a role of the gadget. Ending it signals it (SIGUSR1) until it has
// returned, as a signal that comes before it blocks is lost.
class GadgetThread {
public:
    explicit GadgetThread(std::function<void()> body);
    ~GadgetThread() { end(); }
    GadgetThread(const GadgetThread&) = delete;
    GadgetThread& operator=(const GadgetThread&) = delete;

    bool waitFinished(std::chrono::milliseconds timeout) const;
    void end();

private:
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// The result and errno of a request.
struct Outcome {
    int result = 0;
    int error = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome(int result);
Outcome failure(int error);

// A blocking gadget request on a thread of its own, ended by signals when it does not end
// by itself.
class BlockingRequest {
public:
    explicit BlockingRequest(std::function<int()> request);

    bool finished(std::chrono::milliseconds timeout = kWait) const { return thread_.waitFinished(timeout); }
    // Waits for the request to end, interrupting it after a while.
    Outcome result();
    Outcome interrupt();

private:
    Outcome outcome_;
    GadgetThread thread_;
};

// A request that should end by itself, ended by signals if it has not after a while.
Outcome await(std::function<int()> request);

std::optional<RawGadgetEvent> fetch(RawGadgetIo& io);
// The type of the next event; 0 when none came.
std::uint32_t fetchedType(RawGadgetIo& io);

std::uint8_t low(unsigned value);
std::uint8_t high(unsigned value);

std::array<std::uint8_t, kRawEndpointDescriptorSize> endpoint(std::uint8_t address, TransferType type,
                                                               std::uint16_t packetField, std::uint8_t interval = 0);
int enable(RawGadgetIo& io, const std::array<std::uint8_t, kRawEndpointDescriptorSize>& bytes);
int enable(RawGadgetIo& io, std::uint8_t address, TransferType type, std::uint16_t packetField);

Bytes pattern(std::size_t size, unsigned seed = 0);

// The handle of an endpoint once the gadget has enabled it.
std::optional<std::uint32_t> waitForHandle(const SimulatedUsbHost& host, std::uint8_t address);

// The descriptors that a test gadget answers with.
struct Descriptors {
    Bytes device;
    Bytes configuration;
    Bytes bos;
    std::map<std::uint8_t, Bytes> strings; // by index; 0 lists the languages
    // GET_DESCRIPTOR requests of these wValue are stalled.
    std::set<std::uint16_t> stalled;
};

// Interface 0: a bulk pair; interface 1: no endpoints in alternate setting 0, isochronous IN
// and OUT in 1; interface 2: interrupt IN.
Descriptors testDevice(std::uint16_t usbVersion = 0x0200, std::uint8_t controlPacketSize = 64,
                       std::uint16_t bulkPacketSize = 512);

std::unique_ptr<RawGadgetIo> openRunning(SimulatedUsbHost& host, std::uint8_t speed);

// A gadget that answers endpoint 0 from fixed descriptors on a thread of its own, enabling
// the endpoints of the settings that the host selects; tests play the data endpoints.
class TestGadget {
public:
    TestGadget(SimulatedUsbHost& host, Descriptors descriptors, std::uint8_t speed = RAW_SPEED_HIGH);
    ~TestGadget();

    RawGadgetIo& io() { return *io_; }
    std::vector<std::uint32_t> events() const;
    std::vector<SetupPacket> requests() const;

private:
    void answerEvents();
    void answer(const SetupPacket& setup);
    const Bytes* descriptor(std::uint16_t value) const;
    void selectSetting(std::uint8_t interface, std::uint8_t alternate);

    std::unique_ptr<RawGadgetIo> io_;
    const Descriptors descriptors_;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> events_;
    std::vector<SetupPacket> requests_;
    std::map<std::uint8_t, std::vector<std::uint32_t>> handles_; // of the endpoint-0 thread
    std::atomic<bool> stop_{false};
    GadgetThread ep0_;
};

SetupPacket getDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t length, std::uint16_t language = 0);

inline const SetupPacket kSetConfigurationOne{0, kSetConfiguration, 1, 0, 0};
inline const SetupPacket kVendorIn{0xc0, 1, 0, 0, 4};
inline const SetupPacket kVendorOut{0x40, 2, 0, 0, 3};

class SimulatedUsbHostTest : public testing::Test {
protected:
    void SetUp() override;

    // A running gadget whose connect event has been fetched.
    std::unique_ptr<RawGadgetIo> runGadget(std::uint8_t speed = RAW_SPEED_HIGH);
    // The gadget's next control request, for a host control transfer under way.
    static std::optional<SetupPacket> nextControl(RawGadgetIo& io);
    std::future<ControlResult> startControl(const SetupPacket& setup, Bytes out = {});

    SimulatedUsbHost host{HostOptions{kHostTimeout, kHostTimeout}};
};

} // namespace simhosttest
