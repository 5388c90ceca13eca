// The simulated USB host against gadgets that test threads play through RawGadgetIo: the
// kernel's answers to the gadget's requests, the host's transfers and bus events,
// enumeration as Linux does it, and the exercise that qnclient-sim's host runs.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/TempDir.h"
#include "qngadget/sim/HostEnumeration.h"
#include "qngadget/sim/HostExercise.h"
#include "qngadget/sim/SimulatedUsbHost.h"

using namespace usbsim;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The longest a test waits for something that should happen; GadgetThread::end aborts the process
// once a thread has outlasted it.
constexpr std::chrono::milliseconds kWait{5000};
// Long enough for a thread to be blocked in its request.
constexpr std::chrono::milliseconds kSettle{50};
// The time-out of host requests that are meant to fail.
constexpr std::chrono::milliseconds kHostTimeout{1000};

// The test device's identifiers and endpoint addresses; as in USB, bit 7 of an address marks an IN
// endpoint.
constexpr std::uint16_t kVendor = 0x1d6b;
constexpr std::uint16_t kProduct = 0x0104;
constexpr std::uint16_t kEnglish = 0x0409;
constexpr std::uint8_t kBulkIn = 0x81;
constexpr std::uint8_t kBulkOut = 0x02;
constexpr std::uint8_t kIsoIn = 0x83;
constexpr std::uint8_t kIsoOut = 0x03;
constexpr std::uint8_t kInterruptIn = 0x84;
constexpr std::uint16_t kIsoPacketSize = 256;
// Goes into the configuration descriptor's bMaxPower byte and comes back from the host's vbusDraw
// once the gadget has handled SET_CONFIGURATION.
constexpr std::uint8_t kMaxPower = 50;

// Does nothing: the delivery alone is what ends a blocked gadget request with EINTR, as the tests
// expect.
void onSignal(int)
{
}

// SA_RESTART would restart a read() or an ioctl(); the gadget's requests end all the same.
void installSignalHandler()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // Installed in each test's SetUp; GadgetThread::end sends this signal.
    sigaction(SIGUSR1, &action, nullptr);
}

// A thread that plays a role of the gadget. Ending it signals it (SIGUSR1) until it has
// returned, as a signal that comes before it blocks is lost.
class GadgetThread {
public:
    explicit GadgetThread(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              body();
              // Set only after the body has returned, so end() keeps signalling until then.
              finished_ = true;
          })
    {
    }
    ~GadgetThread() { end(); }
    GadgetThread(const GadgetThread&) = delete;
    GadgetThread& operator=(const GadgetThread&) = delete;

    // Polls every millisecond and gives false if the body still runs at the deadline, without
    // interrupting it.
    bool waitFinished(std::chrono::milliseconds timeout) const
    {
        const auto deadline = Clock::now() + timeout;
        while (!finished_ && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return finished_;
    }

    void end()
    {
        // Lets end() run twice, once explicitly and once from the destructor.
        if (!thread_.joinable())
            return;
        const auto deadline = Clock::now() + kWait;
        // Signals again each millisecond since a signal sent before the thread blocks interrupts
        // nothing; after kWait the process aborts instead of hanging in join.
        while (!finished_) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "a gadget thread does not end\n");
                std::abort();
            }
            pthread_kill(thread_.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(1ms);
        }
        thread_.join();
    }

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

Outcome outcome(int result)
{
    // Reads errno at once, so it has to be called straight after the request, before another call
    // can change errno; any result of 0 or more gives error 0.
    return {result, result < 0 ? errno : 0};
}

Outcome failure(int error)
{
    // A failed request as these tests compare it: -1 with the errno value.
    return {-1, error};
}

// A blocking gadget request on a thread of its own, ended by signals when it does not end
// by itself.
class BlockingRequest {
public:
    // outcome_ comes before thread_ in the class, so the thread's write is not overwritten by its
    // initialiser, and the thread is ended before outcome_ goes away.
    explicit BlockingRequest(std::function<int()> request)
        : thread_([this, request = std::move(request)] { outcome_ = outcome(request()); })
    {
    }

    bool finished(std::chrono::milliseconds timeout = kWait) const { return thread_.waitFinished(timeout); }
    // Waits for the request to end, interrupting it after a while.
    Outcome result()
    {
        // Whether the wait timed out is ignored: interrupt() then ends the request by signals, and
        // a request that never ended reports what it returns then, EINTR in the tests.
        finished();
        return interrupt();
    }
    Outcome interrupt()
    {
        thread_.end();
        return outcome_;
    }

private:
    Outcome outcome_;
    GadgetThread thread_;
};

// A request that should end by itself, ended by signals if it has not after a while.
Outcome await(std::function<int()> request)
{
    // The temporary lives until result() returns, so the call blocks for about kWait at most
    // before signals end the request.
    return BlockingRequest(std::move(request)).result();
}

std::optional<RawGadgetEvent> fetch(RawGadgetIo& io)
{
    RawGadgetEvent event;
    // Any failure, EINTR after a timeout included, gives no event.
    if (await([&] { return io.fetchEvent(event); }).result != 0)
        return std::nullopt;
    return event;
}

std::uint32_t fetchedType(RawGadgetIo& io)
{
    const auto event = fetch(io);
    // An event that could not be fetched reads as type 0.
    return event ? event->type : 0;
}

std::uint8_t low(unsigned value)
{
    // The low and high bytes of a 16-bit field, as USB lays them out little-endian: low(0x0409) is
    // 0x09 and high(0x0409) is 0x04.
    return static_cast<std::uint8_t>(value);
}

std::uint8_t high(unsigned value)
{
    return static_cast<std::uint8_t>(value >> 8);
}

std::array<std::uint8_t, kRawEndpointDescriptorSize> endpoint(std::uint8_t address, TransferType type,
                                                               std::uint16_t packetField, std::uint8_t interval = 0)
{
    // The 7 standard endpoint bytes plus two zeros up to kRawEndpointDescriptorSize; bLength stays
    // 7, so only 7 bytes go into a configuration. packetField is wMaxPacketSize, whose bits 11 and
    // 12 count extra transactions per microframe.
    return {7, kEndpointDescriptor, address, static_cast<std::uint8_t>(type), low(packetField), high(packetField),
            interval, 0, 0};
}

int enable(RawGadgetIo& io, const std::array<std::uint8_t, kRawEndpointDescriptorSize>& bytes)
{
    // Copied into a plain array because enableEndpoint takes a pointer to the bytes.
    std::uint8_t descriptor[kRawEndpointDescriptorSize];
    std::copy(bytes.begin(), bytes.end(), descriptor);
    return io.enableEndpoint(descriptor);
}

int enable(RawGadgetIo& io, std::uint8_t address, TransferType type, std::uint16_t packetField)
{
    return enable(io, endpoint(address, type, packetField));
}

Bytes pattern(std::size_t size, unsigned seed = 0)
{
    Bytes bytes(size);
    // The bytes wrap modulo 256: pattern(4) is 0, 3, 6, 9, and byte 86 is 258 mod 256 = 2, so
    // slices at different offsets differ.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 3 + seed);
    return bytes;
}

// The handle of an endpoint once the gadget has enabled it.
std::optional<std::uint32_t> waitForHandle(const SimulatedUsbHost& host, std::uint8_t address)
{
    const auto deadline = Clock::now() + kWait;
    // Polls the host every millisecond for up to kWait; gives nothing when the gadget never
    // enables the address, as with an isochronous endpoint whose alternate setting is never
    // chosen.
    while (Clock::now() < deadline) {
        for (const auto& enabled : host.endpoints()) {
            if (enabled.address == address)
                return enabled.handle;
        }
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

// The descriptors that a test gadget answers with.
struct Descriptors {
    Bytes device;
    Bytes configuration;
    Bytes bos;
    std::map<std::uint8_t, Bytes> strings; // by index; 0 lists the languages
    // GET_DESCRIPTOR requests of these wValue are stalled.
    std::set<std::uint16_t> stalled;
};

Bytes stringDescriptor(const std::u16string& text)
{
    // bLength counts the 2 header bytes and 2 bytes per UTF-16 unit: "SER-1" gives 12 bytes, and a
    // character beyond the basic plane takes two units.
    Bytes bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), kStringDescriptor};
    for (const char16_t unit : text) {
        bytes.push_back(low(unit));
        bytes.push_back(high(unit));
    }
    return bytes;
}

// The UTF-8 texts that enumeration should report for strings 1 and 2, whose descriptors testDevice
// builds from UTF-16.
const std::string kManufacturerUtf8 = "Gr\xc3\xbc\xc3\x9f" "e GmbH";
const std::string kProductUtf8 = "Widget \xf0\x9f\x98\x80";

// Interface 0: a bulk pair; interface 1: no endpoints in alternate setting 0, isochronous IN
// and OUT in 1; interface 2: interrupt IN.
Descriptors testDevice(std::uint16_t usbVersion = 0x0200, std::uint8_t controlPacketSize = 64,
                       std::uint16_t bulkPacketSize = 512)
{
    // An interface descriptor of class 0xff, taking its number, alternate setting and endpoint
    // count.
    const auto interface = [](std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints) {
        return Bytes{9, kInterfaceDescriptor, number, alternate, endpoints, 0xff, 0, 0, 0};
    };
    // Appends only the first bLength bytes, so a 9-byte endpoint array adds 7.
    const auto add = [](Bytes& to, const auto& more) { to.insert(to.end(), more.begin(), more.begin() + more[0]); };
    Bytes body;
    add(body, interface(0, 0, 2));
    add(body, endpoint(kBulkIn, TransferType::bulk, bulkPacketSize));
    add(body, endpoint(kBulkOut, TransferType::bulk, bulkPacketSize));
    add(body, interface(1, 0, 0));
    add(body, interface(1, 1, 2));
    add(body, endpoint(kIsoIn, TransferType::isochronous, kIsoPacketSize, 1));
    add(body, endpoint(kIsoOut, TransferType::isochronous, kIsoPacketSize, 1));
    add(body, interface(2, 0, 1));
    add(body, endpoint(kInterruptIn, TransferType::interrupt, 8, 4));
    // Four interface descriptors of 9 bytes and five endpoint descriptors of 7 make a 71-byte
    // body, so wTotalLength is 80 with the 9-byte header.
    const auto total = static_cast<std::uint16_t>(9 + body.size());
    Descriptors descriptors;
    // Strings 1, 2 and 3 name the manufacturer, the product and the serial number.
    descriptors.device = {18, kDeviceDescriptor, low(usbVersion), high(usbVersion), 0, 0, 0, controlPacketSize,
                          low(kVendor), high(kVendor), low(kProduct), high(kProduct), 0x00, 0x01, 1, 2, 3, 1};
    // Byte 4, the 3 interfaces, is what SET_CONFIGURATION walks; 0x80 sets only the attribute bit
    // USB 2.0 requires; byte 8 is kMaxPower.
    descriptors.configuration = {9, kConfigurationDescriptor, low(total), high(total), 3, 1, 0, 0x80, kMaxPower};
    descriptors.configuration.insert(descriptors.configuration.end(), body.begin(), body.end());
    // A BOS descriptor with a USB 2.0 extension.
    descriptors.bos = {5, kBosDescriptor, 12, 0, 1, 7, 0x10, 2, 0, 0, 0, 0};
    // String 0 lists the one language, kEnglish, as two little-endian bytes after a 2-byte header,
    // 4 bytes in all.
    descriptors.strings = {{0, {4, kStringDescriptor, low(kEnglish), high(kEnglish)}},
                           {1, stringDescriptor(u"Gr\u00fc\u00dfe GmbH")},
                           {2, stringDescriptor(u"Widget \U0001F600")},
                           {3, stringDescriptor(u"SER-1")}};
    return descriptors;
}

std::unique_ptr<RawGadgetIo> openRunning(SimulatedUsbHost& host, std::uint8_t speed)
{
    auto io = host.open();
    // The controller names the host accepts; the test of run below shows other names pass init but
    // fail at run with ENODEV.
    EXPECT_EQ(io->init("dummy_udc", "dummy_udc.0", speed), 0);
    EXPECT_EQ(io->run(), 0);
    return io;
}

// A gadget that answers endpoint 0 from fixed descriptors on a thread of its own, enabling
// the endpoints of the settings that the host selects; tests play the data endpoints.
class TestGadget {
public:
    // ep0_ is the last member, so its thread starts only once io_, descriptors_ and the lists are
    // in place.
    TestGadget(SimulatedUsbHost& host, Descriptors descriptors, std::uint8_t speed = RAW_SPEED_HIGH)
        : io_(openRunning(host, speed)), descriptors_(std::move(descriptors)), ep0_([this] { answerEvents(); })
    {
    }
    ~TestGadget()
    {
        // stop_ is set before the signals, so the EINTR that ends the blocked fetch lets the loop
        // end.
        stop_ = true;
        ep0_.end();
    }

    RawGadgetIo& io() { return *io_; }
    std::vector<std::uint32_t> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<SetupPacket> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void answerEvents()
    {
        while (!stop_) {
            RawGadgetEvent event;
            // EINTR goes round again to check stop_; any other failure, such as a failed gadget,
            // ends the thread.
            if (io_->fetchEvent(event) != 0) {
                if (errno != EINTR)
                    return;
                continue;
            }
            const auto setup = SetupPacket::fromBytes(event.data);
            {
                std::lock_guard lock(mutex_);
                // Recorded under the lock before the answer, so a host transfer that has completed
                // finds its request already listed.
                events_.push_back(event.type);
                if (event.type == RAW_EVENT_CONTROL)
                    requests_.push_back(setup);
            }
            if (event.type == RAW_EVENT_CONTROL)
                answer(setup);
        }
    }

    void answer(const SetupPacket& setup)
    {
        if (setup.request == kGetDescriptor && setup.deviceToHost()) {
            const Bytes* found = descriptor(setup.value);
            // An unknown descriptor and one listed in stalled both stall.
            if (!found || descriptors_.stalled.count(setup.value)) {
                io_->ep0Stall();
                return;
            }
            // At most wLength bytes, with the end flag when the answer is shorter than asked: the
            // 18-byte device descriptor asked for 64 sends 18 with the flag, the 80-byte
            // configuration asked for 9 sends 9 without it.
            const auto length = std::min<std::uint32_t>(found->size(), setup.length);
            io_->ep0Write(found->data(), length, length < setup.length);
        } else if (setup.request == kSetConfiguration && !setup.deviceToHost()) {
            // Each interface goes back to alternate setting 0 before the gadget reports itself
            // configured, whatever wValue asks.
            for (std::uint8_t interface = 0; interface < descriptors_.configuration[4]; ++interface)
                selectSetting(interface, 0);
            io_->configure();
            io_->vbusDraw(descriptors_.configuration[8]);
            // The zero-length read acknowledges a request without data stage.
            io_->ep0Read(nullptr, 0);
        } else if (setup.request == kSetInterface && !setup.deviceToHost()) {
            // wIndex names the interface and wValue the alternate setting.
            selectSetting(static_cast<std::uint8_t>(setup.index), static_cast<std::uint8_t>(setup.value));
            io_->ep0Read(nullptr, 0);
        } else {
            // Every other request, vendor requests included, is stalled.
            io_->ep0Stall();
        }
    }

    const Bytes* descriptor(std::uint16_t value) const
    {
        // wValue holds the descriptor type in its high byte and the index in its low byte; only
        // configuration 0 exists, and the device and BOS descriptors ignore the index.
        const std::uint8_t index = low(value);
        switch (high(value)) {
        case kDeviceDescriptor:
            return &descriptors_.device;
        case kConfigurationDescriptor:
            return index == 0 ? &descriptors_.configuration : nullptr;
        case kBosDescriptor:
            return &descriptors_.bos;
        case kStringDescriptor: {
            const auto found = descriptors_.strings.find(index);
            return found == descriptors_.strings.end() ? nullptr : &found->second;
        }
        default:
            return nullptr;
        }
    }

    void selectSetting(std::uint8_t interface, std::uint8_t alternate)
    {
        // The previous setting's endpoints are disabled first, since an address that is still
        // enabled cannot be enabled again (EBUSY).
        for (const std::uint32_t handle : handles_[interface])
            io_->disableEndpoint(handle);
        handles_[interface].clear();
        const Bytes& set = descriptors_.configuration;
        bool inSetting = false;
        // Walks the descriptors by bLength; a bLength below 2 stops the walk instead of looping on
        // one offset.
        for (std::size_t offset = 0; offset + 2 <= set.size() && set[offset] >= 2; offset += set[offset]) {
            if (set[offset + 1] == kInterfaceDescriptor)
                inSetting = set[offset + 2] == interface && set[offset + 3] == alternate;
            if (set[offset + 1] == kEndpointDescriptor && inSetting) {
                std::uint8_t descriptor[kRawEndpointDescriptorSize] = {};
                // Copies bLength bytes into a zeroed array of the raw size, so the trailing bytes
                // stay 0.
                std::copy(set.begin() + offset, set.begin() + offset + set[offset], descriptor);
                const int handle = io_->enableEndpoint(descriptor);
                // A rejected endpoint is left out, so handles_ holds only what disableEndpoint can
                // take back.
                if (handle >= 0)
                    handles_[interface].push_back(static_cast<std::uint32_t>(handle));
            }
        }
    }

    std::unique_ptr<RawGadgetIo> io_;
    const Descriptors descriptors_;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> events_;
    std::vector<SetupPacket> requests_;
    std::map<std::uint8_t, std::vector<std::uint32_t>> handles_; // of the endpoint-0 thread
    std::atomic<bool> stop_{false};
    GadgetThread ep0_;
};

SetupPacket getDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t length, std::uint16_t language = 0)
{
    // Packs the type into the high byte of wValue and the index into the low one: type t and index
    // i give t * 256 + i.
    return {kDeviceToHost, kGetDescriptor, static_cast<std::uint16_t>(type << 8 | index), language, length};
}

// bmRequestType 0 is a standard host-to-device request to the device; this one selects
// configuration 1 with no data stage.
const SetupPacket kSetConfigurationOne{0, kSetConfiguration, 1, 0, 0};
// 0xc0 is a vendor request from device to host asking for 4 bytes, which only the gadget can
// answer.
const SetupPacket kVendorIn{0xc0, 1, 0, 0, 4};
// 0x40 is a vendor request from host to device carrying 3 bytes.
const SetupPacket kVendorOut{0x40, 2, 0, 0, 3};

class SimulatedUsbHostTest : public testing::Test {
protected:
    // Each test installs the SIGUSR1 handler that ends its gadget threads.
    void SetUp() override { installSignalHandler(); }

    // A running gadget whose connect event has been fetched.
    std::unique_ptr<RawGadgetIo> runGadget(std::uint8_t speed = RAW_SPEED_HIGH)
    {
        auto io = openRunning(host, speed);
        // Fetching the connect event here leaves the queue with only what the test itself causes.
        EXPECT_EQ(fetchedType(*io), RAW_EVENT_CONNECT);
        return io;
    }

    // The gadget's next control request, for a host control transfer under way.
    static std::optional<SetupPacket> nextControl(RawGadgetIo& io)
    {
        const auto event = fetch(io);
        // A failed fetch or any other event gives nothing, which the comparison with a SetupPacket
        // then reports.
        if (!event || event->type != RAW_EVENT_CONTROL)
            return std::nullopt;
        return SetupPacket::fromBytes(event->data);
    }

    std::future<ControlResult> startControl(const SetupPacket& setup, Bytes out = {})
    {
        // The host's transfer blocks until the gadget answers or it times out, so it runs on
        // another thread while the test plays the gadget; setup and data are copied into the task.
        return std::async(std::launch::async, [this, setup, out] { return host.control(setup, out); });
    }

    // Both host time-outs are kHostTimeout, so the transfers meant to fail end after about a
    // second.
    SimulatedUsbHost host{HostOptions{kHostTimeout, kHostTimeout}};
};

// The gadget file

TEST_F(SimulatedUsbHostTest, InitialisationAndRunAnswerAsTheKernel)
{
    auto io = host.open();
    EXPECT_TRUE(host.gadgetOpen());
    // Before init and run have both succeeded, run, fetch and endpointsInfo all fail with EINVAL.
    EXPECT_EQ(outcome(io->run()), failure(EINVAL));
    RawGadgetEvent event;
    EXPECT_EQ(outcome(io->fetchEvent(event)), failure(EINVAL));
    EXPECT_EQ(outcome(io->init("dummy_udc", "dummy_udc.0", 4)), failure(EINVAL));
    EXPECT_EQ(outcome(io->init("dummy_udc", "dummy_udc.0", RAW_SPEED_FULL)), Outcome{});
    // A second init on the same file is EBUSY.
    EXPECT_EQ(outcome(io->init("dummy_udc", "dummy_udc.0", RAW_SPEED_FULL)), failure(EBUSY));
    EXPECT_EQ(outcome(io->endpointsInfo()), failure(EINVAL));
    EXPECT_FALSE(host.connected());

    EXPECT_EQ(outcome(io->run()), Outcome{});
    EXPECT_EQ(fetchedType(*io), RAW_EVENT_CONNECT);
    EXPECT_TRUE(host.waitForConnect(kWait));
    EXPECT_EQ(host.speed(), RAW_SPEED_FULL);
    // Running, the gadget reports 15 endpoints, the number of handles
    // HandlesAreTheLowestFreeFromZero fills.
    EXPECT_EQ(io->endpointsInfo(), 15);
    EXPECT_EQ(outcome(io->run()), failure(EINVAL));

    auto wrongNames = host.open();
    // init takes these names; only run checks them.
    ASSERT_EQ(wrongNames->init("20980000.usb", "20980000.usb", RAW_SPEED_HIGH), 0);
    EXPECT_EQ(outcome(wrongNames->run()), failure(ENODEV));
    EXPECT_EQ(outcome(wrongNames->endpointsInfo()), failure(EINVAL));
    auto second = host.open();
    // While one gadget runs, another can init but not run.
    ASSERT_EQ(second->init("dummy_udc", "dummy_udc.0", RAW_SPEED_HIGH), 0);
    EXPECT_EQ(outcome(second->run()), failure(EBUSY));

    // Closing the running gadget disconnects it and lets the next one run.
    io.reset();
    EXPECT_TRUE(host.waitForDisconnect(kWait));
    auto next = host.open();
    ASSERT_EQ(next->init("dummy_udc", "dummy_udc.0", 0), 0);
    EXPECT_EQ(next->run(), 0);
    EXPECT_TRUE(host.waitForConnect(kWait));
    EXPECT_EQ(host.speed(), RAW_SPEED_HIGH) << "speed 0 is high speed";
}

TEST_F(SimulatedUsbHostTest, AnOverflowingEventQueueFailsTheGadget)
{
    auto io = openRunning(host, RAW_SPEED_HIGH);
    // The connect event and 15 resets fill the queue.
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(host.reset());
    RawGadgetEvent event;
    // Once overflowed the gadget stays failed: fetching and enabling fail, and the host's control
    // transfer is stalled.
    EXPECT_EQ(outcome(io->fetchEvent(event)), failure(EINVAL));
    EXPECT_EQ(outcome(enable(*io, kBulkIn, TransferType::bulk, 512)), failure(EINVAL));
    EXPECT_EQ(host.control(kVendorIn).status, -EPIPE);
}

// Enumeration

TEST_F(SimulatedUsbHostTest, EnumerationLearnsTheDeviceAndConfiguresIt)
{
    const Descriptors descriptors = testDevice();
    TestGadget gadget(host, descriptors);
    std::string error;
    // Runs the whole sequence against the TestGadget's thread; on failure error holds the reason.
    const auto device = host.enumerate(&error);
    ASSERT_TRUE(device) << error;

    EXPECT_EQ(device->speed, RAW_SPEED_HIGH);
    EXPECT_EQ(device->deviceDescriptor, descriptors.device);
    EXPECT_EQ(device->configurations, std::vector<Bytes>{descriptors.configuration});
    EXPECT_TRUE(device->bos.empty()) << "USB 2.0 has no BOS descriptor";
    EXPECT_EQ(device->idVendor(), kVendor);
    EXPECT_EQ(device->idProduct(), kProduct);
    EXPECT_EQ(device->languageId, kEnglish);
    EXPECT_EQ(device->manufacturer, kManufacturerUtf8);
    EXPECT_EQ(device->product, kProductUtf8);
    EXPECT_EQ(device->serial, "SER-1");
    EXPECT_EQ(device->configuration, 1);
    EXPECT_TRUE(host.configured());
    EXPECT_EQ(host.vbusDraw(), kMaxPower);
    // Interface 1's alternate setting 0 has no endpoints.
    EXPECT_EQ(host.endpoints(), (std::vector<EndpointInfo>{{kBulkIn, TransferType::bulk, 512, 0, false},
                                                           {kBulkOut, TransferType::bulk, 512, 1, false},
                                                           {kInterruptIn, TransferType::interrupt, 8, 2, false}}));
}

// One enumeration per bus speed: the descriptors served, whether the host resets, and the events
// and requests expected before the tail every speed shares.
struct EnumerationCase {
    const char* name;
    std::uint8_t speed;
    std::uint16_t usbVersion;
    std::uint8_t controlPacketSize;
    std::uint16_t bulkPacketSize;
    bool resets;
    std::vector<std::uint32_t> busEvents; // the events before the first control request ...
    std::vector<std::uint32_t> eventsAfterFirstRequest; // ... and after it, before the rest
    std::vector<SetupPacket> firstRequests;              // up to the configuration's
};

class EnumerationSequenceTest : public SimulatedUsbHostTest, public testing::WithParamInterface<EnumerationCase> {};

TEST_P(EnumerationSequenceTest, RequestsComeInLinuxsOrder)
{
    const auto& row = GetParam();
    const Descriptors descriptors = testDevice(row.usbVersion, row.controlPacketSize, row.bulkPacketSize);
    TestGadget gadget(host, descriptors, row.speed);
    std::string error;
    // The flag in the second argument chooses whether the host resets the bus around the first
    // read.
    ASSERT_TRUE(host.enumerate(&error, {row.resets})) << error;

    const auto total = static_cast<std::uint16_t>(descriptors.configuration.size());
    std::vector<SetupPacket> expected = row.firstRequests;
    // After a row's own requests every speed asks the same: the configuration header, all of it,
    // the language list, strings 2, 1 and 3 in English, then configuration 1.
    for (const auto& request : std::vector<SetupPacket>{getDescriptor(kConfigurationDescriptor, 0, 9),
                                                        getDescriptor(kConfigurationDescriptor, 0, total),
                                                        getDescriptor(kStringDescriptor, 0, 255),
                                                        getDescriptor(kStringDescriptor, 2, 255, kEnglish),
                                                        getDescriptor(kStringDescriptor, 1, 255, kEnglish),
                                                        getDescriptor(kStringDescriptor, 3, 255, kEnglish),
                                                        kSetConfigurationOne})
        expected.push_back(request);
    EXPECT_EQ(gadget.requests(), expected);
    // The host lists only requests it passed on to the gadget, so both lists match.
    EXPECT_EQ(host.controlRequests(), expected);

    std::vector<std::uint32_t> events = row.busEvents;
    events.push_back(RAW_EVENT_CONTROL);
    events.insert(events.end(), row.eventsAfterFirstRequest.begin(), row.eventsAfterFirstRequest.end());
    // One control event for each remaining request: FullSpeed has 2 + 7 = 9 requests, giving
    // connect, reset, control, reset and 8 more controls, 12 events in all.
    events.resize(events.size() + expected.size() - 1, RAW_EVENT_CONTROL);
    EXPECT_EQ(gadget.events(), events);
}

// Each row's name becomes the suffix of its test's name.
INSTANTIATE_TEST_SUITE_P(
    Speeds, EnumerationSequenceTest,
    testing::Values(
        // Below super speed the first read asks for 64 bytes between two resets; SET_ADDRESS
        // stays with the controller.
        EnumerationCase{"FullSpeed",
                        RAW_SPEED_FULL,
                        0x0110,
                        8,
                        64,
                        true,
                        {RAW_EVENT_CONNECT, RAW_EVENT_RESET},
                        {RAW_EVENT_RESET},
                        {getDescriptor(kDeviceDescriptor, 0, 64), getDescriptor(kDeviceDescriptor, 0, 18)}},
        EnumerationCase{"HighSpeedWithoutResets",
                        RAW_SPEED_HIGH,
                        0x0200,
                        64,
                        512,
                        false,
                        {RAW_EVENT_CONNECT},
                        {},
                        {getDescriptor(kDeviceDescriptor, 0, 64), getDescriptor(kDeviceDescriptor, 0, 18)}},
        // USB 2.01 and up has a BOS descriptor.
        EnumerationCase{"HighSpeedUsb21",
                        RAW_SPEED_HIGH,
                        0x0210,
                        64,
                        512,
                        true,
                        {RAW_EVENT_CONNECT, RAW_EVENT_RESET},
                        {RAW_EVENT_RESET},
                        {getDescriptor(kDeviceDescriptor, 0, 64), getDescriptor(kDeviceDescriptor, 0, 18),
                         getDescriptor(kBosDescriptor, 0, 5), getDescriptor(kBosDescriptor, 0, 12)}},
        // At super speed the device is addressed first and read 8 bytes at a time.
        EnumerationCase{"SuperSpeed",
                        RAW_SPEED_SUPER,
                        0x0320,
                        9,
                        1024,
                        true,
                        {RAW_EVENT_CONNECT, RAW_EVENT_RESET},
                        {},
                        {getDescriptor(kDeviceDescriptor, 0, 8), getDescriptor(kDeviceDescriptor, 0, 18),
                         getDescriptor(kBosDescriptor, 0, 5), getDescriptor(kBosDescriptor, 0, 12)}}),
    [](const testing::TestParamInfo<EnumerationCase>& info) { return info.param.name; });

TEST_F(SimulatedUsbHostTest, AStalledStringIsLeftOutAfterLinuxsRetries)
{
    Descriptors descriptors = testDevice();
    // Stalls GET_DESCRIPTOR for string 3, the serial number.
    descriptors.stalled = {kStringDescriptor << 8 | 3};
    TestGadget gadget(host, descriptors);
    std::string error;
    const auto device = host.enumerate(&error);
    ASSERT_TRUE(device) << error;
    // The stalled serial comes out empty while the device is still configured.
    EXPECT_EQ(device->serial, "");
    EXPECT_EQ(device->product, kProductUtf8);
    EXPECT_EQ(device->configuration, 1);

    std::vector<std::uint16_t> serialReads;
    for (const auto& request : gadget.requests()) {
        // Collects the wLength of each request for string 3.
        if (request.value == (kStringDescriptor << 8 | 3))
            serialReads.push_back(request.length);
    }
    // Three tries of the whole string, then three of its length.
    EXPECT_EQ(serialReads, (std::vector<std::uint16_t>{255, 255, 255, 2, 2, 2}));
}

TEST_F(SimulatedUsbHostTest, EnumerationFailsWhereLinuxGivesUp)
{
    Descriptors stalledDevice = testDevice();
    // Stalls the device descriptor.
    stalledDevice.stalled = {kDeviceDescriptor << 8};
    // 7 is not an ep0 packet size USB allows, and 9 is one only super speed uses, as an exponent;
    // each row expects the host's reason word for word.
    const std::vector<std::pair<Descriptors, std::string>> rows{
        {testDevice(0x0200, 7), "device descriptor read/64, error -71"},
        {testDevice(0x0200, 9), "Invalid ep0 maxpacket: 9"},
        {stalledDevice, "device descriptor read/64, error -32"}};
    for (const auto& [descriptors, reason] : rows) {
        // Each gadget lives for one row only, so the next row's gadget can run.
        TestGadget gadget(host, descriptors);
        std::string error;
        EXPECT_FALSE(host.enumerate(&error));
        EXPECT_EQ(error, reason);
    }
    std::string error;
    // With no gadget left the host reports no device.
    EXPECT_FALSE(host.enumerate(&error));
    EXPECT_EQ(error, "no device");
}

TEST(Utf16Decoding, FollowsLinux)
{
    // Lays each unit out little-endian, as a string descriptor carries it.
    const auto decode = [](std::initializer_list<std::uint16_t> units) {
        Bytes bytes;
        for (const auto unit : units) {
            bytes.push_back(low(unit));
            bytes.push_back(high(unit));
        }
        return utf8FromUtf16(bytes.data(), bytes.size());
    };
    EXPECT_EQ(decode({'a', 0xe9, 0x20ac}), "a\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(decode({0xd83d, 0xde00}), "\xf0\x9f\x98\x80");
    EXPECT_EQ(decode({0xd83d, 'x', 0xde00}), "\xef\xbf\xbdx\xef\xbf\xbd") << "lone surrogates";
    // Units after a NUL are dropped.
    EXPECT_EQ(decode({'a', 0, 'b'}), "a") << "a NUL ends the text";
}

// Endpoint 0

TEST_F(SimulatedUsbHostTest, Ep0AnswersNeedAPendingRequestOfTheirDirection)
{
    auto io = runGadget();
    std::uint8_t buffer[8] = {};
    // With no request pending, every ep0 answer is EBUSY.
    EXPECT_EQ(outcome(io->ep0Read(buffer, 0)), failure(EBUSY));
    EXPECT_EQ(outcome(io->ep0Write(buffer, 1, true)), failure(EBUSY));
    EXPECT_EQ(outcome(io->ep0Stall()), failure(EBUSY));

    auto in = startControl(kVendorIn);
    ASSERT_EQ(nextControl(*io), kVendorIn);
    // A read is the wrong direction for an IN request; it fails and the request stays pending for
    // the write.
    EXPECT_EQ(outcome(io->ep0Read(buffer, 4)), failure(EBUSY));
    const Bytes answer{9, 8, 7};
    // 3 of the 4 bytes asked, with the end flag: the host gets the short answer and status 0.
    EXPECT_EQ(io->ep0Write(answer.data(), 3, true), 3);
    const auto inResult = in.get();
    EXPECT_EQ(inResult.status, 0);
    EXPECT_EQ(inResult.data, answer) << "a short answer ends the data stage";

    // A device-to-host request without data stage is acknowledged with a read.
    const SetupPacket noData{0xc0, 3, 0, 0, 0};
    auto empty = startControl(noData);
    ASSERT_EQ(nextControl(*io), noData);
    // A request without data stage takes no write; only the read completes it.
    EXPECT_EQ(outcome(io->ep0Write(buffer, 0, false)), failure(EBUSY));
    EXPECT_EQ(io->ep0Read(nullptr, 0), 0);
    EXPECT_EQ(empty.get().status, 0);
}

TEST_F(SimulatedUsbHostTest, Ep0ReadTakesTheDataStageAndEndsTheRequest)
{
    auto io = runGadget();
    const Bytes data{1, 2, 3};
    auto out = startControl(kVendorOut, data);
    ASSERT_EQ(nextControl(*io), kVendorOut);
    std::uint8_t buffer[8] = {};
    // A write is the wrong direction for an OUT request.
    EXPECT_EQ(outcome(io->ep0Write(buffer, 3, false)), failure(EBUSY));
    // Asking for 8 gets the 3 bytes the host sent, and the read also completes the status stage.
    ASSERT_EQ(io->ep0Read(buffer, sizeof buffer), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), data);
    EXPECT_EQ(out.get().status, 0);
    EXPECT_EQ(outcome(io->ep0Stall()), failure(EBUSY)) << "a stall after the status stage";
}

TEST_F(SimulatedUsbHostTest, Ep0FailuresReachTheHost)
{
    auto io = runGadget();
    std::uint8_t buffer[8] = {};
    {
        auto stalled = startControl(kVendorIn);
        ASSERT_TRUE(nextControl(*io));
        // The stall reaches the host as -EPIPE.
        EXPECT_EQ(io->ep0Stall(), 0);
        EXPECT_EQ(stalled.get().status, -EPIPE);
    }
    {
        auto tooLong = startControl(kVendorIn);
        ASSERT_TRUE(nextControl(*io));
        // 5 bytes for a wLength of 4 fail on both sides with EOVERFLOW.
        EXPECT_EQ(outcome(io->ep0Write(buffer, 5, false)), failure(EOVERFLOW));
        EXPECT_EQ(tooLong.get().status, -EOVERFLOW);
    }
    {
        auto tooShort = startControl(kVendorOut, {1, 2, 3});
        ASSERT_TRUE(nextControl(*io));
        // A 2-byte read of 3 bytes from the host fails the same way.
        EXPECT_EQ(outcome(io->ep0Read(buffer, 2)), failure(EOVERFLOW));
        EXPECT_EQ(tooShort.get().status, -EOVERFLOW);
    }
    {
        // The host gives up; the gadget's late answer finds nothing pending.
        auto unanswered = startControl(kVendorIn);
        ASSERT_TRUE(nextControl(*io));
        // After kHostTimeout the host gives up with -ETIMEDOUT.
        EXPECT_EQ(unanswered.get().status, -ETIMEDOUT);
        EXPECT_EQ(outcome(io->ep0Write(buffer, 4, false)), failure(EBUSY));
    }
    {
        // 64 of 255 bytes asked: whole packets end the data stage only with the controller's
        // zero-length packet; without it the host waits for more.
        const SetupPacket longRequest{0xc0, 1, 0, 0, 255};
        const Bytes packet(64, 0x5a);
        auto unended = startControl(longRequest);
        ASSERT_TRUE(nextControl(*io));
        EXPECT_EQ(io->ep0Write(packet.data(), 64, false), 64);
        // Without the end flag one full 64-byte packet leaves the host waiting until it times out.
        EXPECT_EQ(unended.get().status, -ETIMEDOUT);
        auto ended = startControl(longRequest);
        ASSERT_TRUE(nextControl(*io));
        EXPECT_EQ(io->ep0Write(packet.data(), 64, true), 64);
        const auto endedResult = ended.get();
        EXPECT_EQ(endedResult.status, 0);
        EXPECT_EQ(endedResult.data, packet);
    }
    EXPECT_EQ(host.control(kVendorOut, {1, 2}).status, -EINVAL) << "data of another size than wLength";
}

TEST_F(SimulatedUsbHostTest, TheControllerAnswersStatusAddressAndHaltRequests)
{
    auto io = runGadget();
    // The first endpoint enabled gets handle 0.
    const int handle = enable(*io, kBulkIn, TransferType::bulk, 512);
    ASSERT_EQ(handle, 0);
    const SetupPacket endpointStatus{kDeviceToHost | kRecipientEndpoint, kGetStatus, 0, kBulkIn, 2};
    // Two little-endian status bytes; bit 0 of an endpoint's status is its halt, as SET_FEATURE
    // then shows.
    EXPECT_EQ(host.control(endpointStatus).data, (Bytes{0, 0}));
    EXPECT_EQ(host.control({kRecipientEndpoint, kSetFeature, kEndpointHalt, kBulkIn, 0}).status, 0);
    EXPECT_EQ(host.control(endpointStatus).data, (Bytes{1, 0}));
    EXPECT_EQ(host.clearHalt(kBulkIn), 0);
    EXPECT_EQ(host.control(endpointStatus).data, (Bytes{0, 0}));
    EXPECT_EQ(host.control({kRecipientDevice, kSetFeature, kDeviceRemoteWakeup, 0, 0}).status, 0);
    // Bit 1 of the device status is remote wakeup, set by the SET_FEATURE above.
    EXPECT_EQ(host.control({kDeviceToHost, kGetStatus, 0, 0, 2}).data, (Bytes{2, 0}));
    EXPECT_EQ(host.control({kRecipientDevice, kSetAddress, 5, 0, 0}).status, 0);
    EXPECT_EQ(host.clearHalt(0x85), -EPIPE) << "an endpoint that is not enabled";
    // None of these requests reached the gadget; the simulated controller answered each itself.
    EXPECT_TRUE(host.controlRequests().empty());
}

// Data endpoints

TEST_F(SimulatedUsbHostTest, EnableRejectsWhatTheControllerCannotTake)
{
    struct Row {
        const char* what;
        std::uint8_t speed;
        std::array<std::uint8_t, kRawEndpointDescriptorSize> descriptor;
        Outcome expected;
    };
    auto notEndpoint = endpoint(kBulkIn, TransferType::bulk, 512);
    // Only byte 1, the descriptor type, is wrong: it claims an interface.
    notEndpoint[1] = kInterfaceDescriptor;
    // 0x0800 is one extra transaction with size 0 in the low 11 bits; 0x1000 | n asks for two
    // extra transactions, taken for high-speed interrupt but refused at full speed.
    const std::vector<Row> rows{
        {"packet size 0", RAW_SPEED_HIGH, endpoint(kBulkIn, TransferType::bulk, 0), failure(EINVAL)},
        {"size 0 in the low 11 bits", RAW_SPEED_HIGH, endpoint(kIsoIn, TransferType::isochronous, 0x0800),
         failure(EINVAL)},
        {"another descriptor type", RAW_SPEED_HIGH, notEndpoint, failure(EINVAL)},
        {"endpoint number 0", RAW_SPEED_HIGH, endpoint(0x80, TransferType::bulk, 512), failure(EINVAL)},
        {"a control endpoint", RAW_SPEED_HIGH, endpoint(0x01, TransferType::control, 64), failure(EINVAL)},
        {"bulk at low speed", RAW_SPEED_LOW, endpoint(kBulkIn, TransferType::bulk, 8), failure(EINVAL)},
        {"bulk above 512 at high speed", RAW_SPEED_HIGH, endpoint(kBulkIn, TransferType::bulk, 1024), failure(EINVAL)},
        {"isochronous above 1023 at full speed", RAW_SPEED_FULL, endpoint(kIsoIn, TransferType::isochronous, 1024),
         failure(EINVAL)},
        {"high bandwidth at full speed", RAW_SPEED_FULL, endpoint(kIsoIn, TransferType::isochronous, 0x1000 | 64),
         failure(EINVAL)},
        {"high bandwidth interrupt at high speed", RAW_SPEED_HIGH,
         endpoint(kInterruptIn, TransferType::interrupt, 0x1000 | 1024), Outcome{}},
        {"interrupt of 8 at low speed", RAW_SPEED_LOW, endpoint(kInterruptIn, TransferType::interrupt, 8), Outcome{}},
    };
    for (const auto& row : rows) {
        // Each row runs a new gadget at its speed; io is released at the row's end, so the next
        // one can run.
        auto io = runGadget(row.speed);
        EXPECT_EQ(outcome(enable(*io, row.descriptor)), row.expected) << row.what;
    }
}

TEST_F(SimulatedUsbHostTest, HandlesAreTheLowestFreeFromZero)
{
    auto io = runGadget();
    EXPECT_EQ(enable(*io, 0x81, TransferType::bulk, 512), 0);
    EXPECT_EQ(enable(*io, 0x02, TransferType::bulk, 512), 1);
    EXPECT_EQ(enable(*io, 0x83, TransferType::interrupt, 64), 2);
    // Enabling an address that is already enabled is EBUSY.
    EXPECT_EQ(outcome(enable(*io, 0x02, TransferType::bulk, 512)), failure(EBUSY)) << "an address enabled twice";
    EXPECT_EQ(io->disableEndpoint(1), 0);
    // The freed handle 1 is reused before any higher one.
    EXPECT_EQ(enable(*io, 0x04, TransferType::bulk, 512), 1);
    for (std::uint8_t number = 5; number <= 15; ++number)
        EXPECT_EQ(enable(*io, number, TransferType::bulk, 512), number - 2);
    EXPECT_EQ(enable(*io, 0x82, TransferType::bulk, 512), 14);
    EXPECT_EQ(outcome(enable(*io, 0x86, TransferType::bulk, 512)), failure(EBUSY)) << "all 15 taken";
}

TEST_F(SimulatedUsbHostTest, RequestsOnUnknownOrDisabledHandlesAreInvalid)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 0);
    ASSERT_EQ(enable(*io, kBulkOut, TransferType::bulk, 512), 1);
    ASSERT_EQ(enable(*io, kIsoIn, TransferType::isochronous, 256), 2);
    ASSERT_EQ(io->disableEndpoint(1), 0);
    std::uint8_t buffer[4] = {};
    // 1 was disabled, 3 was never handed out and 99 is beyond every handle; all four requests fail
    // alike on each.
    for (const std::uint32_t handle : {1u, 3u, 99u}) {
        EXPECT_EQ(outcome(io->writeEndpoint(handle, buffer, 4)), failure(EINVAL)) << handle;
        EXPECT_EQ(outcome(io->readEndpoint(handle, buffer, 4)), failure(EINVAL)) << handle;
        EXPECT_EQ(outcome(io->disableEndpoint(handle)), failure(EINVAL)) << handle;
        EXPECT_EQ(outcome(io->setEndpointHalt(handle)), failure(EINVAL)) << handle;
    }
    EXPECT_EQ(outcome(io->readEndpoint(0, buffer, 4)), failure(EINVAL)) << "a read on an IN endpoint";
    EXPECT_EQ(outcome(io->setEndpointHalt(2)), failure(EINVAL)) << "isochronous endpoints do not halt";
}

TEST_F(SimulatedUsbHostTest, WritesReachTheHostAsPackets)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 0);
    const auto write = [&](std::size_t size) {
        // Each writer keeps its data inside its own thread, so the test goes on while the write
        // blocks.
        return std::make_unique<BlockingRequest>([&io, size] {
            const Bytes data = pattern(size);
            return io->writeEndpoint(0, data.data(), static_cast<std::uint32_t>(size));
        });
    };
    {
        // 1100 bytes go as 512, 512 and a short 76, and the short packet ends the host's 4096-byte
        // read.
        auto writer = write(1100);
        const auto received = host.bulkIn(kBulkIn, 4096);
        EXPECT_EQ(received.status, 0);
        EXPECT_EQ(received.data, pattern(1100)) << "a short packet ends the transfer";
        EXPECT_EQ(writer->result(), Outcome{1100});
    }
    {
        auto writer = write(1024);
        // The host takes 512 at a time; the writer holds the second packet until the next read.
        EXPECT_EQ(host.bulkIn(kBulkIn, 512).data, pattern(512));
        EXPECT_FALSE(writer->finished(kSettle)) << "the write waits until the host has it all";
        EXPECT_EQ(host.bulkIn(kBulkIn, 512).actual, 512u);
        EXPECT_EQ(writer->result(), Outcome{1024});
    }
    {
        // Whole packets do not end a transfer; a zero-length packet does.
        auto writer = write(1024);
        // The 4096-byte read blocks after two whole packets until the zero-length write below ends
        // it; the 1024-byte write completes once the host has both.
        auto received = std::async(std::launch::async, [&] { return host.bulkIn(kBulkIn, 4096); });
        EXPECT_EQ(writer->result(), Outcome{1024});
        auto zeroLength = write(0);
        EXPECT_EQ(received.get().data, pattern(1024));
        EXPECT_EQ(zeroLength->result(), Outcome{0});
    }
    {
        auto writer = write(0);
        // A transfer of 0 bytes asked for 0 completes with no data.
        const auto received = host.bulkIn(kBulkIn, 0);
        EXPECT_EQ(received.status, 0);
        EXPECT_TRUE(received.data.empty());
        EXPECT_EQ(writer->result(), Outcome{0});
    }
    {
        auto writer = write(512);
        // The host asks for 100 of a 512-byte packet: it gets the first 100 and -EOVERFLOW, while
        // the gadget's write counts all 512 as sent.
        const auto received = host.bulkIn(kBulkIn, 100);
        EXPECT_EQ(received.status, -EOVERFLOW);
        EXPECT_EQ(received.data, pattern(100));
        EXPECT_EQ(writer->result(), Outcome{512});
    }
}

TEST_F(SimulatedUsbHostTest, HostPacketsFillTheGadgetsReads)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkOut, TransferType::bulk, 512), 0);
    Bytes buffer(4096);
    // Each read is its own blocking request, ended by signals if no packet comes.
    const auto read = [&](std::uint32_t length) { return await([&] { return io->readEndpoint(0, buffer.data(), length); }); };
    {
        const Bytes data = pattern(1100);
        auto sent = std::async(std::launch::async, [&] { return host.bulkOut(kBulkOut, data); });
        // Each 512-byte read takes one packet: 512, 512, then the 76-byte rest of 1100.
        EXPECT_EQ(read(512), Outcome{512});
        EXPECT_EQ(read(512), Outcome{512});
        EXPECT_EQ(read(512), Outcome{76});
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 76), Bytes(data.begin() + 1024, data.end()));
        EXPECT_EQ(sent.get().actual, 1100u);
    }
    {
        auto sent = std::async(std::launch::async, [&] {
            host.bulkOut(kBulkOut, pattern(1024));
            // The zero-length transfer ends the gadget's read after two whole packets.
            return host.bulkOut(kBulkOut, {});
        });
        EXPECT_EQ(read(4096), Outcome{1024}) << "whole packets, then a zero-length one";
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1024), pattern(1024));
        EXPECT_EQ(sent.get().status, 0);
    }
    {
        auto sent = std::async(std::launch::async, [&] { return host.bulkOut(kBulkOut, pattern(512)); });
        // A 100-byte read meets a 512-byte packet and fails with EOVERFLOW, yet the host's
        // transfer reports success.
        EXPECT_EQ(read(100), failure(EOVERFLOW));
        EXPECT_EQ(sent.get().status, 0);
    }
}

TEST_F(SimulatedUsbHostTest, SignalsEndBlockedRequestsWithEintr)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkOut, TransferType::bulk, 512), 0);
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 1);
    std::uint8_t buffer[512];
    RawGadgetEvent event;
    // One blocked request of each kind: a read with no host data, a write with no host read, a
    // fetch with no event.
    const std::vector<std::pair<const char*, std::function<int()>>> requests{
        {"read", [&] { return io->readEndpoint(0, buffer, sizeof buffer); }},
        {"write", [&] { return io->writeEndpoint(1, buffer, sizeof buffer); }},
        {"event fetch", [&] { return io->fetchEvent(event); }}};
    for (const auto& [name, request] : requests) {
        BlockingRequest blocked(request);
        EXPECT_FALSE(blocked.finished(kSettle)) << name;
        // interrupt() signals the thread until the request returns, which it does with EINTR.
        EXPECT_EQ(blocked.interrupt(), failure(EINTR)) << name;
    }
    // The interrupted write left nothing queued behind.
    EXPECT_EQ(host.bulkIn(kBulkIn, 512, 100ms).status, -ETIMEDOUT);
}

TEST_F(SimulatedUsbHostTest, DisablingAnEndpointEndsItsBlockedRead)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkOut, TransferType::bulk, 512), 0);
    std::uint8_t buffer[512];
    BlockingRequest read([&] { return io->readEndpoint(0, buffer, sizeof buffer); });
    EXPECT_FALSE(read.finished(kSettle));
    // Disabling the endpoint ends its blocked read with ESHUTDOWN.
    EXPECT_EQ(io->disableEndpoint(0), 0);
    ASSERT_TRUE(read.finished());
    EXPECT_EQ(read.result(), failure(ESHUTDOWN));
}

TEST_F(SimulatedUsbHostTest, ClosingTheGadgetFailsTheHostsTransfers)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 0);
    auto pending = std::async(std::launch::async, [&] { return host.bulkIn(kBulkIn, 512, kWait); });
    // Gives the host's transfer time to be waiting before the gadget closes.
    std::this_thread::sleep_for(kSettle);
    // Closing the gadget fails the pending transfer with -ENODEV and disconnects it.
    io.reset();
    EXPECT_EQ(pending.get().status, -ENODEV);
    EXPECT_TRUE(host.waitForDisconnect(kWait));
    EXPECT_FALSE(host.connected());
    EXPECT_FALSE(host.gadgetOpen());
    EXPECT_EQ(host.bulkIn(kBulkIn, 512).status, -ENODEV);
    EXPECT_EQ(host.control(kVendorIn).status, -ENODEV);
    // Without a gadget, reset() reports false.
    EXPECT_FALSE(host.reset());
}

TEST_F(SimulatedUsbHostTest, AHostDisconnectReachesTheGadget)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkOut, TransferType::bulk, 512), 0);
    std::uint8_t buffer[512];
    BlockingRequest read([&] { return io->readEndpoint(0, buffer, sizeof buffer); });
    EXPECT_FALSE(read.finished(kSettle));
    // The disconnect ends the blocked read with ESHUTDOWN and queues a disconnect event; later
    // reads keep failing.
    EXPECT_TRUE(host.disconnect());
    EXPECT_EQ(read.result(), failure(ESHUTDOWN));
    EXPECT_EQ(fetchedType(*io), RAW_EVENT_DISCONNECT);
    EXPECT_EQ(outcome(io->readEndpoint(0, buffer, sizeof buffer)), failure(ESHUTDOWN));
    EXPECT_EQ(host.bulkOut(kBulkOut, {1}).status, -ENODEV);

    // The old gadget is closed first, since a second one cannot run while it does.
    io.reset();
    io = runGadget();
    EXPECT_TRUE(host.connected()) << "a new gadget connects again";
}

TEST_F(SimulatedUsbHostTest, BusEventsReachTheGadgetAndAResetEndsRequests)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 0);
    std::uint8_t buffer[512] = {};
    BlockingRequest write([&] { return io->writeEndpoint(0, buffer, sizeof buffer); });
    EXPECT_FALSE(write.finished(kSettle));
    // The bus reset ends the pending write with ESHUTDOWN.
    EXPECT_TRUE(host.reset());
    EXPECT_EQ(write.result(), failure(ESHUTDOWN));
    EXPECT_TRUE(host.suspend());
    EXPECT_TRUE(host.resume());
    // The events arrive in the order the host caused them.
    for (const std::uint32_t type : {RAW_EVENT_RESET, RAW_EVENT_SUSPEND, RAW_EVENT_RESUME})
        EXPECT_EQ(fetchedType(*io), type);
}

TEST_F(SimulatedUsbHostTest, IsochronousPacketsKeepTheirBounds)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kIsoOut, TransferType::isochronous, kIsoPacketSize), 0);
    ASSERT_EQ(enable(*io, kIsoIn, TransferType::isochronous, kIsoPacketSize), 1);
    std::uint8_t buffer[kIsoPacketSize];
    {
        // Three OUT packets, the middle one empty.
        auto sent = std::async(std::launch::async, [&] { return host.isoOut(kIsoOut, {{1, 2, 3}, {}, {4}}); });
        const auto read = [&] { return await([&] { return io->readEndpoint(0, buffer, sizeof buffer); }); };
        EXPECT_EQ(read(), Outcome{3}) << "each packet ends a read";
        // An empty isochronous packet comes out as ENODATA, not as a read of 0.
        EXPECT_EQ(read(), failure(ENODATA)) << "an empty packet";
        EXPECT_EQ(read(), Outcome{1});
        const auto result = sent.get();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.packets, 3u);
    }
    {
        auto received = std::async(std::launch::async, [&] { return host.isoIn(kIsoIn, 2); });
        // Each write becomes one packet; the zero-length write still makes the second packet the
        // host waits for.
        EXPECT_EQ(await([&] { return io->writeEndpoint(1, buffer, 100); }), Outcome{100});
        EXPECT_EQ(await([&] { return io->writeEndpoint(1, buffer, 0); }), Outcome{0});
        const auto result = received.get();
        EXPECT_EQ(result.status, 0);
        ASSERT_EQ(result.packets.size(), 2u);
        EXPECT_EQ(result.packets[0].size(), 100u);
        EXPECT_TRUE(result.packets[1].empty());
    }
    // A packet one byte over the endpoint's 256 fails with -EMSGSIZE.
    EXPECT_EQ(host.isoOut(kIsoOut, {Bytes(kIsoPacketSize + 1)}).status, -EMSGSIZE);
    EXPECT_EQ(host.bulkIn(kIsoIn, 10).status, -EINVAL) << "a bulk transfer on an isochronous endpoint";
}

TEST_F(SimulatedUsbHostTest, AnInTransferWaitsForItsEndpoint)
{
    auto io = runGadget();
    // The host waits up to kWait for an endpoint not enabled yet.
    auto received = std::async(std::launch::async, [&] { return host.bulkIn(kBulkIn, 64, kWait); });
    EXPECT_EQ(received.wait_for(kSettle), std::future_status::timeout);
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 0);
    const Bytes data = pattern(10);
    EXPECT_EQ(await([&] { return io->writeEndpoint(0, data.data(), 10); }), Outcome{10});
    EXPECT_EQ(received.get().data, data);
    // 0x85 is never enabled, so the 100 ms wait runs out.
    EXPECT_EQ(host.bulkIn(0x85, 64, 100ms).status, -ETIMEDOUT) << "an endpoint that never comes";
}

TEST_F(SimulatedUsbHostTest, AHaltStallsTheHostUntilItClearsIt)
{
    auto io = runGadget();
    ASSERT_EQ(enable(*io, kBulkIn, TransferType::bulk, 512), 0);
    // A gadget-side halt stalls every host transfer with -EPIPE until the host clears it.
    EXPECT_EQ(io->setEndpointHalt(0), 0);
    EXPECT_EQ(host.bulkIn(kBulkIn, 512).status, -EPIPE);
    EXPECT_EQ(host.bulkIn(kBulkIn, 512).status, -EPIPE) << "the halt stays";
    EXPECT_TRUE(host.endpoints().front().halted);
    EXPECT_EQ(host.clearHalt(kBulkIn), 0);
    const Bytes data = pattern(3);
    // After the clear, data flows again.
    BlockingRequest write([&] { return io->writeEndpoint(0, data.data(), 3); });
    EXPECT_EQ(host.bulkIn(kBulkIn, 512).data, data);
    EXPECT_EQ(write.result(), Outcome{3});
}

// The exercise of qnclient-sim's host

// A queue between the two threads of the echo, ended by an empty optional.
class PacketQueue {
public:
    // put(std::nullopt) is the end mark.
    void put(std::optional<Bytes> packet)
    {
        std::lock_guard lock(mutex_);
        packets_.push_back(std::move(packet));
        ready_.notify_one();
    }
    std::optional<Bytes> take()
    {
        std::unique_lock lock(mutex_);
        // Blocks until something is queued; packets leave in the order put.
        ready_.wait(lock, [&] { return !packets_.empty(); });
        auto packet = std::move(packets_.front());
        packets_.pop_front();
        return packet;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::optional<Bytes>> packets_;
};

// The test device's functions: bulk OUT packets come back on bulk IN, the interrupt
// endpoint gives numbered reports, isochronous IN gives 100-byte packets and isochronous OUT
// packets are counted.
class DeviceFunctions {
public:
    DeviceFunctions(SimulatedUsbHost& host, RawGadgetIo& io) : host_(host), io_(io) {}
    // stop_ first for the loops, then the end mark for echoIn, whose wait on the queue does not
    // end by a signal alone, then each thread is signalled and joined.
    ~DeviceFunctions()
    {
        stop_ = true;
        echoes_.put(std::nullopt);
        for (auto& thread : threads_)
            thread->end();
    }

    // Each function runs on its own thread, which first waits for its endpoint to be enabled.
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
        // Without a handle after kWait the loop is skipped and the thread ends.
        const auto handle = waitForHandle(host_, kBulkOut);
        Bytes buffer(512);
        while (handle && !stop_) {
            const int size = io_.readEndpoint(*handle, buffer.data(), 512);
            // Failed reads, such as ones a signal or a reset ends, are retried until stop_; each
            // packet read goes whole to echoIn.
            if (size >= 0)
                echoes_.put(Bytes(buffer.begin(), buffer.begin() + size));
        }
    }

    void echoIn()
    {
        const auto handle = waitForHandle(host_, kBulkIn);
        // No stop_ check: only the end mark ends it. Packets go back in the order read.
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
        for (std::uint8_t number = 0; handle && !stop_;) {
            const Bytes report(8, number);
            // The number only advances when a whole 8-byte report went out, so the host sees
            // reports 0, 1, 2 in turn, each of 8 equal bytes.
            if (io_.writeEndpoint(*handle, report.data(), 8) == 8)
                ++number;
        }
    }

    void isoIn()
    {
        const auto handle = waitForHandle(host_, kIsoIn);
        const Bytes packet = pattern(100);
        // Writes 100-byte packets for as long as the host takes them; results are ignored.
        while (handle && !stop_)
            io_.writeEndpoint(*handle, packet.data(), 100);
    }

    void isoOut()
    {
        const auto handle = waitForHandle(host_, kIsoOut);
        Bytes buffer(kIsoPacketSize);
        while (handle && !stop_) {
            const int size = io_.readEndpoint(*handle, buffer.data(), kIsoPacketSize);
            // A read of an empty packet is recorded as -ENODATA; other failures are not recorded.
            if (size >= 0 || errno == ENODATA) {
                std::lock_guard lock(mutex_);
                isoOutReads_.push_back(size >= 0 ? size : -errno);
            }
        }
    }

    SimulatedUsbHost& host_;
    RawGadgetIo& io_;
    std::atomic<bool> stop_{false};
    PacketQueue echoes_;
    mutable std::mutex mutex_;
    std::vector<int> isoOutReads_;
    // threads_ is the last member, so it is destroyed first of all, after the destructor body has
    // already ended every thread.
    std::vector<std::unique_ptr<GadgetThread>> threads_;
};

bool waitForReport(const std::filesystem::path& path, const std::string& line)
{
    // Polls the file every 5 ms for up to 2 × kWait, 10 seconds; the newline keeps a longer line
    // that starts with the text from matching.
    const auto deadline = Clock::now() + 2 * kWait;
    while (Clock::now() < deadline) {
        if (readFile(path).find(line + "\n") != std::string::npos)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(SimulatedUsbHostTest, TheExerciseReportsEachResultOfAConnection)
{
    TempDir dir;
    const auto report = dir.path / "host-report";
    // A host of its own, with default options, which the exercise drives.
    SimulatedUsbHost exercised;
    HostExercise exercise(exercised, report.string());
    std::vector<int> isoOutReads;
    {
        // The gadget and its functions live in this block; leaving it closes the gadget, which the
        // report then records as disconnected.
        TestGadget gadget(exercised, testDevice());
        DeviceFunctions functions(exercised, gadget.io());
        functions.start();
        ASSERT_TRUE(waitForReport(report, "exercise done")) << readFile(report);
        // Taken before the functions' threads end.
        isoOutReads = functions.isoOutReads();
    }
    ASSERT_TRUE(waitForReport(report, "disconnected")) << readFile(report);

    std::string expected = "enumerated speed=3 vid=1d6b pid=0104 configuration=1 manufacturer=\"" + kManufacturerUtf8 +
                           "\" product=\"" + kProductUtf8 + "\" serial=\"SER-1\"\n";
    // The echo sizes cover no data, one short packet, the edges 511, 512 and 513 of a packet, and
    // transfers of many packets.
    for (const int size : {0, 1, 511, 512, 513, 2048, 10000})
        expected += "bulk-echo out=0x02 in=0x81 size=" + std::to_string(size) + " ok\n";
    // 20 isochronous IN packets of 100 bytes from isoIn give 2000 bytes; the three reports are
    // those numbered 0 to 2.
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
    // Every fifth isochronous OUT packet arrives empty as -ENODATA; the rest are full 256-byte
    // packets.
    for (int packet = 1; packet <= 20; ++packet)
        expectedReads.push_back(packet % 5 == 0 ? -ENODATA : kIsoPacketSize);
    EXPECT_EQ(isoOutReads, expectedReads);
}

TEST_F(SimulatedUsbHostTest, TheExerciseReportsAFailedEnumerationAndEndsWithTheHost)
{
    TempDir dir;
    const auto report = dir.path / "host-report";
    // Host and exercise are held by pointers so the exercise can be destroyed alone while the
    // gadget still runs.
    auto exercised = std::make_unique<SimulatedUsbHost>(HostOptions{kHostTimeout, kHostTimeout});
    auto exercise = std::make_unique<HostExercise>(*exercised, report.string());
    Descriptors stalledDevice = testDevice();
    stalledDevice.stalled = {kDeviceDescriptor << 8};
    TestGadget gadget(*exercised, stalledDevice);
    // The stalled device descriptor makes enumeration fail; the report carries the host's reason.
    ASSERT_TRUE(waitForReport(report, "enumeration failed device descriptor read/64, error -32"));
    const auto start = Clock::now();
    exercise.reset();
    // Destroying the exercise must not wait out a host time-out.
    EXPECT_LT(Clock::now() - start, kHostTimeout) << "shutting down ends the exercise at once";
    EXPECT_FALSE(exercised->connected());
}

} // namespace
