/*
 * Tests RequestProcessing, whose processRequest is called on channel threads and hands each
 * request to the main thread. There the dispatcher runs when events are processed. If the
 * dispatcher attaches a waiter, the answer waits until Waiters matches a later event (a device
 * state, a bind ack or a reverse-client list ack) or until a three-second timeout. stop answers
 * "ERROR: Service stopping" to requests that are queued, waiting or made afterwards.
 */
#include "ipc/RequestProcessing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <vector>
#include <wx/app.h>

#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/ThreadEvents.h"
#include "ipc/PendingAnswer.h"
#include "ipc/Waiters.h"
#include "support/WaitUntil.h"

using namespace ipctest;

namespace {

using namespace std::chrono_literals;

// Every device waiter and every posted device event uses this address together with kConnection.
constexpr std::uint32_t kAddress = 114;
constexpr std::uint16_t kConnection = 1;

// Channel threads call processRequest while this (the main) thread runs the events, as
// the service does. The dispatcher stands in for the command layer: "USE" and "STOP USING"
// attach a device waiter, "LIST REVERSE,<serial>" a list waiter, anything else is echoed.
class RequestProcessingTest : public testing::Test {
protected:
    struct Dispatched {
        wxString request;
        bool privileged;
        bool onMainThread;
    };

    void SetUp() override
    {
        // Events left by earlier tests are run now so they cannot match this test's waiters.
        wxTheApp->ProcessPendingEvents();
        // Binds processing's handlers, so the events these tests post reach it.
        processing.bindEventHandlers(true);
    }

    void TearDown() override
    {
        processing.stop(); // releases any request a failed test left waiting
        // Destroying futures from std::async blocks until their threads return, so no request
        // thread outlives the fixture.
        answers.clear();
    }

    wxString dispatch(const IPCRequest& ipcRequest, ListenFor*& waiter)
    {
        const wxString& request = ipcRequest.text;
        const bool privileged = ipcRequest.privileged;
        // Records whether dispatch ran on the main thread and which privilege it was given.
        dispatched.push_back({request, privileged, std::this_thread::get_id() == mainThread});
        if (request == "USE")
            waiter = waiters.addListenFor({kConnection, kAddress}, ListenFor::kInUseByThisClient);
        if (request == "STOP USING")
            waiter = waiters.addListenFor({kConnection, kAddress}, ListenFor::kReleased);
        if (request.StartsWith("LIST REVERSE,")) {
            // The list waiter is keyed by the serial after the first comma. The empty answer is
            // replaced by the list once its ack arrives.
            waiter = waiters.addListReverse(request.AfterFirst(','));
            return "";
        }
        // "OK" is the answer used only when a waiter is attached; every other request gets an
        // echo.
        return waiter != nullptr ? wxString("OK") : "answer to " + request;
    }

    std::future<wxString>& requestOnThread(const wxString& text, bool privileged = false)
    {
        // std::launch::async gives each request its own thread, as a channel thread would have.
        answers.push_back(std::async(std::launch::async, [this, text, privileged] {
            return processing.processRequest(IPCRequest{text, privileged});
        }));
        return answers.back();
    }

    // Waits without running events until the request's event is queued.
    bool requestQueued()
    {
        // Only the queue is checked and no event is run, so the request stays untaken by the main
        // thread.
        return testsupport::waitUntil([] { return wxTheApp->HasPendingEvents(); });
    }

    void postDeviceBoundByThisClient()
    {
        // The event is for the same device that the USE waiter listens on.
        DeviceEvent device(DeviceId{kConnection, kAddress});
        device.state = 3;
        postPayloadEvent(EVT_DEVICE_STATE, device);
    }

    const std::thread::id mainThread = std::this_thread::get_id();
    std::vector<Dispatched> dispatched;
    Waiters waiters;
    RequestProcessing processing{[this](const IPCRequest& request, ListenFor*& waiter) {
                                     return dispatch(request, waiter);
                                 },
                                 waiters};
    std::deque<std::future<wxString>> answers; // push_back keeps references valid
};

TEST_F(RequestProcessingTest, EachChannelThreadGetsTheAnswerToItsOwnRequest)
{
    std::vector<std::future<wxString>*> pending;
    for (int i = 0; i < 8; ++i)
        pending.push_back(&requestOnThread(wxString::Format("LIST %d\n", i), i % 2 == 0));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(answerOf(*pending[i]), wxString::Format("answer to LIST %d\n", i));

    ASSERT_EQ(dispatched.size(), 8u);
    for (const Dispatched& request : dispatched) {
        EXPECT_TRUE(request.onMainThread);
        // wxAtol of the text after the space gives the request's number, as in "LIST 3\n", which
        // gives 3: odd, so unprivileged.
        const long number = wxAtol(request.request.AfterFirst(' '));
        EXPECT_EQ(request.privileged, number % 2 == 0) << request.request;
    }
}

TEST_F(RequestProcessingTest, UseAnswersOkOnceTheDeviceIsInUseByThisClient)
{
    std::future<wxString>& answer = requestOnThread("USE");
    // Running events lets the main thread dispatch USE. Its waiter then holds the answer back.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !dispatched.empty(); }));
    EXPECT_FALSE(isReady(answer)); // waits for the server now

    postDeviceBoundByThisClient();
    EXPECT_EQ(answerOf(answer), "OK");
}

TEST_F(RequestProcessingTest, UseAnswersTheTextOfAFailedBind)
{
    std::future<wxString>& answer = requestOnThread("USE");
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !dispatched.empty(); }));
    // A failed bind ack for the waiter's device, whose code the test expects to come back as the
    // failure text.
    BindAckEvent ack(DeviceId{kConnection, kAddress}, 4);
    postPayloadEvent(EVT_BIND_ACK, ack);
    EXPECT_EQ(answerOf(answer), "FAILED: Unauthorized");
}

TEST_F(RequestProcessingTest, UseWithoutNewsTimesOutAfterThreeSeconds)
{
    const auto start = std::chrono::steady_clock::now();
    std::future<wxString>& answer = requestOnThread("USE");
    // answerOf pumps for up to ten seconds, so the three-second timeout ends the wait first. Hence
    // the 3 to 5 second bounds.
    EXPECT_EQ(answerOf(answer), "FAILED: API Timeout 3 sec");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 3s);
    EXPECT_LT(elapsed, 5s);

    // The timed-out waiter is gone: a failed bind now finds the next request's waiter
    // first instead of the stale one.
    std::future<wxString>& release = requestOnThread("STOP USING");
    ASSERT_TRUE(testsupport::pumpUntil([&] { return dispatched.size() == 2; }));
    // A bind ack goes to the waiter that matches first. Had the timed-out USE waiter remained, it
    // would have taken this ack and left the release unanswered.
    BindAckEvent ack(DeviceId{kConnection, kAddress}, 8);
    postPayloadEvent(EVT_BIND_ACK, ack);
    EXPECT_EQ(answerOf(release), "FAILED: Already in use");
}

TEST_F(RequestProcessingTest, ListReverseTwiceForOneSerialBothGetTheList)
{
    std::future<wxString>& first = requestOnThread("LIST REVERSE,SER-1");
    // Two list waiters for one serial: a single ack must answer both.
    std::future<wxString>& second = requestOnThread("LIST REVERSE,SER-1");
    ASSERT_TRUE(testsupport::pumpUntil([&] { return dispatched.size() == 2; }));

    ListReverseClientsAckPayload ack;
    ack.serverSerial = "SER-1";
    ack.list = "10.0.0.5:7573";
    postPayloadEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ack);
    EXPECT_EQ(answerOf(first), "10.0.0.5:7573");
    EXPECT_EQ(answerOf(second), "10.0.0.5:7573");
}

TEST_F(RequestProcessingTest, StopReleasesARequestTheMainThreadHasNotTaken)
{
    std::future<wxString>& answer = requestOnThread("LIST");
    // The request is queued but not taken, because no event has run yet.
    ASSERT_TRUE(requestQueued());
    EXPECT_FALSE(isReady(answer));

    processing.stop();
    // The answer is ready without any event running, so stop answers it from outside the main
    // thread's loop.
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready); // without running any event
    EXPECT_EQ(answer.get(), "ERROR: Service stopping");

    // The queued event still runs afterwards but must not reach the dispatcher.
    wxTheApp->ProcessPendingEvents();
    EXPECT_TRUE(dispatched.empty()); // the request already has its answer
}

TEST_F(RequestProcessingTest, StopReleasesRequestsWaitingForTheServer)
{
    std::future<wxString>& use = requestOnThread("USE");
    std::future<wxString>& list = requestOnThread("LIST REVERSE,SER-1");
    ASSERT_TRUE(testsupport::pumpUntil([&] { return dispatched.size() == 2; }));

    processing.stop();
    ASSERT_EQ(use.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(list.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(use.get(), "ERROR: Service stopping");
    EXPECT_EQ(list.get(), "ERROR: Service stopping");
}

TEST_F(RequestProcessingTest, RequestsAfterStopAnswerAtOnce)
{
    // Requests made after stop never reach the main thread at all.
    processing.stop();
    std::future<wxString>& answer = requestOnThread("LIST");
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), "ERROR: Service stopping");
    wxTheApp->ProcessPendingEvents();
    EXPECT_TRUE(dispatched.empty());
}

// An XML event request can post id 90 with any payload or none.
TEST_F(RequestProcessingTest, RequestEventWithoutItsPayloadIsIgnored)
{
    // A bare event and a text event with the request id both lack the request payload. They must
    // be skipped without dispatching, and a later real request is still served.
    postEvent(EVT_IPC_REQUEST);
    postTextEvent(EVT_IPC_REQUEST, "LIST");
    wxTheApp->ProcessPendingEvents();
    EXPECT_TRUE(dispatched.empty());

    std::future<wxString>& answer = requestOnThread("LIST");
    EXPECT_EQ(answerOf(answer), "answer to LIST");
}

} // namespace
