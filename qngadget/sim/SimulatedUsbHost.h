#pragma once
// A simulated USB host with one port, behind the Raw Gadget interface: gadget files opened
// here present their device to it, as a device controller and a Linux host on the other
// side of a cable would see it (see SimulatedRawGadget.h for the gadget's side).
//
// The host's requests are those of a Linux host and its USB core: control transfers, bulk,
// interrupt and isochronous transfers, bus events, and enumeration in the order Linux does
// it. Statuses are 0 or the negative errno that Linux gives a driver: -EPIPE for a stall,
// -ETIMEDOUT, -ENODEV when no device is on the port, -ESHUTDOWN once the host has shut
// down, -EOVERFLOW when the device sent more than asked for, -EINVAL for a request the
// endpoint cannot take, -EPROTO for an endpoint that the gadget has not enabled (or
// disables while the transfer waits), as the kernel's dummy controller fails it. A transfer
// on an enabled endpoint without a request of the gadget queued waits as a host does on a
// NAK.
//
// The controller answers SET_ADDRESS, GET_STATUS and the device's and endpoints'
// SET_FEATURE and CLEAR_FEATURE (endpoint halt, remote wake-up) itself; the gadget sees
// every other control request.
//
// Every call is thread-safe and waits no longer than its time-out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qngadget/RawGadgetIo.h"
#include "qngadget/sim/UsbTypes.h"

namespace usbsim {

struct Bus;
struct Endpoint;

struct HostOptions {
    // Of each control transfer, enumeration's included, unless a call gives its own.
    std::chrono::milliseconds controlTimeout{5000};
    // Of each data transfer unless a call gives its own.
    std::chrono::milliseconds transferTimeout{5000};
};

struct ControlResult {
    int status = 0;
    std::vector<std::uint8_t> data; // of a device-to-host request
};

struct TransferResult {
    int status = 0;
    std::vector<std::uint8_t> data; // IN: what arrived, also when the transfer failed
    std::size_t actual = 0;         // bytes that arrived or went out
};

struct IsoInResult {
    int status = 0;
    std::vector<std::vector<std::uint8_t>> packets; // the packets that arrived
};

struct IsoOutResult {
    int status = 0;
    std::size_t packets = 0; // sent
};

// What enumeration learnt of a device.
struct EnumeratedDevice {
    std::uint8_t speed = 0; // RawGadgetSpeed
    std::vector<std::uint8_t> deviceDescriptor;
    std::vector<std::uint8_t> bos; // empty when not read
    // Each configuration's descriptor set, by index.
    std::vector<std::vector<std::uint8_t>> configurations;
    std::uint16_t languageId = 0; // of the strings; 0 when none were read
    // UTF-8; empty when the device has none or it could not be read.
    std::string manufacturer;
    std::string product;
    std::string serial;
    // The bConfigurationValue set; 0 when none was.
    std::uint8_t configuration = 0;

    std::uint16_t idVendor() const;
    std::uint16_t idProduct() const;
};

struct EnumerationOptions {
    // The bus resets before and after the first descriptor read.
    bool resets = true;
};

class SimulatedUsbHost {
public:
    explicit SimulatedUsbHost(HostOptions options = {});
    // Shuts down; gadget files still open keep working on a bus without host.
    ~SimulatedUsbHost();
    SimulatedUsbHost(const SimulatedUsbHost&) = delete;
    SimulatedUsbHost& operator=(const SimulatedUsbHost&) = delete;

    // A new Raw Gadget file on this host's device controller.
    std::unique_ptr<RawGadgetIo> open();

    bool waitForConnect(std::chrono::milliseconds timeout);
    // Until the connection current at the call (or the one numbered) has ended.
    bool waitForDisconnect(std::chrono::milliseconds timeout, std::uint64_t connection = 0);
    bool connected() const;
    // The number of the device's connection, counting from 1; 0 when no device is there.
    std::uint64_t connectionNumber() const;

    // A control transfer. A host-to-device request takes its data stage from outData, whose
    // size must be the setup's wLength; a device-to-host request takes no outData. At its
    // time-out the host gives the transfer up as Linux unlinks it: the gadget does not hear
    // of it (SimulatedRawGadget.h), and while the gadget has not answered it, the next
    // request that the gadget would see is stalled.
    ControlResult control(const SetupPacket& setup, const std::vector<std::uint8_t>& outData = {},
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Linux's enumeration: bus reset, GET_DESCRIPTOR of the device with wLength 64 (below
    // super speed), reset, SET_ADDRESS, at super speed the device's first 8 bytes, the device
    // descriptor, the BOS descriptor for bcdUSB 2.01 and up, each configuration (its first
    // 9 bytes, then wTotalLength), string 0 and then the product, manufacturer and serial
    // number strings, SET_CONFIGURATION of the first configuration; with Linux's retries.
    // Null when a step that Linux needs failed, with the reason in `error`.
    std::optional<EnumeratedDevice> enumerate(std::string* error = nullptr, EnumerationOptions options = {});

    // Bulk or interrupt transfers. IN collects packets until a short one or maxLength bytes;
    // maxLength 0 takes one zero-length packet. OUT sends packets of the endpoint's size, a
    // zero-length one for no data, and no zero-length packet after whole ones.
    TransferResult bulkIn(std::uint8_t address, std::size_t maxLength,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    TransferResult bulkOut(std::uint8_t address, const std::vector<std::uint8_t>& data,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Isochronous transfers of whole packets; an OUT packet beyond the endpoint's limit fails
    // with -EMSGSIZE.
    IsoInResult isoIn(std::uint8_t address, std::size_t packetCount,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    IsoOutResult isoOut(std::uint8_t address, const std::vector<std::vector<std::uint8_t>>& packets,
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // CLEAR_FEATURE(ENDPOINT_HALT) of an endpoint: the control transfer's status.
    int clearHalt(std::uint8_t address);

    // Bus events for the gadget to fetch; false when no device is there. A reset ends the
    // gadget's endpoint requests (ESHUTDOWN). A disconnect takes the device off the port
    // until its gadget file closes.
    bool reset();
    bool suspend();
    bool resume();
    bool disconnect();
    // The host goes away: the device is disconnected, waits end and every request fails.
    void shutDown();
    bool isShutDown() const;

    // What the gadget has done and seen.
    std::vector<EndpointInfo> endpoints() const;
    bool configured() const;
    std::uint32_t vbusDraw() const;
    // The control requests that reached the current (or last) gadget, in order.
    std::vector<SetupPacket> controlRequests() const;
    bool gadgetOpen() const;
    // The device's speed (RawGadgetSpeed); 0 when no gadget runs.
    std::uint8_t speed() const;

private:
    // 0 when a device is on the port, else the status of a request to it. Called with the
    // mutex held, as are the three below.
    int absence() const;
    // The answer of the controller's own requests; none for the gadget's.
    std::optional<ControlResult> answerOwnRequest(const SetupPacket& setup);
    ControlResult exchange(std::unique_lock<std::mutex>& lock, const SetupPacket& setup,
                           const std::vector<std::uint8_t>& outData, std::chrono::steady_clock::time_point deadline);
    // Waits until the endpoint can take or give a packet; 0 with `endpoint` set, or the
    // transfer's status. An isochronous OUT packet's size is checked as soon as the
    // endpoint is there, as Linux refuses an oversized packet when it is submitted.
    int awaitPacket(std::unique_lock<std::mutex>& lock, std::uint8_t address, bool isochronous,
                    std::chrono::steady_clock::time_point deadline, Endpoint*& endpoint, std::size_t isoOutSize = 0);
    bool queueBusEvent(std::uint32_t type);
    std::chrono::steady_clock::time_point transferDeadline(std::optional<std::chrono::milliseconds> timeout) const;

    const HostOptions options_;
    const std::shared_ptr<Bus> bus_;
};

} // namespace usbsim
