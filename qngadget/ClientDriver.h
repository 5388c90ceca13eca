#pragma once
// The one process-wide object that presents used server devices to this machine. It routes
// the device side's messages to the server of their device (rewriting some types for older
// servers), holds the driver queue through which every connection's protocol handler hands
// server replies to the driver thread, records the devices it presents, and stops them when
// their connection closes.
//
// The application object creates the driver on first need and publishes it in its
// ClientDriverSlot, through which the protocol handlers reach it; it is deleted at the end
// of the shutdown, after every connection has gone.
//
// A server reply keeps its share of its connection's receive budget while it waits in the
// driver queue, and gives it back once the driver thread has taken it: a driver thread that
// is held up holds back the connections that feed it, so the replies in the queue never
// weigh more than their connections' budgets. The driver thread must therefore never wait for anything that needs a message
// that a server has not sent yet; LinuxClientGadget.h says why its thread never does.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <wx/event.h>

#include "app/DeviceId.h"
#include "app/LogRateLimit.h"
#include "app/ThreadEvents.h"
#include "app/WaitQueue.h"
#include "net/ConnectionMessages.h"
#include "net/MessageTable.h"
#include "net/WireMessage.h"
#include "qngadget/ClientDriverHost.h"

class ClientDriver;

// Where the application object keeps its client driver; written on the main thread, read by
// any thread.
using ClientDriverSlot = std::atomic<ClientDriver*>;

// One entry of the driver queue: a message and the connection it belongs to.
struct DriverQueueEntry {
    Message message;
    std::uint16_t connectionId = 0;
};

class ClientDriver : public wxObject {
public:
    explicit ClientDriver(ClientDriverHost& host);
    // The concrete driver stops its threads first.
    ~ClientDriver() override;

    // Starts the driver's threads; false when the driver cannot run.
    virtual bool start() = 0;
    // Stops the driver's threads and devices.
    virtual void stop() = 0;
    // Told before the release request of a device goes to its server.
    virtual void onStopUsingDevice(DeviceId device);
    virtual void onSetDebugLevel(wxThreadEvent& event) = 0;
    virtual void onDriverCommand(wxThreadEvent& event);
    // Takes a device-side message that the driver consumes itself.
    virtual void releaseDriverMessage(Message message);

    // Binds and unbinds the driver's thread events on the global event handler; main thread.
    // Binding twice, or unbinding what is not bound, does nothing.
    void bindAll();
    void unbindAll();

    // Any thread: appends to the driver queue, which takes the message over. `share` is
    // what the message still counts against its connection's receive budget, dropped when
    // the driver thread takes the entry.
    void driverTxPut(Message message, std::uint16_t connectionId, EventHold share = nullptr);
    // Appends the driver's quit message, the last entry that the driver thread takes: the
    // queue ends behind it.
    void driverTxQuit();
    // The driver thread: the oldest entry, waiting until there is one, without its share;
    // none once the queue has ended.
    std::optional<DriverQueueEntry> driverTxBlockingTake();

    // The device side's threads: sends a message towards the server of its device. A message
    // shorter than its type's minimum is dropped first.
    void handleDriverRxMsg(Message message, std::uint16_t connectionId);
    // Whether the device side's messages of a type have an entry; the others are logged and
    // freed.
    static bool routesDeviceSide(std::uint8_t type);
    // Any thread: the bytes waiting to be sent on a connection, 0 for one that has gone.
    std::size_t waitingToSend(std::uint16_t connectionId);

    // The devices being presented, each with its connection and the local port at which
    // this machine's host sees it.
    void addPresentedDevice(DeviceId device, std::uint16_t localPort);
    void removePresentedDevice(DeviceId device);
    std::size_t devicesInUse() const;
    // The devices presented and the one about to be, from its bind acknowledgement on.
    std::vector<DeviceId> presentedDevices() const;

    // The use requests on their way to the servers: a bind acknowledgement is presented only
    // for one of them. Noted and dropped by the protocol handlers; a closed connection's
    // requests are forgotten, and so is the claim of a device of it (driver thread).
    void noteUseRequest(DeviceId device);
    void dropUseRequest(DeviceId device);
    void forgetUseRequests(std::uint16_t connectionId);

    // Several use requests may be out at once; the first device bound is presented, and one
    // bound while it is presented (or about to be) is handed back. The protocol handler that
    // receives a successful bind acknowledgement claims the presentation for its device
    // before it hands the acknowledgement on, so that the one deciding is the first to know.
    struct BindClaim {
        enum Kind {
            unasked,  // no use request of this client is outstanding for the device
            present,  // the device is to be presented: hand the acknowledgement to the driver
            release,  // another device holds the claim: hand this one back to its server
        } kind = unasked;
        DeviceId holder; // for release: the device that holds the claim
    };
    BindClaim claimPresentation(DeviceId device);
    // Driver thread: whether `device` holds the claim, and the end of its claim once its
    // presentation has ended or could not begin.
    bool holdsClaim(DeviceId device) const;
    void endClaim(DeviceId device);

    std::uint8_t getDriverVersion() const { return driverVersion.load(); }

    // The type under which a device-side request leaves for a server of this version; each
    // part of the version is compared on its own.
    static std::uint8_t typeForServer(std::uint8_t type, const ServerVersion& version);

protected:
    ClientDriverHost& host;

private:
    using DeviceSideEntry = void (ClientDriver::*)(Message, std::uint16_t);
    using DeviceSideTable = MessageTable<DeviceSideEntry>;

    static const DeviceSideTable& deviceSideTable();
    void forwardToServer(Message message, std::uint16_t connectionId);
    void forwardRewritten(Message message, std::uint16_t connectionId);
    void handleCtrlTransferMsg(Message message, std::uint16_t connectionId);
    void handleHubLoginAck(Message message, std::uint16_t connectionId);
    void handleDriverPrivate53Msg(Message message, std::uint16_t connectionId);
    void freeDriverMessage(Message message, std::uint16_t connectionId);
    void refuseUnhandledMessage(Message message, std::uint16_t connectionId);
    void refuseShortMessage(Message message, std::uint16_t connectionId);

    void handleShutdownDriver(wxThreadEvent& event);
    void handleConnectionState(wxThreadEvent& event);
    void handleSetDebugLevel(wxThreadEvent& event);
    void handleDriverCommand(wxThreadEvent& event);
    void handleOsDeviceAdded(wxThreadEvent& event);

    std::atomic<std::uint8_t> driverVersion{255};
    // The device side's threads share it.
    LogRateLimit refusedDeviceSideMessages{"Device-side messages refused", wxLOG_Warning};

    mutable std::mutex deviceMapLock; // taken before the driver queue's lock
    std::unordered_map<DeviceId, std::uint16_t> deviceMap; // the local port of each device
    std::unordered_set<DeviceId> useRequests;              // guarded by deviceMapLock
    std::optional<DeviceId> claim;                         // guarded by deviceMapLock

    struct HeldEntry {
        DriverQueueEntry entry;
        EventHold share;
    };
    WaitQueue<HeldEntry> driverQueue; // its lock is taken inside deviceMapLock
    std::condition_variable hubLoginReady;
    BoundEventTable<ClientDriver> events;
};
