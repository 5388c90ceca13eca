#include "qngadget/LinuxClientGadget.h"

#include <algorithm>
#include <utility>
#include <cerrno>

#include "app/EventIds.h"
#include "app/Log.h"
#include "app/SerializablePayloads.h"
#include "app/SystemErrorText.h"
#include "app/ThreadEvents.h"
#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"
#include "net/MessageCatalogue.h"
#include "qngadget/ProtocolMessages.h"
#include "qngadget/WakeUpSignal.h"

namespace {

// In the bind acknowledgement's payload, after the result.
constexpr std::size_t kSpeedOffset = 4;
constexpr std::size_t kDescriptorsOffset = 5;
// The controller names as the initialisation takes them.
constexpr std::size_t kUdcNameLimit = 127;

struct SpeedChoice {
    std::uint8_t speed;
    const char* warning;
};

SpeedChoice speedFor(std::uint8_t speedByte)
{
    switch (speedByte) {
    case 0:
        return {RAW_SPEED_LOW, "Speed LOW (Probably) NOT SUPPORTED"};
    case 1:
        return {RAW_SPEED_FULL, nullptr};
    case 2:
        return {RAW_SPEED_HIGH, nullptr};
    default:
        return {RAW_SPEED_SUPER, "Speed SUPER (Probably) NOT SUPPORTED!"};
    }
}

// What an endpoint's bInterval counts at the device's speed: frames below high speed,
// microframes from there on.
std::chrono::microseconds intervalUnitAt(std::uint8_t speedByte)
{
    constexpr std::chrono::microseconds kFrame{1000};
    constexpr std::chrono::microseconds kMicroframe{125};
    return speedByte <= 1 ? kFrame : kMicroframe;
}

std::string udcName(const std::string& name)
{
    return name.substr(0, std::min(name.find('\0'), kUdcNameLimit));
}

Message copyOf(const Message& message)
{
    auto bytes = std::make_unique<std::uint8_t[]>(message.size());
    std::copy_n(message.data(), message.size(), bytes.get());
    return Message::adopt(std::move(bytes), message.size());
}

} // namespace

LinuxClientGadget::LinuxClientGadget(ClientDriverHost& host, GadgetPlatform platform)
    : ClientDriver(host), platform(std::move(platform))
{
}

LinuxClientGadget::~LinuxClientGadget()
{
    stop();
}

// The wake-up handler is in place before any gadget thread can be sent the signal.
bool LinuxClientGadget::start()
{
    installWakeUpHandler();
    if (const int error = startThread(driverThread, &LinuxClientGadget::driverTxBlockingTake, this); error != 0) {
        logThreadStartFailure("client driver", error);
        return false;
    }
    return true;
}

void LinuxClientGadget::stop()
{
    if (driverThread.joinable()) {
        driverTxQuit();
        driverThread.join();
    }
    {
        std::lock_guard<std::mutex> guard(presentationLock);
        releasePresentedDevice();
    }
    tasks.stop();
}

void LinuxClientGadget::onSetDebugLevel(wxThreadEvent&)
{
}

// --- Driver thread ---------------------------------------------------------------------

void LinuxClientGadget::driverTxBlockingTake()
{
    while (std::optional<DriverQueueEntry> entry = ClientDriver::driverTxBlockingTake()) {
        if (host.traceMessages())
            QN_LOG_MESSAGE("u->d:%02d %02d", entry->message.type(), entry->message.deviceAddress());
        if (entry->message.type() == MSG_DRIVER_QUIT)
            return;
        handleDriverMessage(std::move(*entry));
    }
}

// The driver's news of devices and connections has an entry each; every other message is
// a reply for the device presented. The protocol handler has dropped the server's messages
// that are too short for their type; one made short here goes the way of an unknown reply.
const LinuxClientGadget::DriverTable& LinuxClientGadget::driverTable()
{
    static const DriverTable table({},
                                   {
                                       {MSG_BIND_ACK, &LinuxClientGadget::handleDeviceBindAckMsg},
                                       {MSG_UNBIND_DEVICE, &LinuxClientGadget::handleUnbindDeviceMsg},
                                       {MSG_FORGET_CONNECTION, &LinuxClientGadget::handleForgetConnectionMsg},
                                   },
                                   &LinuxClientGadget::replyToPresentedDevice,
                                   &LinuxClientGadget::replyToPresentedDevice);
    return table;
}

void LinuxClientGadget::handleDriverMessage(DriverQueueEntry entry)
{
    const DriverEntry take = driverTable()[entry.message];
    (this->*take)(std::move(entry.message), entry.connectionId);
}

void LinuxClientGadget::handleUnbindDeviceMsg(Message message, std::uint16_t connectionId)
{
    releaseDevice({connectionId, message.deviceAddress()});
}

// The connection that has gone is named in the address field.
void LinuxClientGadget::handleForgetConnectionMsg(Message message, std::uint16_t)
{
    const auto connectionId = static_cast<std::uint16_t>(message.deviceAddress() & 0xffff);
    forgetUseRequests(connectionId);
    unaskedBindAcks.logLeftOut();
    unknownReplies.logLeftOut();
    unaskedReplies.logLeftOut();
    unaskedControlAnswers.logLeftOut();
    std::lock_guard<std::mutex> guard(presentationLock);
    if (presenting() && presentedDevice.connectionId == connectionId)
        releasePresentedDevice();
}

void LinuxClientGadget::replyToPresentedDevice(Message message, std::uint16_t connectionId)
{
    std::lock_guard<std::mutex> guard(presentationLock);
    if (presenting() && presentedDevice.connectionId == connectionId)
        translateToUDC(std::move(message));
}

// --- Presentation ----------------------------------------------------------------------

// Only the device that holds the presentation's claim is presented (the protocol handler
// claimed it for the first device bound); its claim ends when it cannot be presented. A bind
// that lost its claim (its connection has gone meanwhile) is dropped.
void LinuxClientGadget::handleDeviceBindAckMsg(Message message, std::uint16_t connectionId)
{
    const DeviceId device{connectionId, message.deviceAddress()};
    if (!holdsClaim(device)) {
        QN_LOG_WITHIN(unaskedBindAcks,
                      "Bind acknowledgement for device %u on connection %u that was not asked for, ignored",
                      device.address, connectionId);
        return;
    }
    std::lock_guard<std::mutex> guard(presentationLock);
    // The claim is only given while nothing is presented; the presented device is never
    // overwritten.
    if (presenting())
        return;
    const WireReader bind = message.payloadReader();
    if (!bind.has(kSpeedOffset, 1)) {
        QN_LOG_WARNING("Bind acknowledgement of %u bytes on connection %u is too short; releasing device %u",
                       message.size(), connectionId, device.address);
        giveBack(device);
        return;
    }
    if (!openAndRun(bind.u8(kSpeedOffset))) {
        rawGadget.reset();
        giveBack(device);
        return;
    }
    boundDevice = copyOf(message);
    presentedDevice = device;
    intervalUnit = intervalUnitAt(bind.u8(kSpeedOffset));
    const std::uint64_t presentation = ++presentationCount;
    ep0StopRequested = false;
    ep0Ended = false;
    ep0Answers = std::make_unique<EndpointZeroAnswers>(
        *rawGadget, [this, presentation] { tasks.post([this, presentation] { stopPresentation(presentation); }); });
    if (!ep0Answers->start()) {
        ep0Answers.reset();
        boundDevice.reset();
        rawGadget.reset();
        askServerToRelease(device);
        return;
    }
    if (const int error = startThread(ep0Thread, &LinuxClientGadget::ep0ThreadRoutine, this); error != 0) {
        logThreadStartFailure("endpoint 0", error);
        ep0Answers.reset();
        boundDevice.reset();
        rawGadget.reset();
        giveBack(device);
        return;
    }
    addPresentedDevice(device, 0);
}

// A bound device that cannot be presented goes back to its server, and another may be.
void LinuxClientGadget::giveBack(DeviceId device)
{
    endClaim(device);
    askServerToRelease(device);
}

bool LinuxClientGadget::openAndRun(std::uint8_t speedByte)
{
    rawGadget = platform.open ? platform.open() : nullptr;
    if (!rawGadget) {
        const int error = platform.open ? errno : ENODEV;
        QN_LOG_ERROR("Error %u opening raw-gadget, %s", error, systemErrorText(error));
        return false;
    }
    const SpeedChoice speed = speedFor(speedByte);
    if (speed.warning != nullptr)
        QN_LOG_ERROR("%s", speed.warning);
    if (rawGadget->init(udcName(platform.udcDriverName), udcName(platform.udcDeviceName), speed.speed) < 0) {
        const int error = errno;
        QN_LOG_ERROR("Error %u calling INIT on raw-gadget, %s", error, systemErrorText(error));
        return false;
    }
    if (rawGadget->run() < 0) {
        const int error = errno;
        QN_LOG_ERROR("Error %u calling RUN on raw-gadget, %s", error, systemErrorText(error));
        return false;
    }
    return true;
}

// An unbind names the device it releases; one for another device leaves the presented
// one alone.
void LinuxClientGadget::releaseDevice(DeviceId device)
{
    std::lock_guard<std::mutex> guard(presentationLock);
    if (presenting() && presentedDevice == device)
        releasePresentedDevice();
}

// Holds presentationLock.
// The endpoint-0 thread and the answer thread are woken together: each may wait for
// endpoint 0 while the other is blocked in a request on it.
void LinuxClientGadget::releasePresentedDevice()
{
    ep0StopRequested = true;
    tasks.wakeWaiters();
    if (ep0Answers) {
        ep0Answers->requestStop();
        wakeAndJoin({{ep0Thread, ep0Ended}, {ep0Answers->thread(), ep0Answers->ended()}});
        ep0Answers.reset();
    } else {
        wakeAndJoin(ep0Thread, ep0Ended);
    }
    controlRequests.clear();
    shutdownAllEndpoints();
    sentRequests.clear();
    rawGadget.reset();
    if (presenting()) {
        removePresentedDevice(presentedDevice);
        endClaim(presentedDevice);
    }
    boundDevice.reset();
    currentConfiguration = 0;
}

// Task thread: ends a presentation that the host or a failure ended, and hands the device
// back to its server. A presentation that has already ended is left alone.
void LinuxClientGadget::stopPresentation(std::uint64_t presentation)
{
    std::lock_guard<std::mutex> guard(presentationLock);
    if (!presenting() || presentationCount != presentation)
        return;
    askServerToRelease(presentedDevice);
    releasePresentedDevice();
}

void LinuxClientGadget::askServerToRelease(DeviceId device)
{
    postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device));
}

usbdesc::DescriptorBlock LinuxClientGadget::descriptorBlock() const
{
    const std::span<const std::uint8_t> descriptors = boundDevice.payloadReader().rest(kDescriptorsOffset);
    return {descriptors.data(), descriptors.size()};
}
