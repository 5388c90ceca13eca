/*
 * Tests the per-connection device records and the bookkeeping that DeviceRecords keeps from posted
 * events. A connection-state event creates, replaces or removes a connection's record, and
 * device-state events add, overwrite or remove its devices. Bound serial nodes collect as a
 * device's port names. Busy, kicked and password entries are dropped along with their connection.
 * The tests also cover forwarding an ignore request, the client driver's lookups, and stop-using
 * requests filtered by a connection selection. State is read through withRecords, which hands the
 * records to a callback and returns its result.
 */
#include "app/service/DeviceRecords.h"

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include <algorithm>

#include "app/AddressText.h"
#include "app/Base58.h"

using namespace devicetest;

namespace {

class DeviceRecordsTest : public testing::Test {
protected:
    // A missing record and an empty record both count as 0 devices.
    std::size_t deviceCount(std::uint16_t connectionId)
    {
        return side.records.withRecords([&](const ConnectionStates& records) -> std::size_t {
            const ConnectionState* record = findRecord(records, connectionId);
            return record ? record->devices.size() : 0;
        });
    }

    bool hasRecord(std::uint16_t connectionId)
    {
        return side.records.withRecords(
            [&](const ConnectionStates& records) { return findRecord(records, connectionId) != nullptr; });
    }

    // The two sentinel texts tell a missing connection record apart from a device without names.
    wxString comPortNames(std::uint16_t connectionId, std::uint32_t address)
    {
        return side.records.withRecords([&](const ConnectionStates& records) {
            const ConnectionState* record = findRecord(records, connectionId);
            if (!record)
                return wxString("<no record>");
            const auto found = record->comPortNames.find(address);
            return found == record->comPortNames.end() ? wxString("<none>") : found->second;
        });
    }

    // Each helper dispatches right after posting, so the records are updated before the next read.
    void postDevice(const DeviceEvent& device)
    {
        postPayloadEvent(EVT_DEVICE_STATE, device);
        dispatch();
    }

    void postBound(std::uint16_t connectionId, std::uint32_t address, const wxString& node)
    {
        OsDeviceBoundEventPayload bound(DeviceId{connectionId, address});
        bound.localDevice = node;
        postPayloadEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound);
        dispatch();
    }

    DeviceSide side;
};

TEST_F(DeviceRecordsTest, ConnectionRecordLivesFromActiveStateToClosed)
{
    // State 4 creates the record for connection 7.
    postPayloadEvent(EVT_CONNECTION_STATE, connectionEvent(7, 4));
    dispatch();
    ASSERT_TRUE(hasRecord(7));

    // Later events replace the last event.
    ConnectionEvent loggedIn = connectionEvent(7, 3);
    loggedIn.serverName = "renamed";
    postPayloadEvent(EVT_CONNECTION_STATE, loggedIn);
    dispatch();
    EXPECT_EQ(side.records.withRecords([](const ConnectionStates& records) {
        return findRecord(records, 7)->lastEvent->serverName;
    }),
              "renamed");

    // State 8 removes the record.
    postPayloadEvent(EVT_CONNECTION_STATE, connectionEvent(7, 8));
    dispatch();
    EXPECT_FALSE(hasRecord(7));

    // A closed connection without a record creates none.
    postPayloadEvent(EVT_CONNECTION_STATE, connectionEvent(9, 8));
    dispatch();
    EXPECT_FALSE(hasRecord(9));
}

// Connection 1 is closed while both connections hold a busy entry, a password request and a kicked
// entry for address 5.
TEST_F(DeviceRecordsTest, ClosedConnectionDropsOnlyItsOwnBookkeeping)
{
    side.addConnection(1, {});
    side.addConnection(2, {});
    for (const std::uint16_t id : {1, 2}) {
        postPayloadEvent(EVT_DEVICE_BUSY, qualified({id, 5}));
        AddressConnIdStringPayload password(DeviceId{id, 5}, "pw");
        postPayloadEvent(EVT_DEVICE_PASSWORD_REQUIRED, password);
    }
    dispatch();
    // Kicked entries are added straight to the records, not through events.
    side.records.kickedDevices().add(qualified({1, 5}));
    side.records.kickedDevices().add(qualified({2, 5}));
    side.records.presavedPasswordAttempts().add({{1, 5}, 1});

    postPayloadEvent(EVT_CONNECTION_STATE, connectionEvent(1, 8));
    dispatch();

    EXPECT_EQ(side.records.awaitedDevices().size(), 1u);
    EXPECT_NE(side.records.awaitedDevices().findFirst({2, 5}), nullptr);
    EXPECT_EQ(side.records.kickedDevices().size(), 1u);
    EXPECT_NE(side.records.kickedDevices().findFirst({2, 5}), nullptr);
    EXPECT_EQ(side.records.pendingPasswords().size(), 1u);
    EXPECT_NE(side.records.pendingPasswords().findFirst({2, 5}), nullptr);
    // Attempts are not tied to the connection's life.
    EXPECT_EQ(side.records.presavedPasswordAttempts().size(), 1u);
}

// An event for an address the record already holds overwrites that device in place. State 0
// removes the device and its port names, and removing it a second time changes nothing.
TEST_F(DeviceRecordsTest, DeviceEventsAppendOverwriteAndRemove)
{
    side.addConnection(1, {});
    postDevice(deviceEvent(1, 3, 3));
    postDevice(deviceEvent(1, 4, 3));
    ASSERT_EQ(deviceCount(1), 2u);

    DeviceEvent renamed = deviceEvent(1, 3, 3);
    renamed.product = "new name";
    postDevice(renamed);
    side.records.withRecords([](const ConnectionStates& records) {
        const ConnectionState& record = *findRecord(records, 1);
        ASSERT_EQ(record.devices.size(), 2u);
        EXPECT_EQ(record.devices.begin()->address, 3u); // arrival order kept
        EXPECT_EQ(record.devices.begin()->product, "new name");
    });

    // The device is bound first, so the removal can be shown to drop its port names too.
    postBound(1, 3, "/dev/ttyACM0");
    postDevice(deviceEvent(1, 3, 0));
    EXPECT_EQ(deviceCount(1), 1u);
    EXPECT_EQ(comPortNames(1, 3), "<none>");
    postDevice(deviceEvent(1, 3, 0));
    EXPECT_EQ(deviceCount(1), 1u);

    // Devices of a connection without a record are ignored.
    postDevice(deviceEvent(5, 1, 3));
    EXPECT_FALSE(hasRecord(5));
}

TEST_F(DeviceRecordsTest, ComPortNamesJoinAndGoWhenTheDeviceIsFree)
{
    side.addConnection(1, {deviceEvent(1, 3, 3)});
    postBound(1, 3, "/dev/ttyACM0");
    postBound(1, 3, "/dev/ttyACM1");
    // Names are joined with commas in the order the nodes were bound.
    EXPECT_EQ(comPortNames(1, 3), "/dev/ttyACM0,/dev/ttyACM1");
    postBound(9, 3, "/dev/ttyACM2"); // no record: nothing
    EXPECT_EQ(comPortNames(9, 3), "<no record>");

    postDevice(deviceEvent(1, 3, 3)); // still bound: kept
    EXPECT_EQ(comPortNames(1, 3), "/dev/ttyACM0,/dev/ttyACM1");
    postDevice(deviceEvent(1, 3, 1)); // offered and free: gone
    EXPECT_EQ(comPortNames(1, 3), "<none>");
}

// The host enumerates a presented device again (after a reset, say) and announces its
// serial functions anew: the names are replaced, not gathered a second time.
TEST_F(DeviceRecordsTest, ComPortNamesStartAgainWhenTheDeviceEnumeratesAnew)
{
    // A node already in a device's list starts that list again with just this node; a new node is
    // appended. For example, "ttyACM0,ttyACM1" followed by ttyACM1 becomes "ttyACM1", and
    // "/dev/ttyACM" is appended because only whole names match.
    side.addConnection(1, {deviceEvent(1, 3, 3), deviceEvent(1, 4, 3)});
    const struct {
        std::uint32_t address;
        const char* node;
        const char* names; // of address 3 afterwards
    } steps[] = {
        {3, "/dev/ttyACM0", "/dev/ttyACM0"},
        {3, "/dev/ttyACM1", "/dev/ttyACM0,/dev/ttyACM1"},
        {3, "/dev/ttyACM0", "/dev/ttyACM0"}, // enumerated anew
        {3, "/dev/ttyACM1", "/dev/ttyACM0,/dev/ttyACM1"},
        {3, "/dev/ttyACM1", "/dev/ttyACM1"}, // anew, the first function not yet announced
        {4, "/dev/ttyACM0", "/dev/ttyACM1"}, // another device's names are its own
        {3, "/dev/ttyACM", "/dev/ttyACM1,/dev/ttyACM"}, // whole names are compared
    };
    for (const auto& step : steps) {
        postBound(1, step.address, step.node);
        EXPECT_EQ(comPortNames(1, 3), step.names) << step.address << " " << step.node;
    }
    EXPECT_EQ(comPortNames(1, 4), "/dev/ttyACM0");
}

// Two busy events for one device leave two awaited entries, and one bound-state event for that
// device removes only one of them.
TEST_F(DeviceRecordsTest, BoundDeviceConsumesOneAwaitedEntry)
{
    side.addConnection(1, {});
    postPayloadEvent(EVT_DEVICE_BUSY, qualified({1, 3}));
    postPayloadEvent(EVT_DEVICE_BUSY, qualified({1, 3}));
    dispatch();
    ASSERT_EQ(side.records.awaitedDevices().size(), 2u);
    postDevice(deviceEvent(1, 3, 3));
    EXPECT_EQ(side.records.awaitedDevices().size(), 1u);
}

// Every field of the request reaches the ignore event unchanged.
TEST_F(DeviceRecordsTest, IgnoreRequestBecomesIgnoreDevice)
{
    EventRecorder recorder({EVT_IGNORE_DEVICE});
    IgnoreDevicePayload request;
    request.idVendor = 0x1234;
    request.idProduct = 0x5678;
    request.connectionId = 4;
    request.deviceSerial = "XYZ";
    request.qualifyBySerial = true;
    postPayloadEvent(EVT_IGNORE_DEVICE_REQUEST, request);
    dispatch();
    const auto sent = recorder.payloads<IgnoreDevicePayload>(EVT_IGNORE_DEVICE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].idVendor, 0x1234);
    EXPECT_EQ(sent[0].idProduct, 0x5678);
    EXPECT_EQ(sent[0].connectionId, 4);
    EXPECT_EQ(sent[0].deviceSerial, "XYZ");
    EXPECT_TRUE(sent[0].qualifyBySerial);
}

TEST_F(DeviceRecordsTest, LookupsForTheClientDriver)
{
    DeviceEvent device = deviceEvent(1, 3, 3);
    device.parentHubAddress = 77;
    device.parentHubPort = 4;
    device.parentHubContainerIDPrefix = 9;
    device.parentHubContainerID.fill(0xab);
    side.addConnection(1, {device});

    const auto description = side.records.findDeviceDescription({1, 3});
    ASSERT_TRUE(description);
    // DS3 is the device serial that the deviceEvent helper gives address 3.
    EXPECT_EQ(description->deviceSerial, "DS3");
    EXPECT_EQ(description->idVendor, 0x046d);
    EXPECT_EQ(description->idProduct, 0x0001);
    // An unknown connection or an unknown address both give an empty result.
    EXPECT_FALSE(side.records.findDeviceDescription({2, 3}));
    EXPECT_FALSE(side.records.findDeviceDescription({1, 4}));

    const auto hub = side.records.findDeviceDetails({1, 3});
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->parentHubAddress, 77u);
    EXPECT_EQ(hub->parentHubPort, 4);
    EXPECT_EQ(hub->parentHubContainerIDPrefix, 9);
    // The last byte of the filled container ID shows the whole array was copied.
    EXPECT_EQ(hub->parentHubContainerID[15], 0xab);
    EXPECT_FALSE(side.records.findDeviceDetails({3, 3}));
}

// Only devices held by this client and in state 3 are released, on every connection: address 4 is
// not held, and address 5 is in state 1.
TEST_F(DeviceRecordsTest, StopUsingAllLocalReleasesOnlyDevicesThisClientHolds)
{
    side.addConnection(1, {deviceEvent(1, 3, 3, true), deviceEvent(1, 4, 3, false), deviceEvent(1, 5, 1, false)});
    side.addConnection(2, {deviceEvent(2, 6, 3, true)});
    EventRecorder recorder({EVT_PERFORM_STOP_USING_DEVICE});
    postEvent(EVT_STOP_USING_ALL_LOCAL);
    dispatch();
    std::vector<std::pair<std::uint32_t, std::uint16_t>> released;
    for (const auto& device : recorder.payloads<QualifiedAddressPayload>(EVT_PERFORM_STOP_USING_DEVICE))
        released.emplace_back(device.address, device.connectionId);
    // The results are sorted, so the comparison does not depend on the order of releases.
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{3, 1}, {6, 2}}));
}

// Connection 1 at [fe80::1]:7575, connection 2 at server.example:7000 with a rendezvous
// identity, connection 3 at server.example:7575; each offers one device, bound by
// another client.
class StopUsingAllTest : public DeviceRecordsTest {
protected:
    // Each connection offers one device at address 10 plus its connection id. Only the second
    // connection has a rendezvous id, with bytes 0x80, 0x81 and so on, and a four-byte pin.
    void SetUp() override
    {
        ConnectionEvent first = connectionEvent(1, 3, "A");
        first.host = "[fe80::1]";
        ConnectionEvent second = connectionEvent(2, 3, "B");
        second.host = "server.example";
        second.port = 7000;
        for (std::size_t i = 0; i < second.tuvoriId.size(); ++i)
            second.tuvoriId[i] = std::uint8_t(0x80 + i);
        second.tuvoriPin = {0x01, 0x02, 0x03, 0x04};
        ConnectionEvent third = connectionEvent(3, 3, "C");
        third.host = "server.example";
        for (const auto& connection : {first, second, third}) {
            postPayloadEvent(EVT_CONNECTION_STATE, connection);
            postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(connection.connectionId, 10 + connection.connectionId, 3));
        }
        dispatch();
        // The rendezvous selection is the id in Base58, a dash, then the pin in Base58; this text
        // names connection 2.
        rendezvousText = wxString(base58Encode(second.tuvoriId) + "-" + base58Encode(second.tuvoriPin));
    }

    std::vector<std::uint16_t> releasedConnections(const wxString& selection)
    {
        EventRecorder recorder({EVT_PERFORM_STOP_USING_DEVICE});
        StringPayload text;
        text.string = selection;
        postPayloadEvent(EVT_STOP_USING_ALL, text);
        dispatch();
        std::vector<std::uint16_t> ids;
        for (const auto& device : recorder.payloads<QualifiedAddressPayload>(EVT_PERFORM_STOP_USING_DEVICE)) {
            // Each release must be the selected connection's own device.
            EXPECT_EQ(device.address, 10u + device.connectionId);
            ids.push_back(device.connectionId);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    wxString rendezvousText;
};

TEST_F(StopUsingAllTest, SelectionsPickTheirConnections)
{
    // This check confirms the built text is read as a rendezvous address, so its case tests
    // matching rather than parsing.
    ASSERT_TRUE(isTuvoriAddress(rendezvousText)) << rendezvousText;
    const struct {
        wxString selection;
        std::vector<std::uint16_t> released;
    } cases[] = {
        {"", {1, 2, 3}},
        {"[fe80::1]:7575", {1}},
        {"[fe80::1]:7576", {}},
        {"[fe80::1]:port", {}},
        {"[fe80::1]:", {}},
        {"server.example:7000", {2}},
        {"server.example", {2, 3}},
        {"SERVER.EXAMPLE", {}},
        {rendezvousText, {2}},
        {"0OIl0OIl0OIl0OIl0OIl-1", {}}, // rendezvous shape, not Base58
    };
    for (const auto& c : cases)
        EXPECT_EQ(releasedConnections(c.selection), c.released) << c.selection;
}

TEST_F(StopUsingAllTest, DevicesNoLongerOfferedAreLeftAlone)
{
    // State 0 removes connection 1's device, so only connections 2 and 3 still have a device to
    // release.
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 11, 0));
    dispatch();
    EXPECT_EQ(releasedConnections(""), (std::vector<std::uint16_t>{2, 3}));
}

} // namespace
