/*
 * Routes the messages the platform driver sends and tracks which remote devices are presented
 * locally. handleDriverRxMsg looks up each message's type in deviceSideTable and calls the method
 * found there. Most messages go on to their server's connection unchanged, some get their type
 * rewritten for older servers, and one control request is answered here. Messages for the driver
 * side wait in driverQueue until driverTxBlockingTake hands them out. The device map, the pending
 * use requests and the one claim are all guarded by deviceMapLock.
 */
#include "qngadget/ClientDriver.h"

#include <algorithm>
#include <wx/app.h>

#include "app/ConnectionStateBits.h"
#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/Log.h"
#include "app/MessageTexts.h"
#include "app/ThreadEvents.h"
#include "net/ConnectionManager.h"
#include "net/MessageCatalogue.h"
#include "qngadget/ProtocolMessages.h"

namespace {

// The connection id that the driver's own quit message carries.
constexpr std::uint16_t kDriverQuitConnectionId = 0xffff;

// The host's SET_FEATURE to interface 0 with wIndex 0x0100 is answered here: the servers do
// not take it.
constexpr std::uint8_t kLocalFeatureRequest[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
// The setup packet starts 8 bytes into a control request's payload; isLocalFeatureRequest compares
// the 8 bytes found there with kLocalFeatureRequest.
constexpr std::size_t kSetupOffset = 8;      // in the control request's payload
constexpr std::size_t kReplySetupOffset = 0; // in the reply's: the request it answers
// The reply's payload is 16 bytes long; buildLocalFeatureReply writes only its first 8, the setup
// packet being answered.
constexpr std::uint32_t kControlReplyLength = 16;
// In the platform driver's login acknowledgement.
constexpr std::size_t kDriverVersionOffset = 1;
// The type's minimum payload covers the byte read at kDriverVersionOffset. The table sends shorter
// login acknowledgements to refuseShortMessage, so handleHubLoginAck never reads past its payload.
static_assert(minimumPayload(MSG_HUB_LOGIN_ACK) == kDriverVersionOffset + 1);

// The local devices that appear behind the virtual host, and the event that ties each to
// the remote device in use.
struct OsDevicePairing {
    int added;
    int bound;
};
// Each local "added" event is paired with its "bound" event. bindAll routes exactly these six
// added events to handleOsDeviceAdded.
constexpr OsDevicePairing kOsDevicePairings[] = {
    {EVT_OS_SERIAL_DEVICE_ADDED, EVT_OS_SERIAL_DEVICE_BOUND},
    {EVT_OS_VIDEO_DEVICE_ADDED, EVT_OS_VIDEO_DEVICE_BOUND},
    {EVT_OS_DEVICE_ADDED_114, EVT_OS_DEVICE_BOUND_115},
    {EVT_OS_DEVICE_ADDED_117, EVT_OS_DEVICE_BOUND_118},
    {EVT_OS_DEVICE_ADDED_128, EVT_OS_DEVICE_BOUND_129},
    {EVT_OS_AUDIO_CAPTURE_DEVICE_ADDED, EVT_OS_AUDIO_CAPTURE_DEVICE_BOUND},
};

// Scans the pairs in order and returns 0 for an event not listed. Every event bound to
// handleOsDeviceAdded is listed, so that path always gets a real event id.
int boundEventFor(int addedEvent)
{
    for (const OsDevicePairing& pairing : kOsDevicePairings) {
        if (pairing.added == addedEvent)
            return pairing.bound;
    }
    return 0;
}

bool isLocalFeatureRequest(const Message& request)
{
    return std::ranges::equal(request.payloadReader().range(kSetupOffset, sizeof kLocalFeatureRequest),
                              kLocalFeatureRequest);
}

Message buildLocalFeatureReply(const Message& request)
{
    Message reply = Message::allocate(kControlReplyLength);
    reply.setType(MSG_CONTROL_TRANSFER_ACK);
    // Copies the request's header context into the reply, so the reply carries the same context as
    // the request it answers.
    reply.headerWriter().range(wire::contextOffset, request.header().range(wire::contextOffset, wire::contextSize));
    reply.payloadWriter().range(kReplySetupOffset, kLocalFeatureRequest);
    return reply;
}

} // namespace

ClientDriver::ClientDriver(ClientDriverHost& host) : host(host)
{
}

ClientDriver::~ClientDriver() = default;

// The catalogue's device-side types go to their server unchanged, unless an entry of their
// own answers them here, rewrites them for the server's version, or keeps them for the driver.
// Any other type, and a message too short for its type, is logged and dropped.
const ClientDriver::DeviceSideTable& ClientDriver::deviceSideTable()
{
    // Catalogue types routed device-side default to forwardToServer, and the per-type entries
    // override that default. The last two handlers catch unlisted types and messages shorter than
    // their type's minimum.
    static const DeviceSideTable table({{MessageRoute::deviceSide, &ClientDriver::forwardToServer}},
                                       {
                                           {MSG_HUB_LOGIN_ACK, &ClientDriver::handleHubLoginAck},
                                           {MSG_DRIVER_PRIVATE_6, &ClientDriver::freeDriverMessage},
                                           {MSG_CONTROL_TRANSFER, &ClientDriver::handleCtrlTransferMsg},
                                           {MSG_ISO_TRANSFER, &ClientDriver::forwardRewritten},
                                           {MSG_DRIVER_REQUEST_50, &ClientDriver::forwardRewritten},
                                           {MSG_DRIVER_REQUEST_51, &ClientDriver::forwardRewritten},
                                           {MSG_DRIVER_PRIVATE_53, &ClientDriver::handleDriverPrivate53Msg},
                                       },
                                       &ClientDriver::refuseUnhandledMessage, &ClientDriver::refuseShortMessage);
    return table;
}

bool ClientDriver::routesDeviceSide(std::uint8_t type)
{
    return deviceSideTable().takes(type);
}

std::size_t ClientDriver::waitingToSend(std::uint16_t connectionId)
{
    ConnectionManager* manager = host.getConnectionManager();
    return manager ? manager->waitingToSend(connectionId) : 0;
}

void ClientDriver::onStopUsingDevice(DeviceId)
{
}

void ClientDriver::onDriverCommand(wxThreadEvent&)
{
}

void ClientDriver::releaseDriverMessage(Message)
{
}

void ClientDriver::bindAll()
{
    static const EventBinding<ClientDriver> kEvents[] = {
        {EVT_SHUTDOWN_DRIVER, &ClientDriver::handleShutdownDriver},
        {EVT_CONNECTION_STATE, &ClientDriver::handleConnectionState},
        {EVT_SET_DRIVER_DEBUG_LEVEL, &ClientDriver::handleSetDebugLevel},
        {EVT_DRIVER_COMMAND, &ClientDriver::handleDriverCommand},
        {EVT_OS_SERIAL_DEVICE_ADDED, &ClientDriver::handleOsDeviceAdded},
        {EVT_OS_VIDEO_DEVICE_ADDED, &ClientDriver::handleOsDeviceAdded},
        {EVT_OS_DEVICE_ADDED_114, &ClientDriver::handleOsDeviceAdded},
        {EVT_OS_DEVICE_ADDED_117, &ClientDriver::handleOsDeviceAdded},
        {EVT_OS_DEVICE_ADDED_128, &ClientDriver::handleOsDeviceAdded},
        {EVT_OS_AUDIO_CAPTURE_DEVICE_ADDED, &ClientDriver::handleOsDeviceAdded},
    };
    events.bind(this, kEvents);
}

void ClientDriver::unbindAll()
{
    events.unbind();
}

void ClientDriver::driverTxPut(Message message, std::uint16_t connectionId, EventHold share)
{
    // The EventHold rides in the queue with the entry and is released once driverTxBlockingTake
    // has moved the entry out.
    driverQueue.push({{std::move(message), connectionId}, std::move(share)});
}

void ClientDriver::driverTxQuit()
{
    // The quit message is pushed before the queue is closed, so it is queued ahead of the close.
    driverTxPut(protocol::buildHeaderOnly(MSG_DRIVER_QUIT, 0), kDriverQuitConnectionId);
    driverQueue.close();
}

std::optional<DriverQueueEntry> ClientDriver::driverTxBlockingTake()
{
    std::optional<HeldEntry> held = driverQueue.take();
    // An empty result from the closed queue is passed on as nullopt, which tells the caller there
    // is nothing more to take.
    if (!held)
        return std::nullopt;
    return std::move(held->entry);
}

void ClientDriver::handleDriverRxMsg(Message message, std::uint16_t connectionId)
{
    const DeviceSideTable& table = deviceSideTable();
    // Only messages that reach a real handler are traced; refused ones are logged by the refuse
    // handlers instead.
    if (host.traceMessages() && table.reachesEntry(message))
        QN_LOG_MESSAGE("d->u:%02d %02d", message.type(), message.deviceAddress());
    const DeviceSideEntry take = table[message];
    (this->*take)(std::move(message), connectionId);
}

void ClientDriver::refuseUnhandledMessage(Message message, std::uint16_t)
{
    QN_LOG_WITHIN(refusedDeviceSideMessages, "ClientDriver no handler function for msg %d", message.type());
}

void ClientDriver::refuseShortMessage(Message message, std::uint16_t connectionId)
{
    logShortMessage(message, connectionId, refusedDeviceSideMessages);
}

// A message for a connection that has gone is dropped: the device side learns of the
// closed connection through the unbind and forget messages.
void ClientDriver::forwardToServer(Message message, std::uint16_t connectionId)
{
    // Without a connection manager the message is dropped.
    if (ConnectionManager* manager = host.getConnectionManager())
        manager->queueOnConnection(connectionId, std::move(message));
}

std::uint8_t ClientDriver::typeForServer(std::uint8_t type, const ServerVersion& v)
{
    switch (type) {
    case MSG_ISO_TRANSFER:
        // The rewrite applies to servers above 3.7. For example, 3.8 and 4.0 get
        // MSG_ISO_TRANSFER_77, while 3.7 keeps the original type.
        return v.major > 3 || (v.major == 3 && v.minor > 7) ? std::uint8_t{MSG_ISO_TRANSFER_77} : type;
    case MSG_DRIVER_REQUEST_50:
        // Each field is compared on its own. For example, 1.8.1 gets MSG_CLEAR_HALT, 1.8.2 keeps
        // the type, and so does 0.9.0, since its minor 9 exceeds 8.
        return v.major <= 1 && v.revision <= 1 && v.minor <= 8 ? std::uint8_t{MSG_CLEAR_HALT} : type;
    case MSG_DRIVER_REQUEST_51:
        // For example, 1.8.7 gets MSG_RESET_DEVICE, and 1.8.8 keeps the original type.
        return v.major <= 1 && v.minor <= 8 && v.revision <= 7 ? std::uint8_t{MSG_RESET_DEVICE} : type;
    default:
        return type;
    }
}

void ClientDriver::forwardRewritten(Message message, std::uint16_t connectionId)
{
    ConnectionManager* manager = host.getConnectionManager();
    if (manager == nullptr)
        return;
    const std::optional<ServerVersion> version = manager->getServerVersion(connectionId);
    // A connection with no known server version gets nothing, since the type to use cannot be
    // chosen.
    if (!version)
        return;
    message.setType(typeForServer(message.type(), *version));
    manager->queueOnConnection(connectionId, std::move(message));
}

void ClientDriver::handleCtrlTransferMsg(Message message, std::uint16_t connectionId)
{
    // The local feature request is answered on the driver queue and never reaches the server;
    // every other control request is forwarded.
    if (isLocalFeatureRequest(message))
        driverTxPut(buildLocalFeatureReply(message), connectionId);
    else
        forwardToServer(std::move(message), connectionId);
}

void ClientDriver::handleHubLoginAck(Message message, std::uint16_t)
{
    driverVersion = message.payloadReader().u8(kDriverVersionOffset);
    QN_LOG_INFO("Connected to the %s Driver (Version %d)", makeProductDisplayName(), driverVersion.load());
    // driverVersion is stored before one waiter on hubLoginReady is woken, so that waiter reads
    // the new version.
    hubLoginReady.notify_one();
}

void ClientDriver::handleDriverPrivate53Msg(Message message, std::uint16_t)
{
    releaseDriverMessage(std::move(message));
}

void ClientDriver::freeDriverMessage(Message, std::uint16_t)
{
}

void ClientDriver::handleShutdownDriver(wxThreadEvent&)
{
    // Unbinding comes first, so no further driver event is handled while the driver stops and the
    // look-ups are told to shut down.
    unbindAll();
    stop();
    postEvent(EVT_SHUTDOWN_LOOKUPS);
}

// The devices of a closed connection stop after every message the connection had queued
// for them; then the connection's records go.
void ClientDriver::handleConnectionState(wxThreadEvent& event)
{
    // Skip lets other handlers of the connection state event see it as well.
    event.Skip();
    auto state = payloadOf<ConnectionEvent>(event);
    if (!state || state->state != kConnectionClosed)
        return;
    std::lock_guard<std::mutex> guard(deviceMapLock);
    for (auto it = deviceMap.begin(); it != deviceMap.end();) {
        if (it->first.connectionId == state->connectionId) {
            // Each device released message goes on the same queue ahead of the forget message
            // queued after the loop, so the driver side gets all releases first.
            driverTxPut(protocol::buildDeviceReleased(it->first.address), state->connectionId);
            it = deviceMap.erase(it);
        } else {
            ++it;
        }
    }
    driverTxPut(protocol::buildHeaderOnly(MSG_FORGET_CONNECTION, state->connectionId), state->connectionId);
}

void ClientDriver::handleSetDebugLevel(wxThreadEvent& event)
{
    onSetDebugLevel(event);
}

void ClientDriver::handleDriverCommand(wxThreadEvent& event)
{
    onDriverCommand(event);
}

// The look-ups run after the device map is released, so that no other lock is ever taken
// inside it.
void ClientDriver::handleOsDeviceAdded(wxThreadEvent& event)
{
    auto added = payloadOf<OSDeviceAddedPayload>(event);
    if (!added)
        return;
    DeviceId device;
    {
        std::lock_guard<std::mutex> guard(deviceMapLock);
        // A local device is tied to the first presented device whose recorded local port matches
        // the added device's port.
        auto presented = std::find_if(deviceMap.begin(), deviceMap.end(),
                                      [&](const auto& entry) { return entry.second == added->port; });
        if (presented == deviceMap.end())
            return;
        device = presented->first;
    }
    ConnectionManager* manager = host.getConnectionManager();
    const wxString serverSerial = manager ? manager->getServerSerial(device.connectionId) : wxString();
    // A missing connection manager gives an empty serial here, so no bound event is posted.
    if (serverSerial.empty())
        return;
    const std::optional<DeviceDescription> description = host.findDeviceDescription(device);
    if (!description)
        return;
    const std::optional<DeviceHubDetails> hub = host.findDeviceDetails(device);
    if (!hub)
        return;
    OsDeviceBoundEventPayload bound(device);
    bound.idVendor = description->idVendor;
    bound.idProduct = description->idProduct;
    bound.deviceSerial = description->deviceSerial;
    bound.localDevice = added->description;
    bound.serverSerial = serverSerial;
    bound.parentHubAddress = hub->parentHubAddress;
    bound.parentHubContainerID = hub->parentHubContainerID;
    bound.parentHubPort = hub->parentHubPort;
    bound.parentHubContainerIDPrefix = hub->parentHubContainerIDPrefix;
    // The bound event posted is the one paired with the added event that arrived.
    postPayloadEvent(boundEventFor(event.GetId()), bound);
}

void ClientDriver::addPresentedDevice(DeviceId device, std::uint16_t localPort)
{
    std::lock_guard<std::mutex> guard(deviceMapLock);
    deviceMap[device] = localPort;
}

void ClientDriver::removePresentedDevice(DeviceId device)
{
    std::lock_guard<std::mutex> guard(deviceMapLock);
    deviceMap.erase(device);
}

std::size_t ClientDriver::devicesInUse() const
{
    std::lock_guard<std::mutex> guard(deviceMapLock);
    return deviceMap.size();
}

std::vector<DeviceId> ClientDriver::presentedDevices() const
{
    std::lock_guard<std::mutex> guard(deviceMapLock);
    std::vector<DeviceId> devices;
    for (const auto& [device, localPort] : deviceMap)
        devices.push_back(device);
    // The claim holder is listed even before it enters the device map, and is listed only once
    // when it is already there.
    if (claim && !deviceMap.contains(*claim))
        devices.push_back(*claim);
    return devices;
}

void ClientDriver::noteUseRequest(DeviceId device)
{
    std::lock_guard<std::mutex> guard(deviceMapLock);
    useRequests.insert(device);
}

void ClientDriver::dropUseRequest(DeviceId device)
{
    std::lock_guard<std::mutex> guard(deviceMapLock);
    useRequests.erase(device);
}

void ClientDriver::forgetUseRequests(std::uint16_t connectionId)
{
    std::lock_guard<std::mutex> guard(deviceMapLock);
    // Closing a connection drops its pending use requests, and the claim too when a device of that
    // connection holds it.
    std::erase_if(useRequests, [&](const DeviceId& request) { return request.connectionId == connectionId; });
    if (claim && claim->connectionId == connectionId)
        claim.reset();
}

ClientDriver::BindClaim ClientDriver::claimPresentation(DeviceId device)
{
    std::lock_guard<std::mutex> guard(deviceMapLock);
    // Only a device with a pending use request can claim, and the request is used up whatever the
    // result.
    if (useRequests.erase(device) == 0)
        return {BindClaim::unasked, {}};
    // A second bind of the device that holds the claim is no other device: it stays.
    if (claim && *claim == device)
        return {BindClaim::unasked, {}};
    // When a different device holds the claim, the caller gets release with the holder's id and
    // the claim stays unchanged. For example, A claims and gets present; B is requested and
    // claims, and gets release naming A. A bind for B then needs a new use request.
    if (claim)
        return {BindClaim::release, *claim};
    claim = device;
    return {BindClaim::present, device};
}

bool ClientDriver::holdsClaim(DeviceId device) const
{
    std::lock_guard<std::mutex> guard(deviceMapLock);
    // Comparing the optional with a device gives false when nobody holds the claim.
    return claim == device;
}

void ClientDriver::endClaim(DeviceId device)
{
    std::lock_guard<std::mutex> guard(deviceMapLock);
    // Only the holder ends the claim; a call for any other device leaves it in place.
    if (claim == device)
        claim.reset();
}
