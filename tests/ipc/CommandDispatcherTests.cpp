/*
 * Drives CommandDispatcher::dispatch with request strings against a ControlTestHost that holds two
 * connections with one device each, and checks both the text answer and every wxThreadEvent posted
 * to the application. EventLog binds to wxTheApp for wxEVT_THREAD and keeps a clone of each event.
 * Its take() delivers pending events, then renders each event as one line through describe, so a
 * test compares plain string vectors. SetUp flushes events left by earlier tests before the log
 * exists, and run() clears the waiter pointer so each request shows whether the dispatcher
 * attached a ListenFor. Row tables pair a request and privilege flag with the expected answer and
 * posted lines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <wx/app.h>

#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"
#include "ipc/AnswerTexts.h"
#include "ipc/CommandDispatcher.h"
#include "ipc/DeviceAddressText.h"
#include "ipc/Waiters.h"
#include "tests/ipc/ControlTestHost.h"

namespace {

// One line per posted event: its id, then its payload class and fields, or its text.
std::string describe(const wxThreadEvent& event)
{
    wxString text = wxString::Format("%d", event.GetId());
    // The payload checks run in a fixed order and only the first match is printed; an event with
    // no known payload falls back to its string, and with an empty string prints only its id, as
    // "87".
    if (hasPayload<QualifiedAddressPayload>(event)) {
        const auto p = *payloadOf<QualifiedAddressPayload>(event);
        // The connection id is widened to unsigned so that it matches the %u conversion.
        text += wxString::Format(" QualifiedAddress(%u,%u)", p.address, unsigned{p.connectionId});
    } else if (hasPayload<AddressConnIdStringPayload>(event)) {
        const auto p = *payloadOf<AddressConnIdStringPayload>(event);
        text += wxString::Format(" AddressConnIdString(%u,%u,%s)", p.address, unsigned{p.connectionId}, p.string);
    } else if (hasPayload<StringPayload>(event)) {
        text += wxString::Format(" String(%s)", payloadOf<StringPayload>(event)->string);
    } else if (hasPayload<HostPortPayload>(event)) {
        const auto p = *payloadOf<HostPortPayload>(event);
        text += wxString::Format(" HostPort(%s,%d)", p.host, p.port);
    } else if (hasPayload<ReversePayload>(event)) {
        const auto p = *payloadOf<ReversePayload>(event);
        text += wxString::Format(" Reverse(%s,%s,%d)", p.serverSerial, p.clientHost, p.clientPort);
    } else if (hasPayload<AppExitRequestPayload>(event)) {
        text += wxString::Format(" AppExit(ask=%d)", int{payloadOf<AppExitRequestPayload>(event)->ask});
    } else if (hasPayload<ClearAutoUsePayload>(event)) {
        text += wxString::Format(" ClearAutoUse(%s)", payloadOf<ClearAutoUsePayload>(event)->text);
    } else if (hasPayload<RenameServerByHostnamePortEvent>(event)) {
        const auto p = *payloadOf<RenameServerByHostnamePortEvent>(event);
        // The port is cast to long long so it matches %lld whatever its declared type.
        text += wxString::Format(" RenameServer(%s,%lld,%s)", p.hostname, static_cast<long long>(p.port), p.newName);
    } else if (!event.GetString().empty()) {
        text += wxString::Format(" text(%s)", event.GetString());
    }
    return text.ToStdString();
}

// Records every event that reaches the global handler, whatever its id.
class EventLog {
public:
    // Binding in the constructor and unbinding in the destructor ties the handler's lifetime to
    // this object, which the fixture owns through a unique_ptr.
    EventLog() { wxTheApp->Bind(wxEVT_THREAD, &EventLog::onEvent, this); }
    ~EventLog() { wxTheApp->Unbind(wxEVT_THREAD, &EventLog::onEvent, this); }

    std::vector<std::string> take()
    {
        // Queued events reach onEvent only here, so the events returned are those posted since the
        // previous take().
        wxTheApp->ProcessPendingEvents();
        std::vector<std::string> lines;
        for (const auto& event : events)
            lines.push_back(describe(*event));
        // Clearing after rendering makes each take() report only the events that the latest
        // request produced.
        events.clear();
        return lines;
    }

private:
    void onEvent(wxThreadEvent& event)
    {
        // A clone is kept because the event passed by reference is only valid during the handler
        // call.
        events.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
        // Skip lets other handlers bound to the application, such as ReverseLookupFlipper, still
        // see the event.
        event.Skip();
    }

    std::vector<std::unique_ptr<wxThreadEvent>> events;
};

using Posted = std::vector<std::string>;

// One table entry: the request text, whether it comes from a privileged requester, the exact
// answer, and the described events it must post in order.
struct Row {
    const char* request;
    bool privileged;
    const char* answer;
    Posted posted;
};

class CommandDispatcherTest : public testing::Test {
protected:
    void SetUp() override
    {
        wxTheApp->ProcessPendingEvents(); // nothing from earlier tests reaches the log
        log = std::make_unique<EventLog>();
        // Connection 1 has server name and hostname "QNAP" and connection 2 has hostname
        // "other.lan", so addresses like "QNAP.114" and "other.lan.5" resolve to devices {1,114}
        // and {2,5}.
        host.addConnection(1, "QNAP", "QNAP");
        host.addDevice({1, 114}, "Printer");
        host.addConnection(2, "Other", "other.lan");
        host.addDevice({2, 5}, "Scanner");
        // Only connection 1 gets a peer address and certificate, so the same queries for
        // connection 2 or 9 answer empty.
        host.config.peerAddresses[1] = "192.168.1.20:7575";
        host.config.peerCertificates[1] = "CN=qnap";
    }

    wxString run(const wxString& request, bool privileged = false)
    {
        // Clearing the pointer first lets a test tell whether this request, and not an earlier
        // one, attached a waiter.
        waiter = nullptr;
        return dispatcher.dispatch(request, privileged, waiter);
    }

    void expectRows(const std::vector<Row>& rows)
    {
        for (const Row& row : rows) {
            // The trace labels any failure with the request, and take() after each row attributes
            // events to that row alone.
            SCOPED_TRACE(row.request);
            EXPECT_EQ(run(row.request, row.privileged), row.answer);
            EXPECT_EQ(log->take(), row.posted);
        }
    }

    // operator[] creates an empty entry for an unknown key, so tests that must see a key absent
    // use hasConfig instead.
    wxString& config(const wxString& key) { return host.config.values[key]; }
    bool hasConfig(const wxString& key) const { return host.config.values.count(key) != 0; }

    controltest::ControlTestHost host;
    Waiters waiters;
    // Members initialise in declaration order, so host and waiters exist before the dispatcher
    // that holds them.
    CommandDispatcher dispatcher{host, waiters};
    std::unique_ptr<EventLog> log;
    ListenFor* waiter = nullptr;
};

// An address in the rendezvous form, which MANUAL HUB ADD and REMOVE post as a String payload
// instead of a HostPort.
constexpr const char* kTuvoriAddress = "AAAAAAAAAAAAAAAAAAAA-BBB";

// ---- Parsing of the request

TEST_F(CommandDispatcherTest, CommandWordsMatchInAnyCaseAndAroundBlanks)
{
    // A multi-word command such as "stop using all local" also matches in lower case and posts its
    // event.
    expectRows({
        {"version", false, "6.0.2", {}},
        {"VeRsIoN", false, "6.0.2", {}},
        {"  VERSION \t\r\n", false, "6.0.2", {}},
        {" version , ignored", false, "6.0.2", {}},
        {"stop using all local", false, "OK", {"87"}},
        {"Is Service", false, "FALSE", {}},
    });
}

TEST_F(CommandDispatcherTest, UnknownRequestsQuoteTheUntrimmedRequest)
{
    // The quoted text is the request exactly as received, blanks and newline included; "STOP
    // USING" with two spaces is unknown, while "REVERSE ON,x" shows that arguments after a known
    // word are ignored.
    expectRows({
        {"", false, "ERROR: Unknown IPC request \"\"", {}},
        {"\n", false, "ERROR: Unknown IPC request \"\n\"", {}},
        {"LISTX", false, "ERROR: Unknown IPC request \"LISTX\"", {}},
        {" LISTX\n", false, "ERROR: Unknown IPC request \" LISTX\n\"", {}},
        {",LIST", false, "ERROR: Unknown IPC request \",LIST\"", {}},
        {"STOP  USING", false, "ERROR: Unknown IPC request \"STOP  USING\"", {}},
        {"REVERSE ON,x", false, "OK", {"59"}}, // known word, ignored argument
    });
}

TEST_F(CommandDispatcherTest, ListIgnoresBlanksNewlineAndArguments)
{
    // The expected answer comes from cmdList on the same host, so only the handling of blanks,
    // newline and arguments is under test.
    const wxString list = cmdList(host);
    for (const char* request : {"LIST", "  list \n", "LIST,", "LIST,anything,else", "list\r\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(run(request), list);
    }
    EXPECT_EQ(log->take(), Posted{});
}

// ---- Device addresses

TEST_F(CommandDispatcherTest, ParseAddressReadsBothForms)
{
    const struct {
        const char* text;
        std::uint32_t address;
        std::uint16_t connectionId;
    } valid[] = {
        {"QNAP.114", 114, 1},
        {"qnap.114", 114, 1},
        {"QnAp.7", 7, 1},
        {"other.lan.5", 5, 2}, // the host name ends at the last dot
        {"OTHER.LAN.5", 5, 2},
        {"QNAP.4294967410", 114, 1}, // low 32 bits of the number
        {"4294967410", 114, 1},      // 2^32 + 114
        {"114", 114, 0},
        {"281474976710661", 5, 0}, // 2^48 + 5: bits above 47 are no connection id
        {"18446744073709551615", 0xffffffffu, 0xffff},
    };
    // A bare number packs the connection id into bits 32 to 47: 4294967410 = 1 * 2^32 + 114 gives
    // connection 1, address 114; 2^64 - 1 gives 0xffff and 0xffffffff. With a host name the
    // number's low 32 bits are the address.
    for (const auto& c : valid) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDeviceAddress(c.text, host), (DeviceId{c.connectionId, c.address}));
    }

    // Rejected forms: unknown or partly matching host names, an empty or non-digit number, signs,
    // surrounding blanks, values above 2^64 - 1, "other.5" because the text before the last dot
    // must match the whole hostname "other.lan", and a missing host name.
    for (const char* text : {"", "NOPE.114", "QNA.114", "QNAPX.114", "QNAP.", "QNAP.x", "QNAP.11x", "QNAP.-1",
                             "12a", "-1", "+5", " 114", "114 ", "18446744073709551616", "other.5", ".114"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseDeviceAddress(text, host));
    }
}

TEST_F(CommandDispatcherTest, HostNameShareGoesToFirstRecordInMapOrder)
{
    // Connection 3's hostname "qnap" equals "QNAP" without regard to case, so two connections now
    // share the name.
    host.addConnection(3, "Twin", "qnap");
    std::uint16_t first = 0;
    // The expected owner is the first matching record in the records map's iteration order.
    for (const auto& entry : host.records) {
        if (entry.second->lastEvent->hostname.IsSameAs("QNAP", false)) {
            first = entry.second->lastEvent->connectionId;
            break;
        }
    }
    const std::optional<DeviceId> device = parseDeviceAddress("Qnap.1", host);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->connectionId, first);
}

// The device lists print each address in the form that the commands read back.
TEST_F(CommandDispatcherTest, PrintedAddressesReadBackAsTheirDevice)
{
    // A connection with an empty hostname has its devices printed in the bare number form.
    const ConnectionEvent& unnamed = host.addConnection(3, "Bare", "");
    // Address 0xffffffff checks that the largest address still reads back to its device.
    for (const DeviceId device : {DeviceId{1, 114}, DeviceId{2, 5}, DeviceId{3, 114}, DeviceId{3, 0xffffffffu}}) {
        const ConnectionEvent& connection = *host.records.at(device.connectionId)->lastEvent;
        const wxString text = deviceAddressText(connection, device.address);
        SCOPED_TRACE(text);
        EXPECT_EQ(parseDeviceAddress(text, host), device);
    }
    // 3 * 2^32 + 114 = 12884901888 + 114 = 12884902002.
    EXPECT_EQ(deviceAddressText(unnamed, 114), "12884902002");
}

// ---- Commands on devices

TEST_F(CommandDispatcherTest, UseSendsPasswordOnlyWhenGiven)
{
    // An empty or blank password posts 57 with the address alone; any other password posts 80 with
    // it. Trailing blanks and newline are trimmed but leading blanks are kept, and fields after
    // the third are dropped.
    expectRows({
        {"USE,QNAP.114", false, "OK", {"57 QualifiedAddress(114,1)"}},
        {"use,qnap.114", false, "OK", {"57 QualifiedAddress(114,1)"}},
        {"USE,4294967410", false, "OK", {"57 QualifiedAddress(114,1)"}},
        {"USE,QNAP.114,", false, "OK", {"57 QualifiedAddress(114,1)"}},
        {"USE,QNAP.114,\n", false, "OK", {"57 QualifiedAddress(114,1)"}},
        {"USE,QNAP.114,secret", false, "OK", {"80 AddressConnIdString(114,1,secret)"}},
        {"USE,QNAP.114,  pass word  \n", false, "OK", {"80 AddressConnIdString(114,1,  pass word)"}},
        {"USE,QNAP.114,a,b", false, "OK", {"80 AddressConnIdString(114,1,a)"}},
    });
}

TEST_F(CommandDispatcherTest, UseAndStopUsingAttachDeviceWaiters)
{
    // USE waits for the device to be in use by this client, STOP USING waits for its release, and
    // neither takes its answer text from the waiter.
    EXPECT_EQ(run("USE,other.lan.5,pw"), "OK");
    ASSERT_NE(waiter, nullptr);
    EXPECT_EQ(waiter->device, (DeviceId{2, 5}));
    EXPECT_EQ(waiter->kind, ListenFor::kInUseByThisClient);
    EXPECT_FALSE(waiter->useResultText);

    EXPECT_EQ(run("STOP USING,QNAP.114"), "OK");
    ASSERT_NE(waiter, nullptr);
    EXPECT_EQ(waiter->device, (DeviceId{1, 114}));
    EXPECT_EQ(waiter->kind, ListenFor::kReleased);
    EXPECT_EQ(log->take(), (Posted{"80 AddressConnIdString(5,2,pw)", "58 QualifiedAddress(114,1)"}));
}

TEST_F(CommandDispatcherTest, InvalidAddressesPostNothingAndAttachNoWaiter)
{
    // The expected answers differ in case by command: STOP USING and DEVICE INFO answer "invalid
    // address" in lower case.
    const std::vector<Row> rows = {
        {"USE,NOPE.114", false, "ERROR: Invalid address", {}},
        {"USE", false, "ERROR: Invalid address", {}},
        {"USE,QNAP.x,pw", false, "ERROR: Invalid address", {}},
        {"STOP USING,NOPE.1", false, "ERROR: invalid address", {}},
        {"DEVICE INFO,NOPE.1", false, "ERROR: invalid address", {}},
        {"DEVICE RENAME,NOPE.1,Name", false, "ERROR: Invalid address", {}},
        {"CUSTOM EVENT,NOPE.1,claim_port", false, "ERROR: Invalid address", {}},
        {"AUTO USE PORT,NOPE.1", false, "ERROR: Invalid address", {}},
        {"AUTO USE DEVICE,12x", false, "ERROR: Invalid address", {}},
        {"AUTO USE DEVICE PORT,", false, "ERROR: Invalid address", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        EXPECT_EQ(run(row.request), row.answer);
        EXPECT_EQ(waiter, nullptr);
        EXPECT_EQ(log->take(), Posted{});
    }
}

TEST_F(CommandDispatcherTest, DeviceCommandsPostTheirEvents)
{
    // DEVICE RENAME without a name posts an empty string, and STOP USING ALL posts its optional
    // argument, or an empty string, as a String payload.
    expectRows({
        {"DEVICE RENAME,QNAP.114,My Printer", false, "OK", {"26 AddressConnIdString(114,1,My Printer)"}},
        {"DEVICE RENAME,QNAP.114", false, "OK", {"26 AddressConnIdString(114,1,)"}},
        {"CUSTOM EVENT,QNAP.114,claim_port", false, "OK", {"83 AddressConnIdString(114,1,claim_port)"}},
        {"AUTO USE PORT,QNAP.114", false, "OK", {"56 QualifiedAddress(114,1)"}},
        {"AUTO USE DEVICE,other.lan.5", false, "OK", {"54 QualifiedAddress(5,2)"}},
        {"AUTO USE DEVICE PORT,4294967410", false, "OK", {"53 QualifiedAddress(114,1)"}},
        {"STOP USING ALL", false, "OK", {"86 String()"}},
        {"STOP USING ALL,10.0.0.1:7575", false, "OK", {"86 String(10.0.0.1:7575)"}},
        {"STOP USING ALL LOCAL", false, "OK", {"87"}},
    });
}

// ---- Reports

TEST_F(CommandDispatcherTest, ReportsComeFromTheAnswerTextsAndPostNothing)
{
    // Reports answer the same text as the AnswerTexts helpers called on this host, without a
    // privileged requester.
    host.config.values["/Settings/ManualHubs"] = "10.0.0.1:7575";
    EXPECT_EQ(run("LIST"), cmdList(host));
    EXPECT_EQ(run("HELP"), cmdHelp(host));
    EXPECT_EQ(run("MANUAL HUB LIST"), cmdManualHubList(host, PinDisplay::hidden));
    EXPECT_EQ(run("DEVICE INFO,qnap.114"), deviceInfoText(host, {1, 114}));
    // The inequality rules out that the equality above holds only because both sides are empty.
    EXPECT_NE(run("DEVICE INFO,qnap.114"), "");
    // An unknown device or server answers empty text, not an error.
    EXPECT_EQ(run("DEVICE INFO,QNAP.999"), "");
    EXPECT_EQ(run("SERVER INFO, qnap "), cmdServerInfo(host, "QNAP", PinDisplay::hidden));
    EXPECT_NE(run("SERVER INFO,QNAP"), "");
    EXPECT_EQ(run("SERVER INFO,nobody"), "");
    EXPECT_EQ(run("GET CLIENT STATE"), host.clientStateDocument(PinDisplay::hidden));
    EXPECT_EQ(log->take(), Posted{});
}

TEST_F(CommandDispatcherTest, ServersRendezvousPinsAreForPrivilegedRequestersOnly)
{
    ConnectionEvent& qnap = *host.records.at(1)->lastEvent;
    // Enabling the rendezvous service with a pin on QNAP makes the shown and hidden renderings
    // differ, which the ASSERT_NE checks before the comparisons mean anything.
    qnap.tuvoriAvailable = true;
    qnap.tuvoriEnabled = true;
    qnap.tuvoriPin = {0, 0, 0, 57};
    const wxString withPin = cmdServerInfo(host, "QNAP", PinDisplay::shown);
    const wxString withoutPin = cmdServerInfo(host, "QNAP", PinDisplay::hidden);
    ASSERT_NE(withPin, withoutPin);
    EXPECT_EQ(run("SERVER INFO,QNAP", true), withPin);
    EXPECT_EQ(run("SERVER INFO,QNAP", false), withoutPin);
    EXPECT_EQ(run("GET CLIENT STATE", true), host.clientStateDocument(PinDisplay::shown));
    EXPECT_EQ(run("GET CLIENT STATE", false), host.clientStateDocument(PinDisplay::hidden));

    // The configured rendezvous addresses carry pins too, in the list and in the setting.
    host.config.values["/Settings/ManualHubs"] = "10.0.0.1:7575,1111111111111112-111z";
    // Shown to a privileged requester the rendezvous entry keeps its part after the dash;
    // otherwise that part is dropped, in the list and in the setting read back.
    EXPECT_EQ(run("MANUAL HUB LIST", true), "10.0.0.1:7575\n1111111111111112-111z\n");
    EXPECT_EQ(run("MANUAL HUB LIST", false), "10.0.0.1:7575\n1111111111111112\n");
    EXPECT_EQ(run("CONFIG_READ_STRING,/Settings/ManualHubs", true), "10.0.0.1:7575,1111111111111112-111z");
    EXPECT_EQ(run("CONFIG_READ_STRING,/Settings/ManualHubs", false), "10.0.0.1:7575,1111111111111112");
}

TEST_F(CommandDispatcherTest, FactsOfTheClient)
{
    // HAS CMDLINE ARG answers TRUE for "e" because the test host's constructor stores it as the
    // only command-line argument.
    expectRows({
        {"VERSION", false, "6.0.2", {}},
        {"IS SERVICE", false, "FALSE", {}},
        {"GET LOG PATH", false, "/tmp/qnclient.log", {}},
        {"HAS CMDLINE ARG,e", false, "TRUE", {}},
        {"HAS CMDLINE ARG,x", false, "FALSE", {}},
        {"GET_CONNECTION_IP_AS_STRING,1", false, "192.168.1.20:7575", {}},
        {"GET_CONNECTION_IP_AS_STRING,65537", false, "192.168.1.20:7575", {}}, // low 16 bits
        {"GET_CONNECTION_IP_AS_STRING,9", false, "", {}},
        {"GET_CONNECTION_IP_AS_STRING,x", false, "", {}},
        {"GET_SSL_PEER_INFO_STRING,1", false, "CN=qnap", {}},
        {"GET_SSL_PEER_INFO_STRING,2", false, "", {}},
    });
    // The answer follows the host's service flag.
    host.service = true;
    EXPECT_EQ(run("IS SERVICE"), "TRUE");
}

// ---- Plain toggles and requests

TEST_F(CommandDispatcherTest, SimpleCommandsPostTheirEvents)
{
    // AUTO USE HUB trims blanks and tabs and posts a plain event string, AUTO USE CLEAR ALL posts
    // "*", and CUSTOM COMMAND posts everything after the first comma untouched, commas, blanks and
    // newline included.
    expectRows({
        {"EXIT", false, "OK", {"29 AppExit(ask=0)"}},
        {"SHOW", false, "OK", {"37"}},
        {"AUTOFIND", false, "OK", {"47"}},
        {"CLEAR LOG", false, "OK", {"42"}},
        {"AUTO USE ALL", false, "OK", {"48"}},
        {"AUTO USE HUB,  My Hub \t", false, "OK", {"55 text(My Hub)"}},
        {"AUTO USE CLEAR ALL", false, "OK", {"85 ClearAutoUse(*)"}},
        {"CUSTOM COMMAND,USER,trace", false, "OK", {"62 String(USER,trace)"}},
        {" custom command,DRIVER, x \n", false, "OK", {"62 String(DRIVER, x \n)"}},
        {"CUSTOM COMMAND", false, "OK", {"62 String()"}},
    });
}

TEST_F(CommandDispatcherTest, ReverseLookupSwitchesPostOnlyForAChange)
{
    // No handler stores the switch here, so the setting stays unset: OFF then posts nothing, ON
    // posts every time, and the bare word posts in either state.
    expectRows({
        {"REVERSE", false, "OK", {"59"}},
        {"REVERSE OFF", false, "OK", {}},
        {"REVERSE ON", false, "OK", {"59"}},
        {"SSLREVERSE", false, "OK", {"60"}},
        {"SSLREVERSE OFF", false, "OK", {}},
        {"sslreverse on", false, "OK", {"60"}},
    });
    // With both settings at "1", ON posts nothing and OFF posts.
    config("/General/ReverseLookup") = "1";
    config("/General/SSLReverseLookup") = "1";
    expectRows({
        {"REVERSE ON", false, "OK", {}},
        {"REVERSE OFF", false, "OK", {"59"}},
        {"REVERSE", false, "OK", {"59"}},
        {"SSLREVERSE ON", false, "OK", {}},
        {"SSLREVERSE OFF", false, "OK", {"60"}},
    });
}

// Flips the stored plain reverse-lookup setting on event 59, as the application's handler does.
class ReverseLookupFlipper {
public:
    explicit ReverseLookupFlipper(wxString& value) : value(value)
    {
        // Bound only for EVT_SET_REVERSE_LOOKUP, so other event ids leave the value alone.
        wxTheApp->Bind(wxEVT_THREAD, &ReverseLookupFlipper::onSet, this, EVT_SET_REVERSE_LOOKUP);
    }
    ~ReverseLookupFlipper() { wxTheApp->Unbind(wxEVT_THREAD, &ReverseLookupFlipper::onSet, this, EVT_SET_REVERSE_LOOKUP); }

private:
    void onSet(wxThreadEvent& event)
    {
        // Any value other than "1", the empty string included, flips to "1".
        value = value == "1" ? "0" : "1";
        // Skip keeps the event flowing to the EventLog, which records it as well.
        event.Skip();
    }

    wxString& value;
};

TEST_F(CommandDispatcherTest, ReverseOnTwicePostsOnce)
{
    // The first ON posts and the flipper stores "1"; the second ON then sees "1" and posts
    // nothing.
    ReverseLookupFlipper flipper(config("/General/ReverseLookup"));
    EXPECT_EQ(run("REVERSE ON"), "OK");
    EXPECT_EQ(log->take(), Posted{"59"});
    EXPECT_EQ(run("REVERSE ON"), "OK");
    EXPECT_EQ(log->take(), Posted{});
    EXPECT_EQ(config("/General/ReverseLookup"), "1");
}

// ---- Configured servers

TEST_F(CommandDispatcherTest, ManualHubAddAndRemoveTellRendezvousFromServerAddresses)
{
    // ADD posts 21 and REMOVE 22 with host and port, with 7575 when the port is missing or empty
    // and brackets kept around an IPv6 host. Rendezvous addresses post 23 and 24 as a String. A
    // missing host or a port of 0 or above 65535 is refused.
    expectRows({
        {"MANUAL HUB ADD, 10.0.0.5:7580 ", false, "OK", {"21 HostPort(10.0.0.5,7580)"}},
        {"MANUAL HUB ADD,example", false, "OK", {"21 HostPort(example,7575)"}},
        {"MANUAL HUB ADD,[fe80::1]:7580", false, "OK", {"21 HostPort([fe80::1],7580)"}},
        {"MANUAL HUB ADD,host:", false, "OK", {"21 HostPort(host,7575)"}},
        {"MANUAL HUB ADD, AAAAAAAAAAAAAAAAAAAA-BBB", false, "OK", {"23 String(AAAAAAAAAAAAAAAAAAAA-BBB)"}},
        {"MANUAL HUB REMOVE,10.0.0.5:7580", false, "OK", {"22 HostPort(10.0.0.5,7580)"}},
        {"MANUAL HUB REMOVE,AAAAAAAAAAAAAAAAAAAA-BBB", false, "OK", {"24 String(AAAAAAAAAAAAAAAAAAAA-BBB)"}},
        // No host or no usable port: nothing to add or remove.
        {"MANUAL HUB ADD", false, "ERROR: Invalid address", {}},
        {"MANUAL HUB ADD,host:0", false, "ERROR: Invalid address", {}},
        {"MANUAL HUB ADD,host:70000", false, "ERROR: Invalid address", {}},
        {"MANUAL HUB REMOVE,:7575", false, "ERROR: Invalid address", {}},
    });
}

TEST_F(CommandDispatcherTest, ManualHubRemoveAllPostsOneRemovalPerEntry)
{
    // An empty setting gives no removals.
    expectRows({{"MANUAL HUB REMOVE ALL", false, "OK", {}}});
    // Each comma-separated entry posts one removal, an empty middle entry included as
    // HostPort(,0), while the trailing empty entry posts nothing. Entries without a usable port
    // get 0 here, not 7575 as in ADD.
    config("/Settings/ManualHubs") = wxString("10.0.0.1:7575,,") + kTuvoriAddress + ",[fe80::1]:7580,abc,host:x,";
    expectRows({{"MANUAL HUB REMOVE ALL", false, "OK",
                 {"22 HostPort(10.0.0.1,7575)", "22 HostPort(,0)", "24 String(AAAAAAAAAAAAAAAAAAAA-BBB)",
                  "22 HostPort([fe80::1],7580)", "22 HostPort(abc,0)", "22 HostPort(host,0)"}}});
}

// A full list refuses a new server or rendezvous address, but not one that it holds already.
TEST_F(CommandDispatcherTest, ManualHubAddToAFullListFails)
{
    // One rendezvous entry plus ports 1 to 63 make 64 entries, the stated limit.
    wxString full = kTuvoriAddress;
    for (int port = 1; port < 64; ++port)
        full += wxString::Format(",10.0.0.1:%d", port);
    config("/Settings/ManualHubs") = full;
    const char* tooMany = "FAILED: Too many configured servers (at most 64)";
    // Entries already in the list still answer OK, the invalid-address check still comes first,
    // and removal is never limited.
    expectRows({
        {"MANUAL HUB ADD,10.0.0.1:64", false, tooMany, {}},
        {"MANUAL HUB ADD,AAAAAAAAAAAAAAAAAAAA-CCC", false, tooMany, {}},
        {"MANUAL HUB ADD,10.0.0.1:63", false, "OK", {"21 HostPort(10.0.0.1,63)"}},
        {"MANUAL HUB ADD,AAAAAAAAAAAAAAAAAAAA-BBB", false, "OK", {"23 String(AAAAAAAAAAAAAAAAAAAA-BBB)"}},
        {"MANUAL HUB ADD,host:0", false, "ERROR: Invalid address", {}},
        {"MANUAL HUB REMOVE,10.0.0.1:64", false, "OK", {"22 HostPort(10.0.0.1,64)"}},
    });
    // BeforeLast drops the final entry, leaving 63, so one more address fits.
    config("/Settings/ManualHubs") = full.BeforeLast(',');
    expectRows({{"MANUAL HUB ADD,10.0.0.1:64", false, "OK", {"21 HostPort(10.0.0.1,64)"}}});
}

// ---- Reverse clients

TEST_F(CommandDispatcherTest, ReverseClientRequestsSplitTheClientAddress)
{
    // The default client port is 7573; a port takes its leading digits, so "80x" gives 80 and
    // "abc" gives 0. An empty serial or client is refused with the usage text.
    expectRows({
        {"ADD REVERSE,SER1,10.0.0.9:7000", false, "OK", {"74 Reverse(SER1,10.0.0.9,7000)"}},
        {"ADD REVERSE,SER1,client", false, "OK", {"74 Reverse(SER1,client,7573)"}},
        {"ADD REVERSE,SER1,client:80x", false, "OK", {"74 Reverse(SER1,client,80)"}},
        {"ADD REVERSE,SER1,client:abc", false, "OK", {"74 Reverse(SER1,client,0)"}},
        {"ADD REVERSE,SER1,[fe80::2]:7001", false, "OK", {"74 Reverse(SER1,[fe80::2],7001)"}},
        {"REMOVE REVERSE,SER1,10.0.0.9", false, "OK", {"75 Reverse(SER1,10.0.0.9,7573)"}},
        {"ADD REVERSE,SER1", false, "ERROR: Specify <server serial>,<client[:port]>", {}},
        {"ADD REVERSE,SER1,", false, "ERROR: Specify <server serial>,<client[:port]>", {}},
        {"ADD REVERSE,,client", false, "ERROR: Specify <server serial>,<client[:port]>", {}},
        {"REMOVE REVERSE", false, "ERROR: Specify <server serial>,<client[:port]>", {}},
    });
}

TEST_F(CommandDispatcherTest, ListReverseAnswersEmptyAndWaitsForTheList)
{
    // The answer is empty at once; the waiter carries the serial and takes the answer text from
    // the result, after event 76 has been posted.
    EXPECT_EQ(run("LIST REVERSE,SER1"), "");
    ASSERT_NE(waiter, nullptr);
    EXPECT_EQ(waiter->serial, "SER1");
    EXPECT_TRUE(waiter->useResultText);
    EXPECT_EQ(log->take(), Posted{"76 String(SER1)"});
}

TEST_F(CommandDispatcherTest, ServerRenameSplitsHostAndPort)
{
    // No default port applies: a text with no colon gives port 0, and an all-digit text counts as
    // both host and port. The IPv6 case shows the host ending at "fe80" and the port taking the
    // leading digits of "7000x".
    expectRows({
        {"SERVER RENAME,10.0.0.1:7575,New Name", false, "OK", {"84 RenameServer(10.0.0.1,7575,New Name)"}},
        {"SERVER RENAME,myhost,New", false, "OK", {"84 RenameServer(myhost,0,New)"}},
        {"SERVER RENAME,7576,New", false, "OK", {"84 RenameServer(7576,7576,New)"}},
        {"SERVER RENAME,fe80::1:7000x,New", false, "OK", {"84 RenameServer(fe80,7000,New)"}},
        {"SERVER RENAME,host:,", false, "OK", {"84 RenameServer(host,0,)"}},
    });
}

// ---- Configuration

TEST_F(CommandDispatcherTest, ConfigWritesParseTheirValues)
{
    // String values keep their commas and may be empty; bool values store "1" for "true" and "1"
    // but "0" for "yes"; int values take their leading digits, give 0 for none, keep a sign and
    // ignore extra fields.
    expectRows({
        {"CONFIG_WRITE_STRING,/General/Name,a,b, c", true, "OK", {}},
        {"CONFIG_WRITE_STRING,/General/Empty", true, "OK", {}},
        {"CONFIG_WRITE_BOOL,/B/True,true", true, "OK", {}},
        {"CONFIG_WRITE_BOOL,/B/One,1", true, "OK", {}},
        {"CONFIG_WRITE_BOOL,/B/Yes,yes", true, "OK", {}},
        {"CONFIG_WRITE_INT,/I/Number,42abc", true, "OK", {}},
        {"CONFIG_WRITE_INT,/I/None,abc,TRUE", true, "OK", {}},
        {"CONFIG_WRITE_INT,/I/Negative,-7", true, "OK", {}},
    });
    EXPECT_EQ(config("/General/Name"), "a,b, c");
    EXPECT_EQ(config("/General/Empty"), "");
    EXPECT_EQ(config("/B/True"), "1");
    EXPECT_EQ(config("/B/One"), "1");
    EXPECT_EQ(config("/B/Yes"), "0");
    EXPECT_EQ(config("/I/Number"), "42");
    EXPECT_EQ(config("/I/None"), "0");
    EXPECT_EQ(config("/I/Negative"), "-7");
}

TEST_F(CommandDispatcherTest, ConfigReadsAnswerValueOrDefault)
{
    // 4294967297 = 2^32 + 1 reads back as 1 from both LONG and INT. Defaults keep their commas,
    // parse leading digits, and answer TRUE only for "TRUE" or "1"; a stored "0" outranks a
    // default of 1.
    config("/S/Set") = "stored";
    config("/L/Big") = "4294967297"; // 2^32 + 1
    config("/L/Negative") = "-5";
    config("/B/Off") = "0";
    expectRows({
        {"CONFIG_READ_STRING,/S/Set,default", false, "stored", {}},
        {"CONFIG_READ_STRING,/S/Unset,def,ault", false, "def,ault", {}},
        {"CONFIG_READ_STRING,/S/Unset", false, "", {}},
        {"CONFIG_READ_LONG,/L/Unset,7", false, "7", {}},
        {"CONFIG_READ_LONG,/L/Big,7", false, "1", {}},
        {"CONFIG_READ_LONG,/L/Negative", false, "-5", {}},
        {"CONFIG_READ_INT,/L/Unset,abc", false, "0", {}},
        {"CONFIG_READ_INT,/L/Unset,12x", false, "12", {}},
        {"CONFIG_READ_INT,/L/Big,0", false, "1", {}},
        {"CONFIG_READ_BOOL,/B/Unset,TRUE", false, "TRUE", {}},
        {"CONFIG_READ_BOOL,/B/Unset,1", false, "TRUE", {}},
        {"CONFIG_READ_BOOL,/B/Unset,yes", false, "FALSE", {}},
        {"CONFIG_READ_BOOL,/B/Off,1", false, "FALSE", {}},
    });
}

// ---- Privileged commands

TEST_F(CommandDispatcherTest, PrivilegedCommandsAreRefusedToOthers)
{
    // Stored values make a leaked read show a real value instead of a default.
    config("/General/PresavedPasswords") = "saved";
    config("/Transport/TuvoriId") = "id";
    config("/Transport/TuvoriPin") = "pin";
    QualifiedAddressPayload use(DeviceId{1, 114});
    // The EVT request carries a payload serialised with its event id.
    const wxString evt = "EVT," + use.serialise(EVT_REQUEST_USE_DEVICE);
    // Keys match without regard to case, and a missing leading slash, doubled slashes and "." or
    // ".." components still reach the guarded keys. CUSTOM EVENT values starting with
    // onClientAfterBind or onClientAfterUnbind, in any case, are refused too.
    const std::vector<wxString> requests = {
        "CONFIG_WRITE_STRING,/General/Name,x",
        "config_write_bool,/General/Flag,1",
        "CONFIG_WRITE_INT,/General/Number,5",
        "CONFIG_READ_STRING,/General/PresavedPasswords",
        "CONFIG_READ_STRING,/general/presavedpasswordentries",
        "CONFIG_READ_STRING,/transport/tuvoripin",
        "CONFIG_READ_STRING,General/PresavedPasswords",
        "CONFIG_READ_STRING,//General//PresavedPasswords",
        "CONFIG_READ_STRING,/Other/../Transport/./TuvoriId",
        "CONFIG_READ_STRING,Transport/TuvoriPin",
        "CONFIG_READ_STRING,/../General/PresavedPasswords",
        "CONFIG_READ_STRING,/Transport/x/../TuvoriId",
        "CONFIG_READ_STRING,/Transport/./TuvoriId",
        "CONFIG_READ_LONG,/Transport/TuvoriPin",
        "CONFIG_READ_INT,/Transport/TuvoriPin,0",
        "CONFIG_READ_BOOL,/Transport/TuvoriId,0",
        "CUSTOM EVENT,QNAP.114,onClientAfterBind=touch /tmp/x",
        "CUSTOM EVENT,QNAP.114,ONCLIENTAFTERUNBIND=x",
        evt,
        "EVT,not xml",
        "DELETE_CONFIG_ON_EXIT",
    };
    for (const wxString& request : requests) {
        SCOPED_TRACE(request.ToStdString());
        EXPECT_EQ(run(request), "ERROR: Permission denied");
    }
    // A refused request posts nothing, stores nothing and leaves the delete-on-exit flag unset.
    EXPECT_EQ(log->take(), Posted{});
    EXPECT_FALSE(hasConfig("/General/Name"));
    EXPECT_FALSE(hasConfig("/General/Flag"));
    EXPECT_FALSE(hasConfig("/General/Number"));
    EXPECT_FALSE(host.deleteConfigOnExit);

    // What anyone may still do.
    expectRows({
        {"CONFIG_READ_STRING,/General/PresavedPasswordsX,d", false, "d", {}},
        {"CONFIG_READ_STRING,/Transport/TuvoriIdentity,d", false, "d", {}},
        {"CONFIG_READ_STRING,/Transport/TuvoriId/,d", false, "d", {}},
        {"CONFIG_READ_STRING,/./Transport/TuvoriId,d", false, "d", {}}, // the configuration reads group ".Transport"
        {"CONFIG_READ_STRING,/Transport/ TuvoriId,d", false, "d", {}},
        {"CUSTOM EVENT,QNAP.114,port=on", false, "OK", {"83 AddressConnIdString(114,1,port=on)"}},
        {"CUSTOM EVENT,QNAP.114, onClient", false, "OK", {"83 AddressConnIdString(114,1, onClient)"}},
    });
}

TEST_F(CommandDispatcherTest, PrivilegedCommandsWorkForPrivilegedRequesters)
{
    config("/General/PresavedPasswords") = "saved";
    config("/Transport/TuvoriPin") = "1234";
    QualifiedAddressPayload use(DeviceId{1, 114});
    // A privileged EVT whose text is not XML answers "ERROR:XML load failed", with no blank after
    // the colon.
    expectRows({
        {"CONFIG_READ_STRING,/General/PresavedPasswords", true, "saved", {}},
        {"CONFIG_READ_LONG,/Transport/TuvoriPin", true, "1234", {}},
        {"CUSTOM EVENT,QNAP.114,onClientAfterBind=logger bound", true, "OK",
         {"83 AddressConnIdString(114,1,onClientAfterBind=logger bound)"}},
        {"EVT,not xml", true, "ERROR:XML load failed", {}},
    });
    // A valid EVT posts the serialised event itself, here 57 for device {1,114}.
    EXPECT_EQ(run("EVT," + use.serialise(EVT_REQUEST_USE_DEVICE), true), "OK");
    EXPECT_EQ(waiter, nullptr); // unlike USE, nothing waits
    EXPECT_EQ(log->take(), Posted{"57 QualifiedAddress(114,1)"});

    // The request sets the host's flag and answers OK.
    EXPECT_EQ(run("DELETE_CONFIG_ON_EXIT", true), "OK");
    EXPECT_TRUE(host.deleteConfigOnExit);
}

// A configuration that cannot store a value: its writes are not answered as done.
class ReadOnlyApplication : public controltest::MemoryApplication {
public:
    // Each write reports failure, so the dispatcher's answer shows whether it checks the result.
    bool configWriteString(const wxString&, const wxString&) override { return false; }
    bool configWriteBool(const wxString&, bool) override { return false; }
    bool configWriteInt(const wxString&, int, bool) override { return false; }
};

class ReadOnlyHost : public controltest::ControlTestHost {
public:
    // The dispatcher reaches the configuration through application(), so every write lands in the
    // read-only configuration.
    Application& application() override { return readOnly; }
    ReadOnlyApplication readOnly;
};

// A plain test, because the fixture's host type is fixed; each failed write answers "FAILED" with
// nothing after it.
TEST(CommandDispatcherWrites, FailedWritesAnswerFailed)
{
    ReadOnlyHost host;
    Waiters waiters;
    CommandDispatcher dispatcher(host, waiters);
    ListenFor* waiter = nullptr;
    for (const char* request : {"CONFIG_WRITE_STRING,/K,v", "CONFIG_WRITE_BOOL,/K,1", "CONFIG_WRITE_INT,/K,1,1"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(dispatcher.dispatch(request, true, waiter), "FAILED");
    }
}

} // namespace
