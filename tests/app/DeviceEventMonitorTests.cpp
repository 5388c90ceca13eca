// The kernel device-event monitor: which kernel events become which posts, what it drops,
// and its thread's stop. The events come through a scripted source, or through a real
// netlink socket in a network namespace of the test's own; a temporary tree stands in for
// the controller's status file in sysfs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>

#include "app/DeviceEventMonitor.h"
#include "app/DeviceTestSupport.h"
#include "app/NetlinkUeventSource.h"
#include "app/UniqueFd.h"
#include "support/WaitUntil.h"

namespace {

using devicetest::EventRecorder;
using testsupport::TempDir;
using testsupport::writeFile;
using namespace std::chrono_literals;

constexpr std::uint32_t kKernel = 0;

// Datagrams a test hands to the monitor, with the sender each seems to come from.
struct Script {
    void push(std::string bytes, std::uint32_t sender = kKernel)
    {
        std::lock_guard<std::mutex> guard(lock);
        datagrams.emplace_back(std::move(bytes), sender);
        drained = false;
        const std::uint64_t one = 1;
        EXPECT_EQ(write(waiting.get(), &one, sizeof one), ssize_t(sizeof one));
    }

    // True once the monitor has asked for more after taking every datagram.
    bool waitDrained()
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 10s, [&] { return drained; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<std::string, std::uint32_t>> datagrams;
    bool drained = false;
    const UniqueFd waiting{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}; // readable while datagrams wait
};

// Receives like the kernel's socket: a longer datagram is cut to the buffer.
class ScriptedSource : public UeventSource {
public:
    explicit ScriptedSource(std::shared_ptr<Script> script) : script(std::move(script)) {}

    int descriptor() const override { return script->waiting.get(); }

    std::optional<Datagram> receive(std::span<char> buffer) override
    {
        std::lock_guard<std::mutex> guard(script->lock);
        if (script->datagrams.empty()) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t cleared = read(script->waiting.get(), &count, sizeof count);
            script->drained = true;
            script->changed.notify_all();
            return std::nullopt;
        }
        const auto [bytes, sender] = script->datagrams.front();
        script->datagrams.pop_front();
        const std::size_t length = std::min(bytes.size(), buffer.size());
        std::memcpy(buffer.data(), bytes.data(), length);
        return Datagram{length, sender};
    }

private:
    std::shared_ptr<Script> script;
};

// Controller vhci_hcd.0: port 0 holds bus id 1-10, port 2 bus id 1-1.
const char kVhciStatus[] = "hub port sta spd dev      sockfd local_busid\n"
                           "hs  0000 006 002 00010002 000003 1-10\n"
                           "hs  0001 004 000 00000000 000000 0-0\n"
                           "hs  0002 006 002 00010003 000004 1-1\n"
                           "ss  0008 004 000 00000000 000000 0-0\n";

// Only video0 is a capture device; every other node fails the queries.
std::optional<VideoCaptureIdentity> fakeVideoQuery(const std::string& node)
{
    if (node == "/dev/video0")
        return VideoCaptureIdentity{"Cam One", "usb-vhci_hcd.0-1"};
    return std::nullopt;
}

// A kernel event as the kernel sends it: the header, then its variables, each ending in 0.
std::string uevent(const std::string& header)
{
    return header + '\0' + "ACTION=add" + '\0' + "SEQNUM=1" + '\0';
}

std::string shown(int id, const OSDeviceAddedPayload& payload)
{
    std::ostringstream text;
    text << id << " \"" << payload.description.utf8_str().data() << "\" port " << payload.port;
    return text.str();
}

class DeviceEventMonitorTest : public testing::Test {
protected:
    DeviceEventMonitorTest() { writeFile(sysfs.file("devices/platform/vhci_hcd.0/status"), kVhciStatus); }

    DeviceEventMonitor::Environment scripted()
    {
        return {[script = script] { return std::make_unique<ScriptedSource>(script); }, sysfs.path.string(),
                fakeVideoQuery};
    }

    // Every post so far, in order, as "id "description" port N".
    std::vector<std::string> posts()
    {
        devicetest::dispatch();
        std::vector<std::string> all;
        for (const int id : {EVT_OS_SERIAL_DEVICE_ADDED, EVT_OS_VIDEO_DEVICE_ADDED, EVT_OS_AUDIO_CAPTURE_DEVICE_ADDED}) {
            for (const auto& payload : recorder.payloads<OSDeviceAddedPayload>(id))
                all.push_back(shown(id, payload));
        }
        return all;
    }

    TempDir sysfs;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    EventRecorder recorder{{EVT_OS_SERIAL_DEVICE_ADDED, EVT_OS_VIDEO_DEVICE_ADDED, EVT_OS_AUDIO_CAPTURE_DEVICE_ADDED}};
};

const std::string kVhciDevice = "add@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0";

} // namespace

TEST_F(DeviceEventMonitorTest, PostsTheDevicesThatAppearBehindTheVirtualHostController)
{
    const std::string capture = "add@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.1/sound/card1/pcmC1D0c";
    const std::string longHeader = kVhciDevice + "/tty/ttyACM6";
    std::string unterminated512 = kVhciDevice + "/tty/";
    unterminated512 += std::string(512 - unterminated512.size() - 7, 'x') + "ttyACM7";
    const struct {
        std::string datagram;
        std::uint32_t sender;
        std::string post; // "" for none
    } cases[] = {
        {uevent(kVhciDevice + "/tty/ttyACM0"), kKernel, "104 \"/dev/ttyACM0\" port 3"}, // 1-1, not 1-10
        {uevent("add@/devices/platform/vhci_hcd.0/usb1/1-10/1-10:1.0/tty/ttyACM1"), kKernel,
         "104 \"/dev/ttyACM1\" port 1"},
        {uevent(kVhciDevice + "/video4linux/video0"), kKernel, "112 \"/dev/video0 Cam One usb-vhci_hcd.0-1\" port 3"},
        {uevent(kVhciDevice + "/video4linux/video1"), kKernel, ""}, // a metadata node: no capture format
        {uevent(capture), kKernel, "131 \"" + capture + "\" port 3"},
        {uevent("add@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.1/sound/card1/pcmC1D0p"), kKernel, ""}, // playback
        {uevent("add@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.1/sound/card10/pcmC10D0c"), kKernel, ""},
        {uevent("add@/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0"), kKernel, ""}, // a real host
        {uevent("remove@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0/tty/ttyACM0"), kKernel, ""},
        {uevent("change@/devices/platform/vhci_hcd.0/usb1/1-1/1-1:1.0/tty/ttyACM0"), kKernel, ""},
        {uevent(kVhciDevice + "/tty/ttyACM0"), 4242, ""}, // not the kernel
        {uevent("add@/devices/platform/vhci_hcd.1/usb5/5-1/5-1:1.0/tty/ttyACM2"), kKernel,
         "104 \"/dev/ttyACM2\" port 0"}, // no status file
        {uevent("add@/devices/platform/vhci_hcd.0/usb1/1-2/1-2:1.0/tty/ttyACM3"), kKernel,
         "104 \"/dev/ttyACM3\" port 0"}, // no port holds 1-2
        {uevent("add@/vhci_hcd.0/ttyACM4"), kKernel, "104 \"/dev/ttyACM4\" port 0"}, // too short for a bus id
        {kVhciDevice + "/tty/ttyACM5", kKernel, ""},                                   // no terminator
        {unterminated512, kKernel, ""},                                                // 512 bytes, no terminator
        {kVhciDevice + "/tty/ttyACM8" + std::string(600, 'x') + '\0', kKernel, ""},   // terminator cut off
        {uevent(longHeader) + std::string(600, 'v'), kKernel, "104 \"/dev/ttyACM6\" port 3"}, // rest cut off
        {uevent(kVhciDevice + "/tty/ttyACM\xff"), kKernel, ""},                                // not UTF-8
    };
    DeviceEventMonitor monitor(scripted());
    monitor.start();
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        script->push(c.datagram, c.sender);
        if (!c.post.empty())
            expected.push_back(c.post);
    }
    ASSERT_TRUE(script->waitDrained());
    monitor.stop();
    std::vector<std::string> wanted = expected;
    std::vector<std::string> got = posts();
    // Posts of one id arrive in order; sort both to compare across ids.
    std::sort(wanted.begin(), wanted.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, wanted);
}

TEST_F(DeviceEventMonitorTest, StopsPromptlyWhileNoEventsArrive)
{
    DeviceEventMonitor monitor(DeviceEventMonitor::kernel());
    monitor.start();
    std::this_thread::sleep_for(100ms); // into its wait
    const auto before = std::chrono::steady_clock::now();
    monitor.stop();
    // At once: a look at a stop flag every half second would leave some 400 ms to wait here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);
    // Started again, it runs again.
    monitor.start();
    monitor.stop();
}

namespace {

// The test thread, and the threads it starts, in a network namespace of their own: the
// kernel's event socket there reaches nothing of the machine's.
class PrivateNetworkNamespace {
public:
    PrivateNetworkNamespace() : original(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        entered = original >= 0 && unshare(CLONE_NEWNET) == 0;
    }
    ~PrivateNetworkNamespace()
    {
        if (entered)
            setns(original, CLONE_NEWNET);
        if (original >= 0)
            close(original);
    }
    bool entered = false;

private:
    int original;
};

bool sendTo(int socket, std::uint32_t portId, const std::string& bytes)
{
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_pid = portId;
    return sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(bytes.size());
}

// Asks the kernel to send `event` to its event group as its own (root may, to replay events).
bool sendThroughKernel(int socket, const std::string& event)
{
    nlmsghdr header {};
    header.nlmsg_len = NLMSG_LENGTH(event.size());
    header.nlmsg_type = NLMSG_MIN_TYPE;
    header.nlmsg_flags = NLM_F_REQUEST;
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    message.resize(NLMSG_HDRLEN);
    return sendTo(socket, kKernel, message + event);
}

} // namespace

TEST_F(DeviceEventMonitorTest, OverARealSocketOnlyTheKernelIsHeard)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "sending as the kernel needs root";
    const PrivateNetworkNamespace ns;
    ASSERT_TRUE(ns.entered) << std::strerror(errno);
    std::atomic<std::uint32_t> monitorPort{kKernel};
    DeviceEventMonitor::Environment environment{[&]() -> std::unique_ptr<UeventSource> {
                                                    auto source = NetlinkUeventSource::open();
                                                    if (source)
                                                        monitorPort = source->portId();
                                                    return source;
                                                },
                                                sysfs.path.string(), fakeVideoQuery};
    DeviceEventMonitor monitor(std::move(environment));
    monitor.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return monitorPort != kKernel; }));

    const int sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(sender, 0) << std::strerror(errno);
    // Any process may send straight to the monitor's socket.
    ASSERT_TRUE(sendTo(sender, monitorPort, uevent(kVhciDevice + "/tty/ttyACM0"))) << std::strerror(errno);
    ASSERT_TRUE(sendThroughKernel(sender, uevent(kVhciDevice + "/tty/ttyACM1"))) << std::strerror(errno);
    close(sender);

    EXPECT_TRUE(devicetest::waitForEvent(recorder, EVT_OS_SERIAL_DEVICE_ADDED, 10));
    monitor.stop();
    EXPECT_EQ(posts(), std::vector<std::string>{"104 \"/dev/ttyACM1\" port 3"});
}
