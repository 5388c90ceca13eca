#pragma once
// The application's records of every server connection and of the devices each server
// offers, kept from the connection side's events, with the device bookkeeping lists that
// end with their connection and the handlers that act on every device at once.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <wx/event.h>

#include "app/ThreadEvents.h"
#include "app/SerializablePayloads.h"
#include "app/ConnectionState.h"
#include "app/service/DeviceBookkeeping.h"
#include "qngadget/ClientDriverHost.h"

class DeviceRecords {
public:
    // Told of every device event that shows a device offered and free, with the records'
    // lock held.
    using FreeDeviceHandler = std::function<void(const ConnectionState&, const DeviceEvent&)>;

    explicit DeviceRecords(FreeDeviceHandler onDeviceFree);
    DeviceRecords(const DeviceRecords&) = delete;
    DeviceRecords& operator=(const DeviceRecords&) = delete;

    // Main thread.
    void bindEventHandlers(bool bind);

    // Any thread: runs `reader` on the records with their lock held and returns its result.
    // The reader may post events and read the configuration but must not come back here.
    // Texts are shared with the records: a reader off the main thread takes Clone()s.
    template <typename Reader>
    decltype(auto) withRecords(Reader&& reader) const
    {
        std::lock_guard<std::mutex> guard(connectionStatesLock);
        return std::forward<Reader>(reader)(std::as_const(connectionStates));
    }

    // Any thread: the client driver's look-ups. Nothing when the connection has no record or
    // the device is not in it.
    std::optional<DeviceDescription> findDeviceDescription(DeviceId device) const;
    std::optional<DeviceHubDetails> findDeviceDetails(DeviceId device) const;

    // Main thread only. Devices that were busy when asked for and are to be asked for again
    // when next free; devices a server took away from this client; passwords given for a
    // device and not yet saved; the last sending of a saved password; the use and release
    // requests of this client that its servers have not answered yet.
    DeviceList<QualifiedAddressPayload>& awaitedDevices() { return awaited; }
    DeviceList<QualifiedAddressPayload>& kickedDevices() { return kicked; }
    DeviceList<AddressConnIdStringPayload>& pendingPasswords() { return pending; }
    DeviceList<PresavedPasswordAttempt>& presavedPasswordAttempts() { return presavedAttempts; }
    DeviceList<QualifiedAddressPayload>& useRequests() { return asked.use; }
    DeviceList<QualifiedAddressPayload>& releaseRequests() { return asked.release; }

private:
    void handleConnectionState(wxThreadEvent& event);
    void handleDeviceState(wxThreadEvent& event);
    void handleDeviceBusy(wxThreadEvent& event);
    void handleIgnoreDeviceRequest(wxThreadEvent& event);
    void handleOsDeviceBound(wxThreadEvent& event);
    void handleStopUsingAll(wxThreadEvent& event);
    void handleStopUsingAllLocal(wxThreadEvent& event);

    // Callers hold the lock.
    void storeDeviceEvent(ConnectionState& record, const DeviceEvent& device);
    void forgetConnection(std::uint16_t connectionId);

    FreeDeviceHandler onDeviceFree;
    mutable std::mutex connectionStatesLock; // before the configuration lock, never after it
    ConnectionStates connectionStates;

    DeviceList<QualifiedAddressPayload> awaited;
    DeviceList<QualifiedAddressPayload> kicked;
    DeviceList<AddressConnIdStringPayload> pending;
    DeviceList<PresavedPasswordAttempt> presavedAttempts;
    struct {
        DeviceList<QualifiedAddressPayload> use;
        DeviceList<QualifiedAddressPayload> release;
    } asked;
    BoundEventTable<DeviceRecords> events;
};
