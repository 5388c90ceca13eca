/*
 * Shared helpers for the simulated-host tests. Gadget roles run on threads of their own; each
 * thread is sent SIGUSR1 repeatedly until its body has returned, and a blocking request stores its
 * result and errno for the test to compare. testDevice builds device, configuration, BOS and
 * string descriptors. TestGadget answers endpoint-0 control requests from such descriptors on its
 * own thread, enabling and disabling endpoints as the host selects settings. The fixture installs
 * the signal handler in SetUp, before any thread can be signalled, and owns the host that every
 * gadget opens.
 */
#include "qngadget/sim/SimulatedUsbHostFixture.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/WaitUntil.h"
#include "support/AppendBytes.h"

namespace simhosttest {

namespace {

// Does nothing. Installing it keeps SIGUSR1 from ending the process with its default action, so
// GadgetThread::end can send it freely.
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
    // The action is process-wide, and SetUp installs it again before each test, which only sets
    // the same action once more.
    sigaction(SIGUSR1, &action, nullptr);
}

// Builds a string descriptor: a length byte, the type, then each UTF-16 code unit in little-endian
// order. E.g. u"SER-1" has 5 units, so the length is 2 + 10 = 12. A character outside the 16-bit
// range counts as two units.
Bytes stringDescriptor(const std::u16string& text)
{
    Bytes bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), kStringDescriptor};
    for (const char16_t unit : text) {
        bytes.push_back(low(unit));
        bytes.push_back(high(unit));
    }
    return bytes;
}

} // namespace

// The thread starts at once, and finished_ is set only after body has returned. finished_ is
// declared before thread_, so it exists before the thread can set it.
GadgetThread::GadgetThread(std::function<void()> body)
    : thread_([this, body = std::move(body)] {
          body();
          finished_ = true;
      })
{
}

bool GadgetThread::waitFinished(std::chrono::milliseconds timeout) const
{
    return testsupport::waitUntil([this] { return finished_.load(); }, timeout);
}

// Signals the thread every millisecond until its body has returned, then joins it. After kWait (5
// s) it aborts the process instead of hanging in join. A second call returns at once, because the
// joined thread is no longer joinable.
void GadgetThread::end()
{
    if (!thread_.joinable())
        return;
    const auto deadline = Clock::now() + kWait;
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

// errno is read only for a negative result, so a success always records error 0. errno is per
// thread, so this must run on the request's own thread, right after the request.
Outcome outcome(int result)
{
    return {result, result < 0 ? errno : 0};
}

Outcome failure(int error)
{
    return {-1, error};
}

// outcome_ is declared before thread_, so it is constructed before the request thread writes it.
// It is read only after end() has joined that thread.
BlockingRequest::BlockingRequest(std::function<int()> request)
    : thread_([this, request = std::move(request)] { outcome_ = outcome(request()); })
{
}

// Waits up to kWait for the request to return by itself and ignores whether it did. end() then
// returns only after the body has stored outcome_, so the returned outcome is always the request's
// own.
Outcome BlockingRequest::result()
{
    finished();
    return interrupt();
}

// Signals at once without waiting first, for a request that a test expects to stay blocked.
Outcome BlockingRequest::interrupt()
{
    thread_.end();
    return outcome_;
}

// The BlockingRequest is a temporary. Its destructor calls end() again, which returns at once
// because the thread has already been joined.
Outcome await(std::function<int()> request)
{
    return BlockingRequest(std::move(request)).result();
}

// Any non-zero result of fetchEvent yields no event, including one that ends because of the
// interrupt after kWait.
std::optional<RawGadgetEvent> fetch(RawGadgetIo& io)
{
    RawGadgetEvent event;
    if (await([&] { return io.fetchEvent(event); }).result != 0)
        return std::nullopt;
    return event;
}

std::uint32_t fetchedType(RawGadgetIo& io)
{
    const auto event = fetch(io);
    return event ? event->type : 0;
}

std::uint8_t low(unsigned value)
{
    return static_cast<std::uint8_t>(value);
}

std::uint8_t high(unsigned value)
{
    return static_cast<std::uint8_t>(value >> 8);
}

// A 7-byte standard endpoint descriptor (length, type, address, attributes, wMaxPacketSize
// little-endian, interval), followed by zero bytes. E.g. packetField 512 gives the bytes 0x00,
// 0x02.
std::array<std::uint8_t, kRawEndpointDescriptorSize> endpoint(std::uint8_t address, TransferType type,
                                                               std::uint16_t packetField, std::uint8_t interval)
{
    return {7, kEndpointDescriptor, address, static_cast<std::uint8_t>(type), low(packetField), high(packetField),
            interval, 0, 0};
}

// Copies the array into a local buffer, passes that to enableEndpoint and returns its result
// unchanged.
int enable(RawGadgetIo& io, const std::array<std::uint8_t, kRawEndpointDescriptorSize>& bytes)
{
    std::uint8_t descriptor[kRawEndpointDescriptorSize];
    std::copy(bytes.begin(), bytes.end(), descriptor);
    return io.enableEndpoint(descriptor);
}

int enable(RawGadgetIo& io, std::uint8_t address, TransferType type, std::uint16_t packetField)
{
    return enable(io, endpoint(address, type, packetField));
}

// Byte i is i * 3 + seed modulo 256, so pattern(m) is a prefix of pattern(n) for m < n. E.g.
// pattern(4) is 0, 3, 6, 9.
Bytes pattern(std::size_t size, unsigned seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 3 + seed);
    return bytes;
}

// Polls host.endpoints() until an entry with this address appears and takes its handle. If kWait
// passes first, the result is empty.
std::optional<std::uint32_t> waitForHandle(const SimulatedUsbHost& host, std::uint8_t address)
{
    std::optional<std::uint32_t> handle;
    testsupport::waitUntil(
        [&] {
            for (const auto& enabled : host.endpoints()) {
                if (enabled.address == address) {
                    handle = enabled.handle;
                    return true;
                }
            }
            return false;
        },
        kWait);
    return handle;
}

Descriptors testDevice(std::uint16_t usbVersion, std::uint8_t controlPacketSize, std::uint16_t bulkPacketSize)
{
    // A 9-byte interface descriptor with class 0xff and zero subclass, protocol and string index.
    const auto interface = [](std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints) {
        return Bytes{9, kInterfaceDescriptor, number, alternate, endpoints, 0xff, 0, 0, 0};
    };
    // Appends only the first more[0] bytes, the descriptor's own length, so a 9-byte endpoint
    // array adds its 7 standard bytes.
    const auto add = [](Bytes& to, const auto& more) {
        testsupport::appendBytes(to, more.begin(), more.begin() + more[0]);
    };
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
    // wTotalLength is the 9-byte header plus the body. Four interfaces of 9 bytes and five
    // endpoints of 7 bytes make a body of 71 bytes, so the total is 80.
    const auto total = static_cast<std::uint16_t>(9 + body.size());
    Descriptors descriptors;
    // Strings 1, 2 and 3 name the manufacturer, the product and the serial number.
    descriptors.device = {18, kDeviceDescriptor, low(usbVersion), high(usbVersion), 0, 0, 0, controlPacketSize,
                          low(kVendor), high(kVendor), low(kProduct), high(kProduct), 0x00, 0x01, 1, 2, 3, 1};
    // bNumInterfaces is 3 and the configuration value is 1. answer() reads byte 4 back as the
    // interface count and byte 8 as the value it passes to vbusDraw.
    descriptors.configuration = {9, kConfigurationDescriptor, low(total), high(total), 3, 1, 0, 0x80, kMaxPower};
    descriptors.configuration.insert(descriptors.configuration.end(), body.begin(), body.end());
    // A BOS descriptor with a USB 2.0 extension.
    descriptors.bos = {5, kBosDescriptor, 12, 0, 1, 7, 0x10, 2, 0, 0, 0, 0};
    // String 0 lists a single language, kEnglish. The product name's last character lies outside
    // the 16-bit range and takes two code units.
    descriptors.strings = {{0, {4, kStringDescriptor, low(kEnglish), high(kEnglish)}},
                           {1, stringDescriptor(u"Gr\u00fc\u00dfe GmbH")},
                           {2, stringDescriptor(u"Widget \U0001F600")},
                           {3, stringDescriptor(u"SER-1")}};
    return descriptors;
}


// Uses EXPECT rather than ASSERT, so a failed init or run fails the test but still returns the io.
std::unique_ptr<RawGadgetIo> openRunning(SimulatedUsbHost& host, std::uint8_t speed)
{
    auto io = host.open();
    EXPECT_EQ(io->init("dummy_udc", "dummy_udc.0", speed), 0);
    EXPECT_EQ(io->run(), 0);
    return io;
}

// Members are initialised in declaration order. io_ is open and running and descriptors_ is set
// before ep0_ starts the thread that uses both.
TestGadget::TestGadget(SimulatedUsbHost& host, Descriptors descriptors, std::uint8_t speed)
    : io_(openRunning(host, speed)), descriptors_(std::move(descriptors)), ep0_([this] { answerEvents(); })
{
}

// stop_ is set first, so once a signal makes fetchEvent fail with EINTR the loop exits instead of
// fetching again.
TestGadget::~TestGadget()
{
    stop_ = true;
    ep0_.end();
}

// Returns a copy taken under the lock, because the endpoint-0 thread appends to the list
// meanwhile.
std::vector<std::uint32_t> TestGadget::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<SetupPacket> TestGadget::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

// A fetch that fails with EINTR goes back to the stop_ check, and any other error ends the thread.
// Each event's type is recorded, and for a control event its setup packet too, before the request
// is answered.
void TestGadget::answerEvents()
{
    while (!stop_) {
        RawGadgetEvent event;
        if (io_->fetchEvent(event) != 0) {
            if (errno != EINTR)
                return;
            continue;
        }
        const auto setup = SetupPacket::fromBytes(event.data);
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event.type);
            if (event.type == RAW_EVENT_CONTROL)
                requests_.push_back(setup);
        }
        if (event.type == RAW_EVENT_CONTROL)
            answer(setup);
    }
}

// Handles GET_DESCRIPTOR in the device-to-host direction, and SET_CONFIGURATION and SET_INTERFACE
// in the host-to-device direction. Every other request, including these three with the other
// direction, is stalled.
void TestGadget::answer(const SetupPacket& setup)
{
    if (setup.request == kGetDescriptor && setup.deviceToHost()) {
        const Bytes* found = descriptor(setup.value);
        if (!found || descriptors_.stalled.count(setup.value)) {
            io_->ep0Stall();
            return;
        }
        // Sends at most wLength bytes. The third argument is true when the descriptor is shorter
        // than asked for. E.g. the 18-byte device descriptor asked for with wLength 64 sends 18
        // bytes with the flag set; asked for with 8, it sends 8 bytes without it.
        const auto length = std::min<std::uint32_t>(found->size(), setup.length);
        io_->ep0Write(found->data(), length, length < setup.length);
    } else if (setup.request == kSetConfiguration && !setup.deviceToHost()) {
        // Each interface that byte 4 of the configuration counts is set to alternate setting 0
        // before configure() is called.
        for (std::uint8_t interface = 0; interface < descriptors_.configuration[4]; ++interface)
            selectSetting(interface, 0);
        io_->configure();
        io_->vbusDraw(descriptors_.configuration[8]);
        // A zero-length read completes a request that has no data stage.
        io_->ep0Read(nullptr, 0);
    } else if (setup.request == kSetInterface && !setup.deviceToHost()) {
        // wIndex carries the interface and wValue the alternate setting.
        selectSetting(static_cast<std::uint8_t>(setup.index), static_cast<std::uint8_t>(setup.value));
        io_->ep0Read(nullptr, 0);
    } else {
        io_->ep0Stall();
    }
}

// The high byte of wValue is the descriptor type and the low byte the index. Device and BOS ignore
// the index, the configuration answers only index 0, and a string index missing from strings gives
// null, which answer() stalls. E.g. 0x0302 is string 2.
const Bytes* TestGadget::descriptor(std::uint16_t value) const
{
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

// First disables the endpoints this interface had enabled. It then walks the configuration by each
// descriptor's length byte and enables every endpoint that follows an interface descriptor with
// this number and alternate setting, up to the next interface descriptor.
void TestGadget::selectSetting(std::uint8_t interface, std::uint8_t alternate)
{
    for (const std::uint32_t handle : handles_[interface])
        io_->disableEndpoint(handle);
    handles_[interface].clear();
    const Bytes& set = descriptors_.configuration;
    bool inSetting = false;
    // The walk stops where fewer than 2 bytes remain, or at a length below 2, which would never
    // advance the offset.
    for (std::size_t offset = 0; offset + 2 <= set.size() && set[offset] >= 2; offset += set[offset]) {
        if (set[offset + 1] == kInterfaceDescriptor)
            inSetting = set[offset + 2] == interface && set[offset + 3] == alternate;
        if (set[offset + 1] == kEndpointDescriptor && inSetting) {
            std::uint8_t descriptor[kRawEndpointDescriptorSize] = {};
            std::copy(set.begin() + offset, set.begin() + offset + set[offset], descriptor);
            const int handle = io_->enableEndpoint(descriptor);
            // A failed enable is left out of handles_, so it is never disabled later.
            if (handle >= 0)
                handles_[interface].push_back(static_cast<std::uint32_t>(handle));
        }
    }
}

// Packs the type into the high byte of wValue and the index into the low byte, the reverse of
// descriptor(). E.g. type 3 with index 2 gives 0x0302.
SetupPacket getDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t length, std::uint16_t language)
{
    return {kDeviceToHost, kGetDescriptor, static_cast<std::uint16_t>(type << 8 | index), language, length};
}

void SimulatedUsbHostTest::SetUp()
{
    installSignalHandler();
}

// Fails the test, without stopping it, when the first event is not a connect.
std::unique_ptr<RawGadgetIo> SimulatedUsbHostTest::runGadget(std::uint8_t speed)
{
    auto io = openRunning(host, speed);
    EXPECT_EQ(fetchedType(*io), RAW_EVENT_CONNECT);
    return io;
}

// Blocks as fetch does. A non-control event is consumed and also gives no value.
std::optional<SetupPacket> SimulatedUsbHostTest::nextControl(RawGadgetIo& io)
{
    const auto event = fetch(io);
    if (!event || event->type != RAW_EVENT_CONTROL)
        return std::nullopt;
    return SetupPacket::fromBytes(event->data);
}

// setup and out are copied into the task. A future from std::async waits for the transfer in its
// destructor, so dropping it blocks until the host call ends.
std::future<ControlResult> SimulatedUsbHostTest::startControl(const SetupPacket& setup, Bytes out)
{
    return std::async(std::launch::async, [this, setup, out] { return host.control(setup, out); });
}

} // namespace simhosttest
