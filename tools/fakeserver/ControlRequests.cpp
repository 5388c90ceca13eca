/*
 * Answers the USB standard control requests of one fake device from its descriptor bytes. The
 * constructor splits the descriptor blob into the device descriptor and the configuration sets,
 * with their interfaces, alternates and endpoints. It also builds string descriptors from the
 * device's texts and activates the first configuration. answer dispatches on request type and
 * request. The set requests change the active configuration, each interface's setting and the
 * halted endpoints, which the get requests and activeEndpoint then read. Anything unknown or not
 * applicable in the current state gets a stall.
 */
#include "fakeserver/ControlRequests.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace fakeserver {

namespace {

using Bytes = std::vector<std::uint8_t>;

// bmRequestType of the standard requests: direction and recipient.
constexpr std::uint8_t kToDevice = 0x00;
constexpr std::uint8_t kToInterface = 0x01;
constexpr std::uint8_t kToEndpoint = 0x02;
constexpr std::uint8_t kFromDevice = 0x80;
constexpr std::uint8_t kFromInterface = 0x81;
constexpr std::uint8_t kFromEndpoint = 0x82;

constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;

constexpr std::uint16_t kEndpointHaltFeature = 0;

constexpr std::uint8_t kDeviceDescriptor = 1;
constexpr std::uint8_t kConfigurationDescriptor = 2;
constexpr std::uint8_t kStringDescriptor = 3;
constexpr std::uint8_t kInterfaceDescriptor = 4;
constexpr std::uint8_t kEndpointDescriptor = 5;
constexpr std::uint8_t kQualifierDescriptor = 6;
constexpr std::uint8_t kOtherSpeedConfigurationDescriptor = 7;

constexpr std::uint16_t kFullSpeedBulkPacket = 64;
constexpr std::uint16_t kFullSpeedInterruptPacket = 64;
constexpr std::uint16_t kFullSpeedIsochronousPacket = 1023;

constexpr std::size_t kDeviceDescriptorSize = 18;
constexpr std::uint8_t kSelfPowered = 0x40;
constexpr std::uint16_t kUsEnglish = 0x0409;
// bLength is a byte: a string descriptor holds 126 UTF-16 code units at most.
constexpr std::size_t kStringDescriptorLimit = 254;

// Packs the two bytes into one int so that a switch can match pairs. For example, (0x80, 6)
// becomes 0x8006. constexpr lets it appear in case labels.
constexpr int requestKey(std::uint8_t requestType, std::uint8_t request)
{
    return requestType << 8 | request;
}

std::uint8_t lowByte(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value);
}

// How a UTF-8 lead byte opens its sequence.
struct Utf8Lead {
    std::size_t length;
    char32_t bits;
    // The smallest code point that needs this length; shorter forms are invalid.
    char32_t smallest;
};

// For example, 0xE2 gives length 3, bits 0x02 and smallest 0x800. Continuation bytes (0x80..0xBF)
// and 0xF8 and above match no pattern and give none.
std::optional<Utf8Lead> utf8Lead(unsigned char lead)
{
    if ((lead & 0xe0) == 0xc0)
        return Utf8Lead{2, lead & 0x1fu, 0x80};
    if ((lead & 0xf0) == 0xe0)
        return Utf8Lead{3, lead & 0x0fu, 0x800};
    if ((lead & 0xf8) == 0xf0)
        return Utf8Lead{4, lead & 0x07u, 0x10000};
    return std::nullopt;
}

// The code point that opens the text and how many bytes it takes; U+FFFD for a byte that
// opens no valid UTF-8 sequence.
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view text)
{
    // An invalid byte consumes only itself, so decoding starts again at the next byte.
    constexpr std::pair<char32_t, std::size_t> invalid{0xfffd, 1};
    // The caller only calls with non-empty text.
    const auto first = static_cast<unsigned char>(text[0]);
    if (first < 0x80)
        return {first, 1};
    const auto lead = utf8Lead(first);
    if (!lead || text.size() < lead->length)
        return invalid;
    char32_t codePoint = lead->bits;
    for (std::size_t i = 1; i < lead->length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0) != 0x80)
            return invalid;
        // "€" is E2 82 AC: bits 0x2, then 0x2<<6|0x02 = 0x82, then 0x82<<6|0x2C = 0x20AC.
        codePoint = codePoint << 6 | (next & 0x3fu);
    }
    // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates.
    if (codePoint < lead->smallest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
        return invalid;
    return {codePoint, lead->length};
}

void appendUnit(Bytes& bytes, char32_t unit)
{
    bytes.push_back(static_cast<std::uint8_t>(unit));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// The text in UTF-16LE, cut before the first character that does not fit whole.
Bytes stringDescriptor(std::string_view text)
{
    // bytes[0] is a placeholder for bLength, filled in once the size is known.
    Bytes bytes{0, kStringDescriptor};
    while (!text.empty()) {
        const auto [codePoint, length] = decodeUtf8(text);
        const bool pair = codePoint > 0xffff;
        // With the 2-byte header, 254 bytes hold 126 units. 200 ASCII characters stop after 126,
        // and a pair that would need the last 2 slots alone is dropped whole.
        if (bytes.size() + (pair ? 4 : 2) > kStringDescriptorLimit)
            break;
        if (pair) {
            // U+1F600 minus 0x10000 is 0xF600. Its top ten bits give 0xD83D and its low ten bits
            // give 0xDE00.
            appendUnit(bytes, 0xd800 + ((codePoint - 0x10000) >> 10));
            appendUnit(bytes, 0xdc00 + ((codePoint - 0x10000) & 0x3ff));
        } else {
            appendUnit(bytes, codePoint);
        }
        text.remove_prefix(length);
    }
    bytes[0] = static_cast<std::uint8_t>(bytes.size());
    return bytes;
}

// bInterval of a high-speed interrupt endpoint, 2^(b-1) microframes, in whole frames.
std::uint8_t interruptFrames(std::uint8_t highSpeedInterval)
{
    // A bInterval of 4 gives 2^3 = 8 microframes, which is 1 frame. A bInterval of 1 gives 0,
    // raised to 1. A bInterval of 16 gives 4096, capped at 255 for the byte.
    const unsigned exponent = std::clamp<unsigned>(highSpeedInterval, 1, 16) - 1;
    return static_cast<std::uint8_t>(std::clamp<unsigned>((1u << exponent) / 8, 1, 255));
}

// A high-speed endpoint descriptor in full-speed terms.
void toFullSpeed(std::span<std::uint8_t> endpoint)
{
    // Full speed has one transaction a frame: the bits of the additional ones go.
    const auto size = static_cast<std::uint16_t>(readU16(endpoint, 4) & 0x7ff);
    std::uint16_t fullSize = size;
    // The low two bits of bmAttributes are the transfer type. Control endpoints keep their size,
    // minus the additional-transaction bits.
    switch (endpoint[3] & 3) {
    case kBulkEndpoint:
        // Every bulk endpoint becomes 64 at full speed, whatever its high-speed size. 512, for
        // example, becomes 64.
        fullSize = kFullSpeedBulkPacket;
        break;
    case kInterruptEndpoint:
        fullSize = std::min(size, kFullSpeedInterruptPacket);
        endpoint[6] = interruptFrames(endpoint[6]);
        break;
    case kIsochronousEndpoint:
        fullSize = std::min(size, kFullSpeedIsochronousPacket);
        break;
    default:
        break;
    }
    // wMaxPacketSize is little-endian.
    endpoint[4] = lowByte(fullSize);
    endpoint[5] = static_cast<std::uint8_t>(fullSize >> 8);
}

// A configuration set as the device describes it for the other speed, full speed.
Bytes otherSpeedConfiguration(Bytes set)
{
    // The set arrives by value, so the stored configuration keeps its own type.
    set[1] = kOtherSpeedConfigurationDescriptor;
    // The walk stops at a bLength below 2 or one that would run past the set. Either would
    // otherwise loop forever or read out of bounds.
    for (std::size_t offset = 0; offset + 2 <= set.size() && set[offset] >= 2; offset += set[offset]) {
        const std::size_t length = set[offset];
        if (length > set.size() - offset)
            break;
        if (set[offset + 1] == kEndpointDescriptor && length >= 7)
            toFullSpeed(std::span(set).subspan(offset, length));
    }
    return set;
}

}  // namespace

ControlAnswer stallAnswer()
{
    return {kStatusStall, {}};
}

ControlAnswer dataAnswer(std::span<const std::uint8_t> data, const SetupPacket& setup)
{
    // The data is cut to wLength. A device descriptor of 18 bytes asked for with wLength 8 returns
    // 8 bytes, and the status is that count.
    const auto cut = data.first(std::min<std::size_t>(data.size(), setup.length));
    return {static_cast<std::int32_t>(cut.size()), Bytes(cut.begin(), cut.end())};
}

ControlRequests::ControlRequests(const Device& device)
{
    // readStrings reads string indexes out of the device descriptor, so it must run after
    // readDescriptors.
    readDescriptors(device.descriptors);
    readStrings(device);
    // The qualifier tells what the device would be at full speed: the same but for its speed.
    if (device.speed == Speed::High && !deviceDescriptor_.empty()) {
        const Bytes& d = deviceDescriptor_;
        // Copies bcdUSB, class, subclass, protocol, bMaxPacketSize0 and bNumConfigurations from
        // the device descriptor, with a zero reserved byte.
        qualifier_ = Bytes{10, kQualifierDescriptor, d[2], d[3], d[4], d[5], d[6], d[7], d[17], 0};
    }
    // The device therefore starts configured with its first configuration, before any
    // SET_CONFIGURATION.
    if (!configurations_.empty())
        activate(0);
}

// Keeps the first device descriptor and every configuration set; the walk stops at a
// descriptor that does not fit.
void ControlRequests::readDescriptors(std::span<const std::uint8_t> descriptors)
{
    // Both pointers always point at the element just appended. alternate is reset when a new
    // configuration starts, so vector growth never leaves one of them stale.
    Configuration* configuration = nullptr;
    Alternate* alternate = nullptr;
    std::size_t offset = 0;
    while (offset + 2 <= descriptors.size()) {
        const std::size_t length = descriptors[offset];
        if (length < 2 || length > descriptors.size() - offset)
            break;
        const auto d = descriptors.subspan(offset, length);
        if (d[1] == kDeviceDescriptor && length >= kDeviceDescriptorSize && deviceDescriptor_.empty()) {
            deviceDescriptor_.assign(d.begin(), d.end());
        } else if (d[1] == kConfigurationDescriptor && length >= 9) {
            // The set runs from this header for wTotalLength bytes, limited to what is left. 32
            // with only 20 bytes left gives 20. The walk then goes on only 9 bytes, so the
            // interfaces and endpoints inside the set are read as well.
            const std::size_t total = std::clamp<std::size_t>(readU16(d, 2), length, descriptors.size() - offset);
            const auto set = descriptors.subspan(offset, total);
            // Bytes 5 and 7 are bConfigurationValue and bmAttributes.
            configuration = &configurations_.emplace_back(Configuration{d[5], d[7], Bytes(set.begin(), set.end()), {}});
            alternate = nullptr;
        } else if (d[1] == kInterfaceDescriptor && length >= 9 && configuration) {
            // Interface and endpoint descriptors before any configuration, or endpoints before any
            // interface, are skipped.
            alternate = &configuration->alternates.emplace_back(Alternate{d[2], d[3], {}});
        } else if (d[1] == kEndpointDescriptor && length >= 7 && alternate) {
            const auto packetSize = static_cast<std::uint16_t>(readU16(d, 4) & 0x7ff);
            // The address, the transfer type from bmAttributes and bInterval. The packet size
            // drops the additional-transaction bits.
            alternate->endpoints.push_back({d[2], static_cast<std::uint8_t>(d[3] & 3), packetSize, d[6]});
        }
        offset += length;
    }
}

void ControlRequests::readStrings(const Device& device)
{
    // String 0 is the language list and exists even without a device descriptor.
    strings_[0] = {4, kStringDescriptor, lowByte(kUsEnglish), static_cast<std::uint8_t>(kUsEnglish >> 8)};
    if (deviceDescriptor_.empty())
        return;
    // Offsets 14 to 16 are iManufacturer, iProduct and iSerialNumber. Index 0 means no string.
    // When two fields share an index, try_emplace keeps the first.
    const std::pair<std::uint8_t, const std::string*> named[] = {
        {deviceDescriptor_[14], &device.vendor},
        {deviceDescriptor_[15], &device.product},
        {deviceDescriptor_[16], &device.serial},
    };
    for (const auto& [index, text] : named) {
        if (index != 0)
            strings_.try_emplace(index, stringDescriptor(*text));
    }
}

ControlAnswer ControlRequests::answer(const SetupPacket& setup)
{
    switch (requestKey(setup.requestType, setup.request)) {
    case requestKey(kFromDevice, kGetDescriptor):
        return getDescriptor(setup);
    case requestKey(kFromDevice, kGetStatus):
    case requestKey(kFromInterface, kGetStatus):
    case requestKey(kFromEndpoint, kGetStatus):
        return getStatus(setup);
    // GET_CONFIGURATION answers 0 while unconfigured.
    case requestKey(kFromDevice, kGetConfiguration): {
        const Configuration* configuration = active();
        const std::uint8_t value = configuration ? configuration->value : 0;
        return dataAnswer(std::span(&value, 1), setup);
    }
    case requestKey(kFromInterface, kGetInterface):
        return getInterface(setup);
    case requestKey(kToDevice, kSetConfiguration):
        return setConfiguration(lowByte(setup.value));
    case requestKey(kToInterface, kSetInterface):
        return setInterface(lowByte(setup.index), lowByte(setup.value));
    case requestKey(kToEndpoint, kClearFeature):
        return clearFeature(setup);
    default:
        return stallAnswer();
    }
}

std::optional<EndpointInfo> ControlRequests::activeEndpoint(std::uint8_t address) const
{
    // Looks through each interface's currently selected alternate, returning the first endpoint
    // with that address.
    for (const auto& [interface, setting] : settings_) {
        const Alternate* current = alternate(interface, setting);
        if (!current)
            continue;
        const auto found = std::ranges::find(current->endpoints, address, &EndpointInfo::address);
        if (found != current->endpoints.end())
            return *found;
    }
    return std::nullopt;
}

ControlAnswer ControlRequests::getDescriptor(const SetupPacket& setup) const
{
    const std::uint8_t index = lowByte(setup.value);
    // The high byte of wValue is the descriptor type and the low byte is the index. Configurations
    // are indexed by position, not by bConfigurationValue.
    switch (setup.value >> 8) {
    case kDeviceDescriptor:
        if (!deviceDescriptor_.empty())
            return dataAnswer(deviceDescriptor_, setup);
        break;
    case kConfigurationDescriptor:
        if (index < configurations_.size())
            return dataAnswer(configurations_[index].bytes, setup);
        break;
    case kStringDescriptor:
        if (const auto found = strings_.find(index); found != strings_.end())
            return dataAnswer(found->second, setup);
        break;
    case kQualifierDescriptor:
        if (qualifier_)
            return dataAnswer(*qualifier_, setup);
        break;
    case kOtherSpeedConfigurationDescriptor:
        // Only a high-speed device, the one with a qualifier, describes itself at the other speed.
        if (qualifier_ && index < configurations_.size())
            return dataAnswer(otherSpeedConfiguration(configurations_[index].bytes), setup);
        break;
    default:
        break;
    }
    return stallAnswer();
}

ControlAnswer ControlRequests::getStatus(const SetupPacket& setup) const
{
    std::uint8_t status[2] = {0, 0};
    const std::uint8_t target = lowByte(setup.index);
    switch (setup.requestType) {
    case kFromDevice: {
        const Configuration* configuration = active();
        // While unconfigured, the self-powered bit comes from the first configuration.
        if (!configuration && !configurations_.empty())
            configuration = &configurations_.front();
        status[0] = configuration && (configuration->attributes & kSelfPowered) ? 1 : 0;
        break;
    }
    case kFromInterface:
        // Interfaces of the active configuration answer two zero bytes; any other interface
        // stalls.
        if (!active() || !settings_.contains(target))
            return stallAnswer();
        break;
    default:
        // answer only routes the endpoint request type here.
        if (!isEndpointZeroOrActive(target))
            return stallAnswer();
        status[0] = halted(target) ? 1 : 0;
        break;
    }
    return dataAnswer(status, setup);
}

ControlAnswer ControlRequests::getInterface(const SetupPacket& setup) const
{
    const auto found = settings_.find(lowByte(setup.index));
    if (found == settings_.end())
        return stallAnswer();
    return dataAnswer(std::span(&found->second, 1), setup);
}

// Configuration 0 leaves the device unconfigured.
ControlAnswer ControlRequests::setConfiguration(std::uint8_t value)
{
    // Unconfiguring drops the active configuration, every interface setting and every halt.
    if (value == 0) {
        active_.reset();
        settings_.clear();
        halted_.clear();
        return {};
    }
    // Found by bConfigurationValue, then activated by position.
    const auto found = std::ranges::find(configurations_, value, &Configuration::value);
    if (found == configurations_.end())
        return stallAnswer();
    activate(static_cast<std::size_t>(found - configurations_.begin()));
    return {};
}

// Selecting a setting, even the current one, ends the halts of its endpoints.
ControlAnswer ControlRequests::setInterface(std::uint8_t interface, std::uint8_t setting)
{
    // Fails while unconfigured too, since alternate then finds nothing.
    const Alternate* chosen = alternate(interface, setting);
    if (!chosen)
        return stallAnswer();
    settings_[interface] = setting;
    for (const EndpointInfo& endpoint : chosen->endpoints)
        halted_.erase(endpoint.address);
    return {};
}

ControlAnswer ControlRequests::clearFeature(const SetupPacket& setup)
{
    const std::uint8_t endpoint = lowByte(setup.index);
    // Only ENDPOINT_HALT on endpoint 0 or an endpoint of a selected alternate is accepted.
    if (setup.value != kEndpointHaltFeature || !isEndpointZeroOrActive(endpoint))
        return stallAnswer();
    clearHalt(endpoint);
    return {};
}

// A configuration starts with every interface at alternate 0 and no endpoint halted.
void ControlRequests::activate(std::size_t configuration)
{
    // Replaces all state of the previous configuration. Setting the current configuration again
    // also resets its interfaces and halts.
    active_ = configuration;
    settings_.clear();
    for (const Alternate& each : configurations_[configuration].alternates)
        settings_.try_emplace(each.interface, 0);
    halted_.clear();
}

const ControlRequests::Configuration* ControlRequests::active() const
{
    return active_ ? &configurations_[*active_] : nullptr;
}

const ControlRequests::Alternate* ControlRequests::alternate(std::uint8_t interface, std::uint8_t setting) const
{
    const Configuration* configuration = active();
    if (!configuration)
        return nullptr;
    const auto found = std::ranges::find_if(configuration->alternates, [&](const Alternate& each) {
        return each.interface == interface && each.setting == setting;
    });
    return found == configuration->alternates.end() ? nullptr : &*found;
}

bool ControlRequests::isEndpointZeroOrActive(std::uint8_t endpoint) const
{
    // With kEndpointDirectionIn masked off, endpoint 0 passes in either direction. Any other
    // endpoint must belong to a currently selected alternate.
    return (endpoint & ~kEndpointDirectionIn) == 0 || activeEndpoint(endpoint).has_value();
}

}  // namespace fakeserver
