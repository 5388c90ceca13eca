/*
 * Tests Waiters, which keeps records of requests whose answer arrives by event. A channel thread
 * blocks in awaitAndRemove on a record made by addListenFor or addListReverse. Device-state,
 * bind-ack and list-reverse events, dispatched on the main thread through the handlers that
 * bindEventHandlers installs, complete the matching records, and completeAll answers every record
 * still open. Each test adds a record, starts its wait on an async thread, posts events, and
 * checks through the returned future that only the matching event ends the wait, and with which
 * text. The fixture binds the handlers in SetUp and completes every record in TearDown before the
 * futures are cleared.
 */
#include "ipc/Waiters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <deque>
#include <wx/app.h>

#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/ThreadEvents.h"
#include "ipc/PendingAnswer.h"

using namespace ipctest;

namespace {

using namespace std::chrono_literals;

// Device ids used by most tests; a test adds 1 to either of them to build a device that must not
// match.
constexpr std::uint32_t kAddress = 114;
constexpr std::uint16_t kConnection = 3;

constexpr std::uint8_t kOffered = 1;
constexpr std::uint8_t kOfferedAndBound = 3;

// Chooses whose binding a device event reports, through the bound uuid that deviceState sets.
enum class Binder { ThisClient, OtherClient };

DeviceEvent deviceState(std::uint8_t state, Binder binder, std::uint32_t address = kAddress,
                        std::uint16_t connectionId = kConnection)
{
    DeviceEvent device(DeviceId{connectionId, address});
    device.state = state;
    device.connectionUUID.fill(0x11);
    // ThisClient makes the bound uuid equal the connection uuid, and OtherClient makes the two
    // differ; the tests treat equal uuids as a device bound by this client.
    device.boundConnectionUUID.fill(binder == Binder::ThisClient ? 0x11 : 0x22);
    return device;
}

// Posts a bind answer for one device; the result code alone decides whether a record ends and with
// which text, as the bind tests below trace code by code.
void postBindAck(std::int32_t result, std::uint32_t address = kAddress, std::uint16_t connectionId = kConnection)
{
    BindAckEvent ack(DeviceId{connectionId, address}, result);
    postPayloadEvent(EVT_BIND_ACK, ack);
}

// Posts a list answer: its serial selects the list-reverse records it completes, and the list
// becomes their answer.
void postListReverseAck(const wxString& serial, const wxString& list)
{
    ListReverseClientsAckPayload ack;
    ack.serverSerial = serial;
    ack.list = list;
    postPayloadEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ack);
}

// The waiters' handlers run on this (the main) thread while channel threads wait.
class WaitersTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Runs events that earlier tests left queued before the handlers are bound, so those
        // events cannot complete this test's records.
        wxTheApp->ProcessPendingEvents();
        waiters.bindEventHandlers(true);
    }

    void TearDown() override
    {
        waiters.completeAll("test over"); // no channel thread outlives the records
        answers.clear();
    }

    // The waiting half of a request, on a thread of its own.
    std::future<wxString>& awaitOnThread(ListenFor* waiter, const wxString& answer = "OK")
    {
        // std::launch::async forces a thread of its own, so the wait blocks there and not on the
        // main thread, which must dispatch the events. A future from std::async waits in its
        // destructor, which is why TearDown completes every record before it clears the futures.
        answers.push_back(std::async(std::launch::async, [this, waiter, answer] {
            return waiters.awaitAndRemove(waiter, answer);
        }));
        return answers.back();
    }

    // Runs the posted events; an answer that is still pending afterwards is waiting.
    void dispatch()
    {
        // Without the sleep, a thread woken by an event might not have set its future yet, and a
        // check that the answer is still pending could pass for the wrong reason.
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(20ms);
    }

    Waiters waiters;
    std::deque<std::future<wxString>> answers; // push_back keeps references valid
};

// Four near misses come first: a device bound by the other client, the right ids but only offered,
// and a bound device whose address or connection id is one off. None of them may end the wait.
TEST_F(WaitersTest, UseWaiterCompletesOnlyWhenThisClientHasTheDeviceBound)
{
    ListenFor* waiter = waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient);
    std::future<wxString>& answer = awaitOnThread(waiter);

    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::OtherClient));
    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOffered, Binder::ThisClient)); // same ids, not bound
    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::ThisClient, kAddress + 1));
    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::ThisClient, kAddress, kConnection + 1));
    dispatch();
    EXPECT_FALSE(isReady(answer));

    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::ThisClient));
    EXPECT_EQ(answerOf(answer), "OK");
}

TEST_F(WaitersTest, ReleaseWaiterCompletesWhenNobodyHasTheDeviceBound)
{
    ListenFor* waiter = waiters.addListenFor({kConnection, kAddress}, ListenFor::kReleased);
    std::future<wxString>& answer = awaitOnThread(waiter);

    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::ThisClient));
    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::OtherClient));
    dispatch();
    EXPECT_FALSE(isReady(answer));

    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOffered, Binder::OtherClient));
    EXPECT_EQ(answerOf(answer), "OK");
}

// Only codes 1, 4 and 8 add a text after FAILED; the other failing codes, 2, 3, 9 and -1, give
// plain FAILED. Each case starts its own record, so an earlier case's answer cannot satisfy the
// next one.
TEST_F(WaitersTest, FailedBindAnswersWithTheTextOfItsCode)
{
    const struct {
        std::int32_t result;
        const char* answer;
    } cases[] = {
        {1, "FAILED: Error"}, {4, "FAILED: Unauthorized"}, {8, "FAILED: Already in use"},
        {2, "FAILED"},        {3, "FAILED"},               {9, "FAILED"},
        {-1, "FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        ListenFor* waiter = waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient);
        std::future<wxString>& answer = awaitOnThread(waiter);
        postBindAck(c.result);
        EXPECT_EQ(answerOf(answer), c.answer);
    }
}

TEST_F(WaitersTest, BindCodesThatAreNoFailureLeaveTheWaiterWaiting)
{
    ListenFor* waiter = waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient);
    std::future<wxString>& answer = awaitOnThread(waiter);
    // Codes 0, 5, 6 and 7 do not end the record, and neither does a failing code 4 for the next
    // address. Only the bound device state that follows ends it.
    for (std::int32_t result : {0, 5, 6, 7})
        postBindAck(result);
    postBindAck(4, kAddress + 1); // another device
    dispatch();
    EXPECT_FALSE(isReady(answer));

    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::ThisClient));
    EXPECT_EQ(answerOf(answer), "OK");
}

// A device bound while another was presented went back to its server: its USE failed, even
// though the server's state may show it bound by this client for a moment.
TEST_F(WaitersTest, ABindHandedBackAtOnceFails)
{
    std::future<wxString>& answer = awaitOnThread(waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient));
    // A bind ack with result 0 but released set ends the record as FAILED, and the bound state
    // posted right after it cannot turn that into OK.
    BindAckEvent ack(DeviceId{kConnection, kAddress}, 0);
    ack.released = true;
    postPayloadEvent(EVT_BIND_ACK, ack);
    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::ThisClient));
    EXPECT_EQ(answerOf(answer), "FAILED");
}

TEST_F(WaitersTest, FailedBindAlsoCompletesAReleaseWaiter)
{
    // A failing bind ends a release record as well, with the same text that a use record gets.
    ListenFor* waiter = waiters.addListenFor({kConnection, kAddress}, ListenFor::kReleased);
    std::future<wxString>& answer = awaitOnThread(waiter);
    postBindAck(8);
    EXPECT_EQ(answerOf(answer), "FAILED: Already in use");
}

TEST_F(WaitersTest, FailedBindCompletesOnlyTheOlderOfTwoWaitersForOneDevice)
{
    std::future<wxString>& older =
        awaitOnThread(waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient));
    std::future<wxString>& newer =
        awaitOnThread(waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient));

    // One failing bind ack ends only the older record. The newer record keeps waiting until a
    // bound state completes it with OK.
    postBindAck(4);
    EXPECT_EQ(answerOf(older), "FAILED: Unauthorized");
    dispatch();
    EXPECT_FALSE(isReady(newer));

    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::ThisClient));
    EXPECT_EQ(answerOf(newer), "OK");
}

TEST_F(WaitersTest, DeviceEventCompletesEveryWaiterForTheDevice)
{
    std::future<wxString>& first =
        awaitOnThread(waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient));
    std::future<wxString>& second =
        awaitOnThread(waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient));
    // Unlike a bind failure, a single device state ends every matching record.
    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::ThisClient));
    EXPECT_EQ(answerOf(first), "OK");
    EXPECT_EQ(answerOf(second), "OK");
}

TEST_F(WaitersTest, ListReverseAnswersTheListToEveryWaiterForThatSerial)
{
    std::future<wxString>& first = awaitOnThread(waiters.addListReverse("SER-1"), "");
    std::future<wxString>& second = awaitOnThread(waiters.addListReverse("SER-1"), "");
    std::future<wxString>& other = awaitOnThread(waiters.addListReverse("SER-2"), "");

    // Serial matching is exact: a different case, or a longer serial with the same start, leaves
    // the records waiting.
    postListReverseAck("ser-1", "wrong case");
    postListReverseAck("SER-10", "longer serial");
    dispatch();
    EXPECT_FALSE(isReady(first));

    // One answer completes both SER-1 records, and the SER-2 record is still pending after
    // dispatch.
    postListReverseAck("SER-1", "10.0.0.5:7573\n");
    EXPECT_EQ(answerOf(first), "10.0.0.5:7573\n");
    EXPECT_EQ(answerOf(second), "10.0.0.5:7573\n");
    dispatch();
    EXPECT_FALSE(isReady(other));
}

// A LIST REVERSE record has address and connection id 0; device news must not end it,
// nor must a list answer with an empty serial end a device waiter.
TEST_F(WaitersTest, DeviceNewsAndListAnswersDoNotCrossOver)
{
    std::future<wxString>& list = awaitOnThread(waiters.addListReverse(""), "");
    std::future<wxString>& use = awaitOnThread(waiters.addListenFor(DeviceId{}, ListenFor::kInUseByThisClient));

    // The failing ack for address 0 and connection 0 ends only the device record. The list record,
    // whose ids are also 0, must still be pending after a bound state for those ids.
    postBindAck(4, 0, 0);
    EXPECT_EQ(answerOf(use), "FAILED: Unauthorized");
    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::ThisClient, 0, 0));
    dispatch();
    EXPECT_FALSE(isReady(list));

    // A release record with ids 0 must not be ended by a list answer whose serial is empty, like
    // the list record's.
    std::future<wxString>& release = awaitOnThread(waiters.addListenFor(DeviceId{}, ListenFor::kReleased));
    postListReverseAck("", "list");
    EXPECT_EQ(answerOf(list), "list");
    dispatch();
    EXPECT_FALSE(isReady(release));
}

TEST_F(WaitersTest, HandlersPassEveryEventOn)
{
    struct Counter {
        int seen = 0;
        void onEvent(wxThreadEvent& event)
        {
            ++seen;
            // Skip lets the event go past this handler. The final count of 3 then shows that each
            // of the waiters' handlers, which run first, also skipped, even while completing a
            // record.
            event.Skip();
        }
    } counter;
    // Handlers bound later run first, so the waiters' handlers run before this one.
    waiters.bindEventHandlers(false);
    for (int id : {EVT_DEVICE_STATE, EVT_BIND_ACK, EVT_LIST_REVERSE_CLIENTS_ACK})
        wxTheApp->Bind(wxEVT_THREAD, &Counter::onEvent, &counter, id);
    // Binding again after the counter puts the waiters' handlers in front of it.
    waiters.bindEventHandlers(true);

    std::future<wxString>& use =
        awaitOnThread(waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient));
    std::future<wxString>& list = awaitOnThread(waiters.addListReverse("SER-1"), "");
    postBindAck(4);
    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::ThisClient));
    postListReverseAck("SER-1", "list");
    EXPECT_EQ(answerOf(use), "FAILED: Unauthorized");
    EXPECT_EQ(answerOf(list), "list");
    dispatch();
    // All three events reached the counter, although each of them completed a record on the way.
    EXPECT_EQ(counter.seen, 3);

    // The counter is a local, so its handlers are removed before it goes out of scope.
    for (int id : {EVT_DEVICE_STATE, EVT_BIND_ACK, EVT_LIST_REVERSE_CLIENTS_ACK})
        wxTheApp->Unbind(wxEVT_THREAD, &Counter::onEvent, &counter, id);
}

TEST_F(WaitersTest, CompleteAllAnswersEveryWaiterWithTheText)
{
    std::future<wxString>& use =
        awaitOnThread(waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient));
    std::future<wxString>& list = awaitOnThread(waiters.addListReverse("SER-1"), "");
    // Both kinds of record receive the same text.
    waiters.completeAll("ERROR: Service stopping");
    EXPECT_EQ(answerOf(use), "ERROR: Service stopping");
    EXPECT_EQ(answerOf(list), "ERROR: Service stopping");
}

TEST_F(WaitersTest, FirstOutcomeStands)
{
    std::future<wxString>& answer =
        awaitOnThread(waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient));
    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::ThisClient));
    postBindAck(4);
    // Processing the events here, before completeAll, lets the device state complete the record
    // first; the later bind failure and completeAll must not replace its OK.
    wxTheApp->ProcessPendingEvents();
    waiters.completeAll("ERROR: Service stopping");
    EXPECT_EQ(answerOf(answer), "OK");
}

// A wake-up that brings no completion starts a new 3-second wait: news 4 seconds after
// the start still counts when the wait was woken in between.
TEST_F(WaitersTest, WakeUpWithoutCompletionRestartsTheWait)
{
    ListenFor* waiter = waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient);
    std::future<wxString>& answer = awaitOnThread(waiter);
    // Woken at 2 s, the waiter restarts a 3-second wait that ends near 5 s. The news at about 3.5
    // s arrives after the first wait's end at 3 s, so it only counts if the wait really restarted.
    std::this_thread::sleep_for(2s);
    {
        // Notifying under the record's lock gives a wake-up that completes nothing, which the
        // waiter must treat as spurious.
        std::lock_guard lock(waiter->lock);
        waiter->cond.notify_all();
    }
    // Past the first wait's end, well before the restarted one's.
    std::this_thread::sleep_for(1500ms);
    postPayloadEvent(EVT_DEVICE_STATE, deviceState(kOfferedAndBound, Binder::ThisClient));
    EXPECT_EQ(answerOf(answer), "OK");
}

} // namespace
