/*
 * Tests processEventRequest, which parses a request's XML text, posts one wxThreadEvent to the
 * application with the id from its eventId attribute and a payload picked by the element's name,
 * and returns "OK" or an error text. The fixture binds a handler on wxTheApp that copies every
 * thread event it sees. postedBy clears those copies, sends one request, runs the pending events
 * and returns what arrived. That gives each case the exact list of events its request caused.
 */
#include "ipc/EventRequest.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include <wx/app.h>

#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"

namespace {

// Records every event that reaches the global handler while a test runs.
class EventRequestTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Events that earlier tests left queued are run before the handler is bound, so they never
        // count as posted by this test.
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Bind(wxEVT_THREAD, &EventRequestTest::record, this);
    }

    // Unbinding keeps events from later tests away from a fixture that is already destroyed.
    void TearDown() override { wxTheApp->Unbind(wxEVT_THREAD, &EventRequestTest::record, this); }

    // The event is copied, because the one passed in is gone once the handler returns.
    void record(wxThreadEvent& event) { posted.push_back(event); }

    // The events that the request `text` posted, after checking its answer.
    std::vector<wxThreadEvent> postedBy(const wxString& text, const wxString& answer = "OK")
    {
        posted.clear();
        EXPECT_EQ(processEventRequest(text), answer) << text;
        // The request only queues its event, so record sees it only once the pending events run
        // here.
        wxTheApp->ProcessPendingEvents();
        return posted;
    }

    std::vector<wxThreadEvent> posted;
};

// A request for one payload class, and whether an event carries exactly that request:
// its id, and a payload of that class that writes back out as the request's text.
struct ClassCase {
    wxString xml;
    std::function<bool(const wxThreadEvent&)> carriesTheRequest;
};

// The filled payload is serialised once, and the predicate reserialises the event's payload with
// the same id and compares the two texts. Any field that is lost or changed while parsing
// therefore shows up as a text mismatch.
template <typename Payload, typename Fill>
ClassCase classCase(int eventId, Fill fill)
{
    Payload original;
    fill(original);
    const wxString xml = original.serialise(eventId);
    return {xml, [eventId, xml](const wxThreadEvent& event) {
                return event.GetId() == eventId && hasPayload<Payload>(event) &&
                       payloadOf<Payload>(event)->serialise(eventId) == xml;
            }};
}

TEST_F(EventRequestTest, EachPayloadClassIsPostedWithEveryField)
{
    const ClassCase cases[] = {
        classCase<QualifiedAddressPayload>(57, [](auto& p) { p = QualifiedAddressPayload(DeviceId{1, 114}); }),
        classCase<StringPayload>(62, [](auto& p) { p.string = "run <this> & \"that\""; }),
        classCase<IgnoreDevicePayload>(8, [](auto& p) {
            p.idVendor = 0x1234;
            p.idProduct = 0x5678;
            p.connectionId = 2;
            p.deviceSerial = "SN1";
            p.qualifyBySerial = true;
        }),
        classCase<AddressConnIdStringPayload>(
            83, [](auto& p) { p = AddressConnIdStringPayload(DeviceId{3, 7}, "event text"); }),
        classCase<SetDeviceNicknamePayload>(9, [](auto& p) {
            p = SetDeviceNicknamePayload(DeviceId{4, 5});
            p.idVendor = 1;
            p.idProduct = 2;
            p.deviceSerial = "SN2";
            p.nickname = "Printer";
        }),
        classCase<ToggleAutoUsePayload>(54, [](auto& p) {
            p = ToggleAutoUsePayload(DeviceId{5, 6});
            p.serverSerial = "SER";
            p.serverName = "QNAP";
            p.serverInterfaceName = "eth0";
            p.idProduct = 3;
            p.idVendor = 4;
            p.state = 3;
        }),
        classCase<RenameServerPayload>(10, [](auto& p) {
            p.serverSerial = "SER";
            p.serverName = "New name";
        }),
        classCase<HostPortPayload>(21, [](auto& p) {
            p.host = "10.0.0.9";
            p.port = 7575;
        }),
        classCase<ReversePayload>(74, [](auto& p) {
            p.serverSerial = "SER";
            p.clientHost = "10.0.0.5";
            p.clientPort = 7573;
        }),
    };
    for (const ClassCase& c : cases) {
        const std::vector<wxThreadEvent> events = postedBy(c.xml);
        // ASSERT rather than EXPECT, so events[0] is never read from an empty vector.
        ASSERT_EQ(events.size(), 1u) << c.xml;
        EXPECT_TRUE(c.carriesTheRequest(events[0])) << c.xml;
    }
}

TEST_F(EventRequestTest, TextThatIsNoDocumentPostsNothing)
{
    // These are malformed or empty documents: an empty string, plain text, an unclosed tag, a
    // mismatched closing tag, a comment alone and whitespace. Each must answer "ERROR:XML load
    // failed" and post nothing.
    const char* const texts[] = {
        "",
        "not xml",
        "<StringPayload eventId=\"62\" string=\"x\"",
        "<StringPayload eventId=\"62\"></QualifiedAddressPayload>",
        "<!-- only a comment -->",
        "   ",
    };
    for (const char* text : texts)
        EXPECT_TRUE(postedBy(text, "ERROR:XML load failed").empty()) << text;
}

TEST_F(EventRequestTest, EventIdIsTheLeadingDigitsOfItsAttribute)
{
    // A missing attribute, a non-numeric one, a negative one or one beyond int range each give id
    // 0, while "62abc" gives 62 from its leading digits. The payload is posted in every case.
    const struct {
        const char* xml;
        int eventId;
    } cases[] = {
        {"<StringPayload string=\"x\"/>", 0},
        {"<StringPayload eventId=\"abc\" string=\"x\"/>", 0},
        {"<StringPayload eventId=\"-62\" string=\"x\"/>", 0},
        {"<StringPayload eventId=\"99999999999\" string=\"x\"/>", 0},
        {"<StringPayload eventId=\"62abc\" string=\"x\"/>", 62},
        {"<StringPayload eventId=\"62\" string=\"x\"/>", 62},
    };
    for (const auto& c : cases) {
        const std::vector<wxThreadEvent> events = postedBy(c.xml);
        ASSERT_EQ(events.size(), 1u) << c.xml;
        EXPECT_EQ(events[0].GetId(), c.eventId) << c.xml;
        ASSERT_TRUE(hasPayload<StringPayload>(events[0])) << c.xml;
        EXPECT_EQ(payloadOf<StringPayload>(events[0])->string, "x");
    }
}

// Names are compared exactly; any other element, a known XML class among them, posts its
// event bare.
TEST_F(EventRequestTest, UnknownElementPostsItsEventWithoutPayload)
{
    // ToggleTuvoriPayload is a real payload class but is not among those the request recognises,
    // so its element is posted bare like an unknown one. "stringPayload" shows that names are
    // matched case-sensitively.
    ToggleTuvoriPayload tuvori;
    tuvori.on = true;
    tuvori.serverSerial = "SER";
    const wxString texts[] = {
        tuvori.serialise(91),
        "<stringPayload eventId=\"91\" string=\"x\"/>",
        "<Anything eventId=\"91\"><child/></Anything>",
    };
    for (const wxString& text : texts) {
        const std::vector<wxThreadEvent> events = postedBy(text);
        ASSERT_EQ(events.size(), 1u) << text;
        EXPECT_EQ(events[0].GetId(), 91);
        // A null payload is how a bare event looks through PayloadAccess.
        EXPECT_TRUE(detail::PayloadAccess::of(events[0]).IsNull()) << text;
    }
}

// The handler of the id, not the request, decides what fits.
TEST_F(EventRequestTest, PayloadThatDoesNotFitItsEventIsStillPosted)
{
    // A HostPortPayload under the id that the class cases use for QualifiedAddressPayload is still
    // posted, payload and all.
    const std::vector<wxThreadEvent> events = postedBy("<HostPortPayload eventId=\"57\" host=\"h\" port=\"1\"/>");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].GetId(), 57);
    EXPECT_TRUE(hasPayload<HostPortPayload>(events[0]));
}

} // namespace
