/*
 * Runs a background thread that waits for each connection on the simulated host, enumerates the
 * device and exercises its endpoints. Each step is logged as a line appended to a report file. The
 * selected configuration's descriptors are parsed into alternate settings and grouped by
 * interface. For each interface one setting is chosen, which may need SET_INTERFACE, and it then
 * gets bulk echo, interrupt reads and isochronous transfers. Every step first checks that the
 * connection number has not changed, so a disconnect or reconnect stops the exercise. The
 * destructor shuts the host down before joining the thread.
 */
#include "qngadget/sim/HostExercise.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>

#include "app/SystemErrorText.h"
#include "app/ThreadStart.h"

namespace usbsim {

namespace {

// Between connections the thread waits this long at a time; shutting down ends the wait.
constexpr std::chrono::hours kIdleWait{1};
// Sets the number of reads per interrupt IN endpoint, the number of isochronous packets per
// transfer, the period of empty OUT packets, and the largest bulk echo size.
constexpr int kInterruptReports = 3;
constexpr std::size_t kIsoPackets = 20;
constexpr std::size_t kIsoEmptyEvery = 5;
constexpr std::size_t kLargeEcho = 10000;

// Holds the fields of one endpoint descriptor that the exercise needs.
struct EndpointDescriptor {
    std::uint8_t address = 0;
    TransferType type = TransferType::bulk;
    // Only the low 11 bits are kept, so bytes 0x00 0x02 give 512.
    std::uint16_t maxPacketSize = 0; // low 11 bits
    bool in() const { return (address & kEndpointIn) != 0; }
};

struct AlternateSetting {
    std::uint8_t interface = 0;
    std::uint8_t alternate = 0;
    std::vector<EndpointDescriptor> endpoints;
};

// The interfaces' settings in a configuration's descriptor set, in order. The walk stops
// at a descriptor that is too short or runs past the end.
std::vector<AlternateSetting> alternateSettings(const std::vector<std::uint8_t>& set)
{
    std::vector<AlternateSetting> settings;
    // The walk needs at least 2 bytes left for length and type, and advances by each descriptor's
    // own length.
    for (std::size_t offset = 0; offset + 2 <= set.size();) {
        const std::size_t length = set[offset];
        if (length < 2 || offset + length > set.size())
            break;
        const std::uint8_t type = set[offset + 1];
        if (type == kInterfaceDescriptor && length >= 9) {
            // Interface number and alternate setting are read from offsets 2 and 3 of an interface
            // descriptor.
            settings.push_back({set[offset + 2], set[offset + 3], {}});
        } else if (type == kEndpointDescriptor && length >= 7 && !settings.empty()) {
            // Offset 2 holds the address. The low 2 bits of offset 3 give the transfer type.
            // Offsets 4 and 5 hold the little-endian packet size. An endpoint seen before any
            // interface is skipped.
            settings.back().endpoints.push_back({set[offset + 2], static_cast<TransferType>(set[offset + 3] & 3),
                                                 static_cast<std::uint16_t>((set[offset + 4] | set[offset + 5] << 8) &
                                                                            0x7ff)});
        }
        offset += length;
    }
    return settings;
}

// Picks the descriptor set whose configuration value at offset 5 equals the value the device was
// set to. Returns null when none matches, and then no interface is exercised.
const std::vector<std::uint8_t>* configurationSet(const EnumeratedDevice& device)
{
    for (const auto& set : device.configurations) {
        if (set.size() > 5 && set[5] == device.configuration)
            return &set;
    }
    return nullptr;
}

// Zero-pads to the given number of hex digits, so hex(10, 4) gives "000a".
std::string hex(unsigned value, int digits)
{
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%0*x", digits, value);
    return text.data();
}

std::string hexBytes(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    for (const auto byte : bytes)
        text += hex(byte, 2);
    return text;
}

std::string endpointText(std::uint8_t address)
{
    return "0x" + hex(address, 2);
}

// Escapes quotes and backslashes, and writes control characters as \x with two digits, so a
// newline becomes \x0a.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (static_cast<unsigned char>(c) < 0x20)
            out += "\\x" + hex(static_cast<unsigned char>(c), 2);
        else
            out += c;
    }
    return out + "\"";
}

std::string status(int value)
{
    return "status=" + std::to_string(value);
}

// Byte i is (i * 7 + seed) truncated to 8 bits, so size 3 with seed 1 gives 1, 8, 15.
std::vector<std::uint8_t> pattern(std::size_t size, std::size_t seed)
{
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return data;
}

// The exercise of one connection; each step gives its report line.
class ConnectionExercise {
public:
    ConnectionExercise(SimulatedUsbHost& host, std::uint64_t connection, std::function<void(const std::string&)> report)
        : host_(host), connection_(connection), report_(std::move(report))
    {
    }

    void run();

private:
    // The host's connection number changes when the device goes away or comes back, which tells
    // every step to stop.
    bool present() const { return host_.connectionNumber() == connection_; }
    void exerciseInterface(const std::vector<const AlternateSetting*>& settings);
    const AlternateSetting* chooseSetting(const std::vector<const AlternateSetting*>& settings);
    void exerciseSetting(const AlternateSetting& setting);
    void bulkEcho(const EndpointDescriptor& out, const EndpointDescriptor& in);
    std::string echoFailure(const EndpointDescriptor& out, const EndpointDescriptor& in, std::size_t size);
    void interruptIn(const EndpointDescriptor& endpoint);
    void isoIn(const EndpointDescriptor& endpoint);
    void isoOut(const EndpointDescriptor& endpoint);

    SimulatedUsbHost& host_;
    const std::uint64_t connection_;
    const std::function<void(const std::string&)> report_;
};

void ConnectionExercise::run()
{
    std::string error;
    // Any enumeration error text comes back through error, and a failure ends the exercise after a
    // single report line.
    const auto device = host_.enumerate(&error);
    if (!device) {
        report_("enumeration failed " + error);
        return;
    }
    report_("enumerated speed=" + std::to_string(device->speed) + " vid=" + hex(device->idVendor(), 4) +
            " pid=" + hex(device->idProduct(), 4) + " configuration=" + std::to_string(device->configuration) +
            " manufacturer=" + quoted(device->manufacturer) + " product=" + quoted(device->product) +
            " serial=" + quoted(device->serial));
    const auto* set = configurationSet(*device);
    const auto settings = set ? alternateSettings(*set) : std::vector<AlternateSetting>{};
    // Interfaces in the order of their first descriptor, each with its settings.
    std::vector<std::vector<const AlternateSetting*>> interfaces;
    // Maps each interface number to its index in interfaces, so a number seen again appends to its
    // existing group. For example, settings 0/0, 1/0, 1/1 give [[0/0], [1/0, 1/1]].
    std::map<std::uint8_t, std::size_t> positions;
    for (const auto& setting : settings) {
        const auto [position, added] = positions.try_emplace(setting.interface, interfaces.size());
        if (added)
            interfaces.emplace_back();
        // The pointers stay valid because settings is const and outlives this loop.
        interfaces[position->second].push_back(&setting);
    }
    for (const auto& interface : interfaces) {
        if (!present())
            return;
        exerciseInterface(interface);
    }
    if (present())
        report_("exercise done");
}

void ConnectionExercise::exerciseInterface(const std::vector<const AlternateSetting*>& settings)
{
    if (const AlternateSetting* setting = chooseSetting(settings))
        exerciseSetting(*setting);
}

// Alternate setting 0, or the first with endpoints when 0 has none; null when switching
// to it failed.
const AlternateSetting* ConnectionExercise::chooseSetting(const std::vector<const AlternateSetting*>& settings)
{
    // Each group holds at least one setting, so front() is safe when no alternate 0 exists.
    const auto zero = std::find_if(settings.begin(), settings.end(),
                                   [](const AlternateSetting* setting) { return setting->alternate == 0; });
    const AlternateSetting* current = zero != settings.end() ? *zero : settings.front();
    if (!current->endpoints.empty())
        return current;
    const auto other = std::find_if(settings.begin(), settings.end(),
                                    [](const AlternateSetting* setting) { return !setting->endpoints.empty(); });
    // When no setting has endpoints, the current one is returned without SET_INTERFACE, and
    // nothing is exercised.
    if (other == settings.end())
        return current;
    const AlternateSetting& chosen = **other;
    const std::string line = "set-interface interface=" + std::to_string(chosen.interface) +
                             " alternate=" + std::to_string(chosen.alternate);
    // Sends SET_INTERFACE to the interface recipient, with the alternate as wValue and the
    // interface as wIndex.
    const int result =
        host_.control({kRecipientInterface, kSetInterface, chosen.alternate, chosen.interface, 0}).status;
    report_(line + (result == 0 ? " ok" : " failed " + status(result)));
    return result == 0 ? &chosen : nullptr;
}

void ConnectionExercise::exerciseSetting(const AlternateSetting& setting)
{
    const auto& endpoints = setting.endpoints;
    const auto firstBulk = [&](bool in) {
        return std::find_if(endpoints.begin(), endpoints.end(), [&](const EndpointDescriptor& endpoint) {
            return endpoint.type == TransferType::bulk && endpoint.in() == in;
        });
    };
    // Bulk echo uses only the first bulk OUT endpoint and the first bulk IN endpoint; the loop
    // below handles interrupt IN and isochronous endpoints.
    const auto bulkOut = firstBulk(false);
    const auto bulkIn = firstBulk(true);
    if (bulkOut != endpoints.end() && bulkIn != endpoints.end())
        bulkEcho(*bulkOut, *bulkIn);
    for (const auto& endpoint : endpoints) {
        if (!present())
            return;
        if (endpoint.type == TransferType::interrupt && endpoint.in())
            interruptIn(endpoint);
        else if (endpoint.type == TransferType::isochronous)
            endpoint.in() ? isoIn(endpoint) : isoOut(endpoint);
    }
}

void ConnectionExercise::bulkEcho(const EndpointDescriptor& out, const EndpointDescriptor& in)
{
    const std::size_t mps = out.maxPacketSize;
    // The sizes probe around the OUT packet size, so 512 gives 0, 1, 511, 512, 513, 2048 and
    // 10000.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, mps - 1, mps, mps + 1, 4 * mps, kLargeEcho}) {
        if (!present())
            return;
        const std::string failure = echoFailure(out, in, size);
        report_("bulk-echo out=" + endpointText(out.address) + " in=" + endpointText(in.address) +
                " size=" + std::to_string(size) + (failure.empty() ? " ok" : " failed " + failure));
    }
}

// Empty when the data came back.
std::string ConnectionExercise::echoFailure(const EndpointDescriptor& out, const EndpointDescriptor& in,
                                            std::size_t size)
{
    // Each size is used as its own seed, so different sizes send different bytes.
    const auto data = pattern(size, size);
    const auto sent = host_.bulkOut(out.address, data);
    if (sent.status != 0)
        return "out " + status(sent.status);
    const auto received = host_.bulkIn(in.address, size);
    if (received.status != 0)
        return "in " + status(received.status);
    // The length check comes before std::mismatch, which reads received.data up to data's size.
    if (received.data.size() != size)
        return "in length=" + std::to_string(received.data.size());
    const auto differs = std::mismatch(data.begin(), data.end(), received.data.begin());
    if (differs.first != data.end())
        return "in data differs at byte " + std::to_string(differs.first - data.begin());
    return {};
}

void ConnectionExercise::interruptIn(const EndpointDescriptor& endpoint)
{
    const std::string line = "interrupt-in ep=" + endpointText(endpoint.address);
    for (int report = 0; report < kInterruptReports && present(); ++report) {
        // Interrupt IN is read through bulkIn, asking for one packet of the endpoint's size.
        const auto received = host_.bulkIn(endpoint.address, endpoint.maxPacketSize);
        report_(line + (received.status == 0 ? " report=" + hexBytes(received.data) : " failed " + status(received.status)));
    }
}

void ConnectionExercise::isoIn(const EndpointDescriptor& endpoint)
{
    const auto received = host_.isoIn(endpoint.address, kIsoPackets);
    std::size_t bytes = 0;
    // Sums the bytes of every packet that arrived, including on failure, though only the packet
    // count is printed then.
    for (const auto& packet : received.packets)
        bytes += packet.size();
    const std::string line = "iso-in ep=" + endpointText(endpoint.address);
    if (received.status == 0)
        report_(line + " packets=" + std::to_string(received.packets.size()) + " bytes=" + std::to_string(bytes));
    else
        report_(line + " failed " + status(received.status) + " packets=" + std::to_string(received.packets.size()));
}

void ConnectionExercise::isoOut(const EndpointDescriptor& endpoint)
{
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t i = 0; i < kIsoPackets; ++i)
        packets.push_back(pattern((i + 1) % kIsoEmptyEvery == 0 ? 0 : endpoint.maxPacketSize, i));
    const auto sent = host_.isoOut(endpoint.address, packets);
    const std::string line = "iso-out ep=" + endpointText(endpoint.address);
    if (sent.status == 0)
        report_(line + " packets=" + std::to_string(sent.packets) + " ok");
    else
        report_(line + " failed " + status(sent.status) + " packets=" + std::to_string(sent.packets));
}

} // namespace

HostExercise::HostExercise(SimulatedUsbHost& host, const std::string& reportPath) : host_(host)
{
    // Without a path no file is opened, and report() then writes nothing.
    if (!reportPath.empty())
        report_.open(reportPath, std::ios::app);
    // A failure to start the thread is printed to stderr only, and the object still exists without
    // a running thread.
    if (const int error = startThread(thread_, &HostExercise::run, this); error != 0)
        std::fprintf(stderr, "Error %d starting the simulated host thread, %s\n", error,
                     systemErrorText(error).c_str());
}

HostExercise::~HostExercise()
{
    // Shutting down first ends the thread's waits, so the join below can return.
    host_.shutDown();
    if (thread_.joinable())
        thread_.join();
}

void HostExercise::run()
{
    while (!host_.isShutDown()) {
        // The wait returns periodically even without a connection, which lets the loop re-check
        // for shutdown.
        if (!host_.waitForConnect(kIdleWait))
            continue;
        const std::uint64_t connection = host_.connectionNumber();
        // A connection number of 0 is skipped and no exercise runs.
        if (connection == 0)
            continue;
        ConnectionExercise(host_, connection, [this](const std::string& line) { report(line); }).run();
        // Waits until this particular connection ends before waiting for the next one.
        while (!host_.waitForDisconnect(kIdleWait, connection)) {
        }
        if (!host_.isShutDown())
            report("disconnected");
    }
}

void HostExercise::report(const std::string& line)
{
    if (report_.is_open())
        report_ << line << std::endl;
}

} // namespace usbsim
