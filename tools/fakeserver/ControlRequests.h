#pragma once

#include "fakeserver/Device.h"
#include "fakeserver/TransferMessages.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace fakeserver {

// The answer to a control request: a status (the number of data bytes, or negative for a
// failure) and a device-to-host request's data.
struct ControlAnswer {
    std::int32_t status = 0;
    std::vector<std::uint8_t> data;

    bool operator==(const ControlAnswer&) const = default;
};

ControlAnswer stallAnswer();
// The data cut to what the request asks for at most.
ControlAnswer dataAnswer(std::span<const std::uint8_t> data, const SetupPacket& setup);

// Endpoint types, as bits 0 and 1 of bmAttributes have them.
inline constexpr std::uint8_t kIsochronousEndpoint = 1;
inline constexpr std::uint8_t kBulkEndpoint = 2;
inline constexpr std::uint8_t kInterruptEndpoint = 3;

struct EndpointInfo {
    std::uint8_t address = 0;
    std::uint8_t type = 0;
    std::uint16_t maxPacketSize = 0;
    std::uint8_t interval = 0;
};

// The standard side of one bound device, read from its descriptors: which configuration and
// alternate settings are active, which endpoints are halted, and the answers to the standard
// control requests. The device starts in its first configuration with every interface at
// alternate 0, as the server's own system configured it before offering it.
//
// Answered: GET_DESCRIPTOR (device, configuration by index, string, and for a high-speed
// device its qualifier and other-speed configurations by index), SET_CONFIGURATION, SET_INTERFACE, GET_STATUS, GET_CONFIGURATION,
// GET_INTERFACE and CLEAR_FEATURE(ENDPOINT_HALT). Everything else stalls, as does a request for
// what the device does not have. Strings come from the device's texts as the device
// descriptor numbers them; string 0 offers US English only. A high-speed device describes
// itself for full speed with the same configurations, their endpoints in full-speed terms:
// bulk packets of 64 bytes, interrupt packets of 64 at most polled about as often in frames,
// isochronous packets of 1023 at most and one a frame, bInterval kept (as Linux's gadgets
// keep it).
class ControlRequests {
public:
    explicit ControlRequests(const Device& device);

    ControlAnswer answer(const SetupPacket& setup);

    // An endpoint of the active alternate settings; none for any other endpoint.
    std::optional<EndpointInfo> activeEndpoint(std::uint8_t address) const;

    bool halted(std::uint8_t endpoint) const { return halted_.contains(endpoint); }
    void halt(std::uint8_t endpoint) { halted_.insert(endpoint); }
    void clearHalt(std::uint8_t endpoint) { halted_.erase(endpoint); }
    // A bus reset ends every halt.
    void clearHalts() { halted_.clear(); }

private:
    struct Alternate {
        std::uint8_t interface = 0;
        std::uint8_t setting = 0;
        std::vector<EndpointInfo> endpoints;
    };
    struct Configuration {
        std::uint8_t value = 0;
        std::uint8_t attributes = 0;
        // The whole set, as GET_DESCRIPTOR returns it.
        std::vector<std::uint8_t> bytes;
        std::vector<Alternate> alternates;
    };

    void readDescriptors(std::span<const std::uint8_t> descriptors);
    void readStrings(const Device& device);
    ControlAnswer getDescriptor(const SetupPacket& setup) const;
    ControlAnswer getStatus(const SetupPacket& setup) const;
    ControlAnswer getInterface(const SetupPacket& setup) const;
    ControlAnswer setConfiguration(std::uint8_t value);
    ControlAnswer setInterface(std::uint8_t interface, std::uint8_t setting);
    ControlAnswer clearFeature(const SetupPacket& setup);
    void activate(std::size_t configuration);
    const Configuration* active() const;
    const Alternate* alternate(std::uint8_t interface, std::uint8_t setting) const;
    bool isEndpointZeroOrActive(std::uint8_t endpoint) const;

    std::vector<std::uint8_t> deviceDescriptor_;
    std::optional<std::vector<std::uint8_t>> qualifier_;
    std::vector<Configuration> configurations_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> strings_;
    // An index into configurations_; none while unconfigured.
    std::optional<std::size_t> active_;
    // The setting of each interface of the active configuration.
    std::map<std::uint8_t, std::uint8_t> settings_;
    std::set<std::uint8_t> halted_;
};

}  // namespace fakeserver
