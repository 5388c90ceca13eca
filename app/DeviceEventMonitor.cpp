#include "app/DeviceEventMonitor.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "app/EventPayloads.h"
#include "app/NetlinkUeventSource.h"
#include "app/ThreadEvents.h"
#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"
#include "app/VhciPortStatus.h"

namespace {

constexpr std::size_t kReceiveBufferSize = 512;
constexpr std::uint32_t kKernelPortId = 0;

struct DevicePost {
    int id;
    OSDeviceAddedPayload payload;
};

std::string_view lastPathElement(std::string_view header)
{
    return header.substr(header.rfind('/') + 1);
}

// The kernel's name of a capture PCM device of cards 0 to 9, the whole header matching
// ".*/sound/card./pcm.*c": "/sound/card", one character, "/pcm", and a "c" at the end,
// with no line end anywhere.
bool isSoundCapture(std::string_view header)
{
    constexpr std::string_view card = "/sound/card";
    constexpr std::string_view pcm = "/pcm";
    if (!header.ends_with('c') || header.find_first_of("\r\n") != std::string_view::npos)
        return false;
    for (auto at = header.find(card); at != std::string_view::npos; at = header.find(card, at + 1)) {
        const auto pcmAt = at + card.size() + 1;
        if (pcmAt + pcm.size() < header.size() && header.substr(pcmAt, pcm.size()) == pcm)
            return true;
    }
    return false;
}

// What an event header ("action@path") announces, if it is a device this client reports.
std::optional<DevicePost> devicePostFor(const std::string& header, const DeviceEventMonitor::Environment& environment)
{
    if (!header.starts_with("add@") || header.find("vhci_hcd.") == std::string::npos)
        return std::nullopt;
    const wxString text = wxString::FromUTF8(header.data(), header.size());
    if (text.empty())
        return std::nullopt; // not UTF-8
    const std::string node = "/dev/" + std::string(lastPathElement(header));
    DevicePost post{0, {}};
    if (header.find("video4linux") != std::string::npos) {
        const auto identity = environment.queryVideoCapture(node);
        if (!identity)
            return std::nullopt;
        post.id = EVT_OS_VIDEO_DEVICE_ADDED;
        post.payload.description = wxString::Format("%s %s %s", wxString::FromUTF8(node),
                                                    wxString::FromUTF8(identity->card),
                                                    wxString::FromUTF8(identity->busInfo));
    } else if (header.find("ttyACM") != std::string::npos) {
        post.id = EVT_OS_SERIAL_DEVICE_ADDED;
        post.payload.description = wxString::FromUTF8(node);
    } else if (isSoundCapture(header)) {
        post.id = EVT_OS_AUDIO_CAPTURE_DEVICE_ADDED;
        post.payload.description = text;
    } else {
        return std::nullopt;
    }
    post.payload.port = readVhciPortStatus(header, environment.sysfsRoot);
    return post;
}

} // namespace

DeviceEventMonitor::Environment DeviceEventMonitor::kernel()
{
    return {[]() -> std::unique_ptr<UeventSource> { return NetlinkUeventSource::open(); }, "/sys", queryVideoCapture};
}

DeviceEventMonitor::DeviceEventMonitor(Environment environment) : environment(std::move(environment)) {}

DeviceEventMonitor::~DeviceEventMonitor()
{
    stop();
}

void DeviceEventMonitor::start()
{
    if (thread.joinable())
        return;
    int error = stopSignal.restart();
    if (error == 0)
        error = startThread(thread, [this] { linuxMonitoringThreadRoutine(); });
    if (error != 0)
        logThreadStartFailure("device-event monitor", error);
}

void DeviceEventMonitor::stop()
{
    stopSignal.stop();
    if (thread.joinable())
        thread.join();
}

void DeviceEventMonitor::linuxMonitoringThreadRoutine()
{
    const std::unique_ptr<UeventSource> source = environment.openSource();
    if (!source)
        return;
    std::array<char, kReceiveBufferSize> buffer;
    while (awaitEvents(*source)) {
        while (!stopSignal.isStopped()) {
            const auto datagram = source->receive(buffer);
            if (!datagram)
                break;
            // Anyone may send to the socket; only the kernel tells of devices.
            if (datagram->senderPortId == kKernelPortId)
                handleUevent(std::span<const char>(buffer.data(), datagram->length));
        }
    }
}

// True once a datagram waits, unless the monitor is stopped; a wait that fails ends the
// monitor too. A stop is looked at first: datagrams left waiting would otherwise win.
bool DeviceEventMonitor::awaitEvents(const UeventSource& source) const
{
    return !stopSignal.isStopped() &&
           stopSignal.waitUntil(source.descriptor(), POLLIN, StopSignal::kNoDeadline) == StopSignal::Wait::Ready;
}

// The header (the action, "@" and the device path) ends at the first zero byte; one that
// does not end within what was received is not a whole event.
void DeviceEventMonitor::handleUevent(std::span<const char> received) const
{
    const auto end = std::find(received.begin(), received.end(), '\0');
    if (end == received.end())
        return;
    if (const auto post = devicePostFor(std::string(received.begin(), end), environment))
        postPayloadEvent(post->id, post->payload);
}
