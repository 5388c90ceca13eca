/*
 * Serves the bare gadget's endpoint 0 over Raw Gadget and runs one isochronous stream.
 * serveOneStream loops over events and hands control requests to handleControl. That passes
 * standard requests to answerStandard, with IN ones going on to answerIn, and stalls the rest. Any
 * SET_CONFIGURATION or SET_INTERFACE it accepts first ends the current stream. Selecting the
 * streaming alternate enables both endpoints and starts a FloorStream. endStream keeps the
 * stream's lines in counts and disables the endpoints. Once counts is non-empty, serveOneStream
 * returns it.
 */
#include "baregadget/BareGadget.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "baregadget/FloorDescriptors.h"

namespace baregadget {

namespace {

// Standard requests, as chapter 9 of USB 2.0 numbers them.
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;
constexpr std::uint8_t kDeviceDescriptorType = 1;
constexpr std::uint8_t kConfigurationDescriptorType = 2;
constexpr std::uint8_t kDeviceToHost = 0x80;
// Bits 5 and 6 of bmRequestType give the request type. A value of 0 means a standard request.
constexpr std::uint8_t kTypeMask = 0x60;

// Reads errno when called, so it must come straight after the call that failed.
std::string failure(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

BareGadget::BareGadget(RawGadgetIo& io, std::uint8_t interval) : io(io), interval(interval) {}

BareGadget::~BareGadget()
{
    // Stops any stream still running and disables its endpoints.
    endStream();
}

std::string BareGadget::serveOneStream(std::string& error)
{
    // counts changes only in endStream, and only when a stream existed, so the loop runs until a
    // stream has run and ended.
    while (counts.empty()) {
        RawGadgetEvent event;
        if (io.fetchEvent(event) < 0) {
            // An interrupted fetch is retried, not treated as a failure.
            if (errno == EINTR)
                continue;
            error = failure("fetching an event");
            return "";
        }
        switch (event.type) {
        case RAW_EVENT_CONTROL:
            if (!handleControl(event, error))
                return "";
            break;
        case RAW_EVENT_RESET:
        case RAW_EVENT_DISCONNECT:
            // A reset or disconnect drops the configuration. If a stream was running, its counts
            // end the loop.
            endStream();
            configuration = 0;
            break;
        default:
            break;
        }
    }
    return counts;
}

bool BareGadget::handleControl(const RawGadgetEvent& event, std::string& error)
{
    // The 8 setup bytes, with their 16-bit fields stored low byte first.
    const std::uint8_t* setup = event.data;
    const std::uint8_t requestType = setup[0];
    const std::uint8_t request = setup[1];
    const auto value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    const auto index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
    const auto length = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
    // Class and vendor requests go straight to refusal.
    const Answer answer = (requestType & kTypeMask) == 0
                              ? answerStandard(requestType, request, value, index, length, error)
                              : Answer::Refused;
    // Answered returns true. Failed returns false with `error` already set.
    if (answer != Answer::Refused)
        return answer == Answer::Answered;
    // Whatever this device does not know is refused.
    if (io.ep0Stall() < 0) {
        error = failure("stalling a request");
        return false;
    }
    return true;
}

BareGadget::Answer BareGadget::answerStandard(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                              std::uint16_t index, std::uint16_t length, std::string& error)
{
    if ((requestType & kDeviceToHost) != 0)
        return answerIn(request, value, index, length, error);
    // No OUT request here takes data, so any with a data stage is refused.
    if (length != 0)
        return Answer::Refused;
    // Only configuration 0 or 1 is accepted. Either ends the stream and resets the alternate. Only
    // a non-zero configuration sets the power draw and configures Raw Gadget.
    if (request == kSetConfiguration && (value == 0 || value == kConfigurationValue)) {
        endStream();
        configuration = static_cast<std::uint8_t>(value);
        alternate = 0;
        if (configuration != 0 && (io.vbusDraw(kMaxPowerMilliamps) < 0 || io.configure() < 0)) {
            error = failure("configuring");
            return Answer::Failed;
        }
    } else if (request == kSetInterface && configuration != 0 && index == 0 && value <= kStreamingAlternate) {
        endStream();
        alternate = static_cast<std::uint8_t>(value);
        if (alternate == kStreamingAlternate && !startStream(error))
            return Answer::Failed;
    } else if (request != kClearFeature && request != kSetFeature) {
        return Answer::Refused;
    }
    return acknowledge(error);
}

BareGadget::Answer BareGadget::answerIn(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                        std::uint16_t length, std::string& error)
{
    int result = 0;
    // The high byte of wValue is the descriptor type and the low byte its index. Only
    // configuration index 0 is served.
    if (request == kGetDescriptor && value >> 8 == kDeviceDescriptorType) {
        const Bytes bytes = deviceDescriptor();
        result = writeData(bytes.data(), bytes.size(), length);
    } else if (request == kGetDescriptor && value >> 8 == kConfigurationDescriptorType && (value & 0xff) == 0) {
        const Bytes bytes = configurationDescriptors(interval);
        result = writeData(bytes.data(), bytes.size(), length);
    } else if (request == kGetStatus) {
        // GET_STATUS answers two zero bytes, whatever the recipient.
        const std::uint8_t status[2] = {};
        result = writeData(status, sizeof status, length);
    } else if (request == kGetConfiguration) {
        result = writeData(&configuration, 1, length);
    } else if (request == kGetInterface && configuration != 0 && index == 0) {
        // GET_INTERFACE needs a configuration and interface 0. Otherwise it falls through to
        // refusal.
        result = writeData(&alternate, 1, length);
    } else {
        return Answer::Refused;
    }
    if (result < 0) {
        error = failure("answering a request");
        return Answer::Failed;
    }
    return Answer::Answered;
}

// The data stage, ended with a zero-length packet where it is shorter than the host asked.
int BareGadget::writeData(const std::uint8_t* data, std::size_t size, std::uint16_t length)
{
    // Sends at most wLength bytes. For example, the 18-byte device descriptor asked for with
    // wLength 64 sends 18 with the flag true, while wLength 8 sends 8 with the flag false.
    const auto sent = static_cast<std::uint32_t>(std::min<std::size_t>(size, length));
    return io.ep0Write(data, sent, sent < length);
}

BareGadget::Answer BareGadget::acknowledge(std::string& error)
{
    // The zero-length read completes the status stage of an OUT request.
    if (io.ep0Read(nullptr, 0) < 0) {
        error = failure("finishing a request's status stage");
        return Answer::Failed;
    }
    return Answer::Answered;
}

bool BareGadget::startStream(std::string& error)
{
    EndpointDescriptor in;
    EndpointDescriptor out;
    endpointDescriptor(kIsoInEndpoint, interval, in);
    endpointDescriptor(kIsoOutEndpoint, interval, out);
    // If the OUT endpoint then fails, inHandle stays set, and the next endStream or the destructor
    // disables it.
    inHandle = io.enableEndpoint(in);
    if (inHandle < 0) {
        error = failure("enabling the IN endpoint");
        return false;
    }
    outHandle = io.enableEndpoint(out);
    if (outHandle < 0) {
        error = failure("enabling the OUT endpoint");
        return false;
    }
    // Both handles have been checked non-negative before they are cast.
    stream = std::make_unique<FloorStream>(io, static_cast<std::uint32_t>(inHandle), static_cast<std::uint32_t>(outHandle));
    return true;
}

// A stream that ran gives the counts that end the run.
void BareGadget::endStream()
{
    if (stream) {
        // The stream is stopped before its lines are read, so the counts are final.
        stream->stop();
        counts = stream->lines();
        stream.reset();
    }
    // Each handle is reset to -1, so a second endStream disables nothing twice.
    for (int* handle : {&inHandle, &outHandle}) {
        if (*handle >= 0)
            io.disableEndpoint(static_cast<std::uint32_t>(*handle));
        *handle = -1;
    }
}

} // namespace baregadget
