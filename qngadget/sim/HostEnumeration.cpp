/*
 * Enumerates a device on a SimulatedUsbHost the way the Linux USB core does, and converts string
 * descriptors from UTF-16LE to UTF-8. enumerateDevice builds an Enumeration, whose run() performs
 * the steps in a fixed order: reset, packet-size read, SET_ADDRESS, full device descriptor,
 * optional BOS, configurations, strings, and SET_CONFIGURATION. Each step sends control requests
 * through the host and fills the shared EnumeratedDevice. The retry helpers readDescriptor and
 * getString sit under those steps. They turn raw ControlResults into Read values with a byte count
 * or a negative errno.
 */
#include "qngadget/sim/HostEnumeration.h"

#include <algorithm>
#include <cerrno>

namespace usbsim {

namespace {

// Each size below is a byte length; kTries is the attempt count that every retry loop here shares.
constexpr std::size_t kDeviceDescriptorSize = 18;
constexpr std::size_t kDeviceDescriptorStart = 8;
constexpr std::uint16_t kFirstDescriptorRead = 64;
constexpr std::uint16_t kConfigurationHeaderSize = 9;
constexpr std::uint16_t kBosHeaderSize = 5;
constexpr std::uint16_t kStringRead = 255;
constexpr std::uint16_t kEnglish = 0x0409;
constexpr int kTries = 3;
constexpr std::uint8_t kConfigurationLimit = 8;
constexpr std::uint8_t kAddress = 1;

// Device descriptor fields.
constexpr std::size_t kUsbVersion = 2;
constexpr std::size_t kControlPacketSize = 7;
constexpr std::size_t kManufacturerIndex = 14;
constexpr std::size_t kProductIndex = 15;
constexpr std::size_t kSerialIndex = 16;
constexpr std::size_t kConfigurationCount = 17;
// Configuration descriptor fields.
constexpr std::size_t kTotalLength = 2;
constexpr std::size_t kConfigurationValue = 5;

// The caller must guarantee that offset + 1 lies within bytes; no range check is made here.
std::uint16_t littleEndian16(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// Packs descriptor type and index into wValue as type in the high byte and index in the low byte,
// so type 2 with index 1 gives 0x0201.
SetupPacket getDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t languageId, std::uint16_t length)
{
    return {kDeviceToHost, kGetDescriptor, static_cast<std::uint16_t>(type << 8 | index), languageId, length};
}

// What a read gave: the bytes and, as Linux's functions return it, their number or a
// negative errno.
struct Read {
    int result = 0;
    std::vector<std::uint8_t> data;
};

// A negative status keeps empty data; otherwise the result is the number of bytes that arrived, so
// zero means an empty answer rather than an error.
Read readOf(ControlResult control)
{
    if (control.status < 0)
        return {control.status, {}};
    return {static_cast<int>(control.data.size()), std::move(control.data)};
}

std::string errorText(const std::string& what, int result)
{
    return what + ", error " + std::to_string(result);
}

// Writes the shortest UTF-8 form for the code point, so 0xE9 becomes 0xC3 0xA9.
void appendUtf8(std::string& text, char32_t code)
{
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xc0 | code >> 6);
        text += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xe0 | code >> 12);
        text += static_cast<char>(0x80 | (code >> 6 & 0x3f));
        text += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        text += static_cast<char>(0xf0 | code >> 18);
        text += static_cast<char>(0x80 | (code >> 12 & 0x3f));
        text += static_cast<char>(0x80 | (code >> 6 & 0x3f));
        text += static_cast<char>(0x80 | (code & 0x3f));
    }
}

bool highSurrogate(char32_t unit)
{
    return unit >= 0xd800 && unit < 0xdc00;
}

bool lowSurrogate(char32_t unit)
{
    return unit >= 0xdc00 && unit < 0xe000;
}

// Holds the state of one enumeration. Its steps must run in the order that run() gives, because
// later steps read fields that earlier ones set.
class Enumeration {
public:
    Enumeration(SimulatedUsbHost& host, const EnumerationOptions& options) : host_(host), options_(options) {}

    std::optional<EnumeratedDevice> run(std::string& error);

private:
    bool readControlPacketSize(std::string& error);
    bool addressDevice(std::string& error);
    bool controlPacketSizeValid(std::string& error) const;
    bool readDeviceDescriptor(std::string& error);
    void readBos();
    bool readConfigurations(std::string& error);
    void readStrings();
    void setConfiguration();

    void reset();
    Read readDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t length);
    std::string readString(std::uint8_t index);
    bool readLanguage();
    Read readStringDescriptor(std::uint16_t languageId, std::uint8_t index);
    Read getString(std::uint16_t languageId, std::uint8_t index, std::uint16_t length);

    SimulatedUsbHost& host_;
    const EnumerationOptions options_;
    // The EnumeratedDevice is filled in step by step, and a copy of it is returned on success.
    EnumeratedDevice device_;
    // Zero means the packet size of endpoint 0 is not yet known. readControlPacketSize and
    // addressDevice set it, and controlPacketSizeValid checks it.
    std::uint8_t controlPacketSize_ = 0;
    // Stays false until a language read succeeds, so the language is fetched at most once per
    // enumeration.
    bool haveLanguage_ = false;
};

std::optional<EnumeratedDevice> Enumeration::run(std::string& error)
{
    // The speed is recorded before the connection check, so it decides the super speed branch
    // below.
    device_.speed = host_.speed();
    if (!host_.connected()) {
        error = "no device";
        return std::nullopt;
    }
    // Linux reads the first 64 bytes before addressing, except at super speed, where the
    // controller addresses first.
    const bool superSpeed = device_.speed == RAW_SPEED_SUPER;
    reset();
    if (!superSpeed && !readControlPacketSize(error))
        return std::nullopt;
    if (!addressDevice(error) || !controlPacketSizeValid(error) || !readDeviceDescriptor(error))
        return std::nullopt;
    // The BOS descriptor is read only when the device descriptor's USB version field is 0x0201 or
    // above.
    if (littleEndian16(device_.deviceDescriptor, kUsbVersion) >= 0x0201)
        readBos();
    if (!readConfigurations(error))
        return std::nullopt;
    readStrings();
    // SET_CONFIGURATION comes last, after every descriptor and string has been read at address 1.
    setConfiguration();
    return device_;
}

void Enumeration::reset()
{
    if (options_.resets)
        host_.reset();
}

// The first read asks for more than a device descriptor: a device answers with its 18
// bytes, of which the packet size of endpoint 0 counts. The bus resets after it either way.
bool Enumeration::readControlPacketSize(std::string& error)
{
    // Keeps the last status, so that a failure after all tries reports the most recent error.
    int result = 0;
    for (int operation = 0; operation < kTries; ++operation) {
        const auto read = host_.control(getDescriptor(kDeviceDescriptor, 0, 0, kFirstDescriptorRead));
        result = read.status;
        const auto& data = read.data;
        // The answer must be longer than 7 bytes and carry the device descriptor type. Its byte 7
        // must be 8, 16, 32 or 64, or 9, which is the super speed exponent. For example, 18 bytes
        // with byte 7 equal to 64 sets controlPacketSize_ to 64 and stops the loop.
        const bool valid = data.size() > kControlPacketSize && data[1] == kDeviceDescriptor &&
                           (data[kControlPacketSize] == 8 || data[kControlPacketSize] == 16 ||
                            data[kControlPacketSize] == 32 || data[kControlPacketSize] == 64 ||
                            data[kControlPacketSize] == 9);
        if (valid) {
            controlPacketSize_ = data[kControlPacketSize];
            break;
        }
        // Bytes that arrived but fail the checks count as a protocol error.
        if (result >= 0)
            result = -EPROTO;
        // A device that times out at first needs the reset that follows.
        if (result == -ETIMEDOUT && device_.speed > RAW_SPEED_FULL)
            break;
    }
    // The reset runs whether or not a packet size was found, before the caller addresses the
    // device.
    reset();
    if (controlPacketSize_ == 0) {
        error = errorText("device descriptor read/64", result);
        return false;
    }
    return true;
}

bool Enumeration::addressDevice(std::string& error)
{
    // Sends SET_ADDRESS with address 1 on endpoint 0. Any nonzero status ends enumeration.
    const int status = host_.control({0, kSetAddress, kAddress, 0, 0}).status;
    if (status != 0) {
        error = "device not accepting address " + std::to_string(kAddress) + ", error " + std::to_string(status);
        return false;
    }
    if (device_.speed != RAW_SPEED_SUPER)
        return true;
    // At super speed no packet size was read before addressing, so the first 8 bytes of the device
    // descriptor are read now; byte 7 holds the exponent.
    const Read start = readDescriptor(kDeviceDescriptor, 0, kDeviceDescriptorStart);
    if (start.result < static_cast<int>(kDeviceDescriptorStart)) {
        // A short answer with a non-negative count is reported as -EMSGSIZE, so the error always
        // carries a negative code.
        error = errorText("device descriptor read/8", start.result < 0 ? start.result : -EMSGSIZE);
        return false;
    }
    controlPacketSize_ = start.data[kControlPacketSize];
    return true;
}

// Super speed gives the exponent (2^9 = 512); low speed allows 8 bytes only.
bool Enumeration::controlPacketSizeValid(std::string& error) const
{
    const unsigned size = controlPacketSize_;
    bool valid = false;
    switch (device_.speed) {
    case RAW_SPEED_SUPER:
        valid = size == 9;
        break;
    case RAW_SPEED_LOW:
        valid = size == 8;
        break;
    default:
        valid = size == 8 || size == 16 || size == 32 || size == 64;
        break;
    }
    if (!valid)
        error = "Invalid ep0 maxpacket: " + std::to_string(size);
    return valid;
}

bool Enumeration::readDeviceDescriptor(std::string& error)
{
    // Asks for exactly 18 bytes. Fewer means failure, and a short positive count again becomes
    // -EMSGSIZE.
    Read read = readDescriptor(kDeviceDescriptor, 0, kDeviceDescriptorSize);
    if (read.result < static_cast<int>(kDeviceDescriptorSize)) {
        error = errorText("device descriptor read/all", read.result < 0 ? read.result : -EMSGSIZE);
        return false;
    }
    device_.deviceDescriptor = std::move(read.data);
    return true;
}

// A device without a usable BOS descriptor still works.
void Enumeration::readBos()
{
    const Read header = readDescriptor(kBosDescriptor, 0, kBosHeaderSize);
    // Both the byte count and the descriptor's own length byte must reach 5 before the total
    // length at offset 2 can be trusted.
    if (header.result < kBosHeaderSize || header.data[0] < kBosHeaderSize)
        return;
    const std::uint16_t totalLength = littleEndian16(header.data, kTotalLength);
    if (totalLength < kBosHeaderSize)
        return;
    Read whole = readDescriptor(kBosDescriptor, 0, totalLength);
    // The BOS set is kept only when the whole declared length arrived; otherwise device_.bos stays
    // as it was.
    if (whole.result >= totalLength)
        device_.bos = std::move(whole.data);
}

// A stalled configuration ends the list there; other failures end enumeration.
bool Enumeration::readConfigurations(std::string& error)
{
    // At most 8 configurations are read, whatever the device descriptor claims.
    const std::uint8_t count = std::min(device_.deviceDescriptor[kConfigurationCount], kConfigurationLimit);
    if (count == 0) {
        error = "no configurations";
        return false;
    }
    for (std::uint8_t index = 0; index < count; ++index) {
        const std::string name = "config index " + std::to_string(index) + " descriptor";
        const Read header = readDescriptor(kConfigurationDescriptor, index, kConfigurationHeaderSize);
        // A stall on the header read stops the loop, but any configurations already read are kept
        // and the step still succeeds.
        if (header.result == -EPIPE)
            break;
        if (header.result < 0) {
            error = errorText("unable to read " + name + "/start", header.result);
            return false;
        }
        // Four bytes are the minimum, because the total length is read from offsets 2 and 3.
        if (header.result < 4) {
            error = name + " too short (expected 9, got " + std::to_string(header.result) + ")";
            return false;
        }
        // The total length is raised to at least 9, so a declared 0 still asks for the header. A
        // declared 32 reads 32 bytes.
        const auto length =
            std::max<std::uint16_t>(littleEndian16(header.data, kTotalLength), kConfigurationHeaderSize);
        Read whole = readDescriptor(kConfigurationDescriptor, index, length);
        if (whole.result < 0) {
            error = errorText("unable to read " + name + "/all", whole.result);
            return false;
        }
        // Whatever non-negative count arrived is stored, even if it is shorter than the length
        // requested.
        device_.configurations.push_back(std::move(whole.data));
    }
    return true;
}

// Linux reads and keeps these three, in this order.
void Enumeration::readStrings()
{
    // The order below matters, because the first nonzero index triggers the language read. Index 0
    // means the string is absent and yields an empty string.
    const auto& descriptor = device_.deviceDescriptor;
    device_.product = readString(descriptor[kProductIndex]);
    device_.manufacturer = readString(descriptor[kManufacturerIndex]);
    device_.serial = readString(descriptor[kSerialIndex]);
}

void Enumeration::setConfiguration()
{
    // Needs the first configuration to reach offset 5, which holds its configuration value.
    if (device_.configurations.empty() || device_.configurations.front().size() <= kConfigurationValue)
        return;
    const std::uint8_t value = device_.configurations.front()[kConfigurationValue];
    // device_.configuration is set only when the device accepts the request.
    if (host_.control({0, kSetConfiguration, value, 0, 0}).status == 0)
        device_.configuration = value;
}

// Linux's descriptor read: up to three tries while the device stalls, answers nothing, or
// answers with another descriptor type; a time-out ends it.
Read Enumeration::readDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t length)
{
    Read read;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        read = readOf(host_.control(getDescriptor(type, index, 0, length)));
        // An empty answer or any error other than a time-out is retried. A time-out breaks out at
        // once with -ETIMEDOUT.
        if (read.result <= 0 && read.result != -ETIMEDOUT)
            continue;
        // An answer of at least 2 bytes must carry the requested type. A wrong type becomes
        // -ENODATA and is retried. A 1-byte answer is accepted unchecked.
        if (read.result > 1 && read.data[1] != type) {
            read.result = -ENODATA;
            continue;
        }
        break;
    }
    return read;
}

std::string Enumeration::readString(std::uint8_t index)
{
    // A failed language read is tried again with the next string.
    if (index == 0 || (!haveLanguage_ && !readLanguage()))
        return {};
    // readStringDescriptor returns either a negative error or an even length of at least 2, so
    // read.result - 2 below is never negative.
    const Read read = readStringDescriptor(device_.languageId, index);
    if (read.result < 0)
        return {};
    // Skips the 2-byte header of length and type; the rest is UTF-16LE text.
    return utf8FromUtf16(read.data.data() + 2, static_cast<std::size_t>(read.result - 2));
}

// String 0 lists the languages; Linux takes the first, and English from a device whose
// list is missing or empty.
bool Enumeration::readLanguage()
{
    const Read read = readStringDescriptor(0, 0);
    // An empty language list arrives as exactly 2 bytes, after readStringDescriptor rounds down,
    // and falls back to English just as -ENODATA does.
    if (read.result == -ENODATA || (read.result > 0 && read.result < 4)) {
        device_.languageId = kEnglish;
    } else if (read.result < 0) {
        return false;
    } else {
        // A result here is at least 4, so offsets 2 and 3 hold the first language ID.
        device_.languageId = littleEndian16(read.data, 2);
    }
    haveLanguage_ = true;
    return true;
}

// A string in full: 255 bytes asked for, or else its length first and then that many; the
// result is the descriptor's even length within what arrived.
Read Enumeration::readStringDescriptor(std::uint16_t languageId, std::uint8_t index)
{
    // If the 255-byte request gives fewer than 2 bytes, a 2-byte request learns the length byte.
    // That length is then requested exactly.
    Read read = getString(languageId, index, kStringRead);
    if (read.result < 2) {
        read = getString(languageId, index, 2);
        if (read.result == 2)
            read = getString(languageId, index, read.data[0]);
    }
    if (read.result >= 2) {
        // The result is clamped to the descriptor's own length and rounded down to even. For
        // example, 10 bytes received with a length byte of 9 gives min(10, 9) = 9, then 8.
        read.result = std::min<int>(read.result, read.data[0]);
        read.result -= read.result & 1;
    }
    // Any result under 2 that is not already an error becomes -EINVAL, so callers see either an
    // error or a usable length.
    if (read.result < 2)
        read.result = read.result < 0 ? read.result : -EINVAL;
    return read;
}

// Up to three tries while the device stalls or answers nothing.
Read Enumeration::getString(std::uint16_t languageId, std::uint8_t index, std::uint16_t length)
{
    Read read;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        read = readOf(host_.control(getDescriptor(kStringDescriptor, index, languageId, length)));
        // Only an empty answer or a stall is retried. Other errors, including a time-out, end the
        // loop and are returned as they are.
        if (read.result == 0 || read.result == -EPIPE)
            continue;
        if (read.result > 1 && read.data[1] != kStringDescriptor) {
            read.result = -ENODATA;
            continue;
        }
        break;
    }
    return read;
}

} // namespace

std::optional<EnumeratedDevice> enumerateDevice(SimulatedUsbHost& host, const EnumerationOptions& options,
                                                std::string& error)
{
    return Enumeration(host, options).run(error);
}

std::string utf8FromUtf16(const std::uint8_t* data, std::size_t size)
{
    std::string text;
    // An odd trailing byte is ignored, because only whole 16-bit units are decoded.
    const std::size_t units = size / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t unit = data[2 * i] | data[2 * i + 1] << 8;
        if (unit == 0)
            break;
        // A pair is combined only when a following unit exists and is a low surrogate. For
        // example, 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (highSurrogate(unit) && i + 1 < units) {
            const char32_t next = data[2 * i + 2] | data[2 * i + 3] << 8;
            if (lowSurrogate(next)) {
                appendUtf8(text, 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00));
                ++i;
                continue;
            }
        }
        // A high surrogate without its partner, or a stray low surrogate, becomes U+FFFD.
        appendUtf8(text, highSurrogate(unit) || lowSurrogate(unit) ? char32_t{0xfffd} : unit);
    }
    return text;
}

} // namespace usbsim
