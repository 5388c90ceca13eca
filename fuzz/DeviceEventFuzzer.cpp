// Hands one kernel device event to the device-event monitor, as the kernel's socket would
// deliver it, with the virtual host controller's status file in a scratch sysfs tree. The
// input's first two bytes (little-endian) give the event's length; the event follows, and
// the rest is the controller's status file, which the monitor reads for the event's port.
// The monitor may post at most one device, and only for an "add" event behind the virtual
// host controller whose header ends within what was received.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "app/DeviceEventMonitor.h"
#include "app/EventIds.h"
#include "app/ThreadEvents.h"
#include "app/UniqueFd.h"

namespace {

constexpr std::size_t kMonitorBufferSize = 512; // what the monitor receives into

// The datagrams of the inputs, one at a time, from the kernel.
struct Feed {
    // Hands `datagram` to the monitor and returns once it has asked for the next one.
    void handOver(std::string_view datagram)
    {
        std::unique_lock<std::mutex> guard(lock);
        waiting = std::string(datagram);
        const std::uint64_t one = 1;
        if (write(ready.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one))
            std::abort();
        changed.wait(guard, [&] { return !waiting && drained; });
        drained = false;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::string> waiting;
    bool drained = false; // the monitor has handled what it took and asked for more
    const UniqueFd ready{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}; // readable while a datagram waits
};

class FeedSource : public UeventSource {
public:
    explicit FeedSource(Feed& feed) : feed(feed) {}

    int descriptor() const override { return feed.ready.get(); }

    std::optional<Datagram> receive(std::span<char> buffer) override
    {
        std::lock_guard<std::mutex> guard(feed.lock);
        if (!feed.waiting) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t cleared = read(feed.ready.get(), &count, sizeof count);
            feed.drained = true;
            feed.changed.notify_all();
            return std::nullopt;
        }
        const std::size_t length = std::min(feed.waiting->size(), buffer.size());
        std::memcpy(buffer.data(), feed.waiting->data(), length);
        feed.waiting.reset();
        return Datagram{length, 0};
    }

private:
    Feed& feed;
};

// Every node answers the capture query, so that video events reach the port look-up too.
std::optional<VideoCaptureIdentity> anyCapture(const std::string&)
{
    return VideoCaptureIdentity{"card", "bus"};
}

struct Machine {
    Machine()
    {
        wxLog::EnableLogging(false);
        openEventSink(wxTheApp);
        for (const int id : {EVT_OS_SERIAL_DEVICE_ADDED, EVT_OS_VIDEO_DEVICE_ADDED, EVT_OS_AUDIO_CAPTURE_DEVICE_ADDED})
            wxTheApp->Bind(wxEVT_THREAD, [this](wxThreadEvent&) { ++posts; }, id);
        char pattern[] = "/tmp/qn-fuzz-sysfs-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        sysfsRoot = pattern;
        static std::filesystem::path scratch;
        scratch = sysfsRoot;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch, ignored);
        });
        statusFile = sysfsRoot / "devices/platform/vhci_hcd.0/status";
        std::filesystem::create_directories(statusFile.parent_path());
        monitor = std::make_unique<DeviceEventMonitor>(DeviceEventMonitor::Environment{
            [this] { return std::make_unique<FeedSource>(feed); }, sysfsRoot.string(), anyCapture});
        monitor->start();
    }

    wxInitializer initializer;
    std::filesystem::path sysfsRoot;
    std::filesystem::path statusFile;
    Feed feed;
    std::unique_ptr<DeviceEventMonitor> monitor; // one for the whole run, as in the client
    int posts = 0;
};

Machine& machine()
{
    static Machine* made = new Machine; // lives as long as the fuzzer
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    Machine& client = machine();
    const std::size_t eventLength = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
    const std::string_view event(reinterpret_cast<const char*>(data + 2), eventLength);
    std::ofstream(client.statusFile, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 2 + eventLength), std::streamsize(size - 2 - eventLength));

    client.feed.handOver(event);
    client.posts = 0;
    wxTheApp->ProcessPendingEvents();

    const std::string_view received = event.substr(0, kMonitorBufferSize);
    const std::size_t headerEnd = received.find('\0');
    const std::string_view header = received.substr(0, headerEnd);
    const bool reportable = headerEnd != std::string_view::npos && header.starts_with("add@") &&
                            header.find("vhci_hcd.") != std::string_view::npos;
    if (client.posts > 1 || (client.posts == 1 && !reportable))
        std::abort();
    return 0;
}
