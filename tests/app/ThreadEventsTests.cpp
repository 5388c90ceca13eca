/*
 * Checks the event layer through which threads hand events to the main thread. Post functions
 * queue wxThreadEvents on the application by id, carrying nothing, an int, a text or a copied
 * payload, and handlers bound by id run only when pending events are processed. The tests cover
 * the order of handlers and Skip, typed payload access and its warnings, and event id names. They
 * also cover dropping posts once the sink is closed, per-thread order under concurrent posting,
 * and a worker that blocks until a main-thread handler answers. The fixture drains the queue
 * before each test and unbinds everything after it, so no event or binding crosses from one test
 * to the next.
 */
#include "app/ThreadEvents.h"

#include "app/EventPayloads.h"
#include "support/CapturedLog.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <wx/app.h>
#include <wx/log.h>

namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;

// A handler that notes its name in a shared journal and passes the event on or not.
struct NamedHandler {
    std::string name;
    bool skip = true;
    // Not owned. Each handler here points at the fixture's journal, which it writes on every
    // event.
    std::vector<std::string>* journal = nullptr;

    void onEvent(wxThreadEvent& event)
    {
        journal->push_back(name);
        if (skip)
            event.Skip();
    }
};

// Binds handlers on the global handler as components do, and unbinds them all at the end.
class ThreadEvents : public testing::Test {
protected:
    // Drains events left by earlier tests so they cannot reach this test's handlers.
    void SetUp() override { wxTheApp->ProcessPendingEvents(); }

    // Unbinding comes before the drain, so events still queued find no handler belonging to an
    // object the test has already destroyed.
    void TearDown() override
    {
        for (const auto& unbind : unbinders)
            unbind();
        wxTheApp->ProcessPendingEvents();
    }

    // The unbinder repeats the exact method, object and id given to Bind, since Unbind finds a
    // binding only by those same values.
    template <typename Handler>
    void bind(Handler& handler, int id)
    {
        wxTheApp->Bind(wxEVT_THREAD, &Handler::onEvent, &handler, id);
        unbinders.push_back([&handler, id] { wxTheApp->Unbind(wxEVT_THREAD, &Handler::onEvent, &handler, id); });
    }

    std::vector<std::string> journal;

private:
    std::vector<std::function<void()>> unbinders;
};

// All three skip, so each runs, newest binding first.
TEST_F(ThreadEvents, NewestBindingRunsFirstAndSkipPassesOn)
{
    NamedHandler oldest{"oldest", true, &journal};
    NamedHandler middle{"middle", true, &journal};
    NamedHandler newest{"newest", true, &journal};
    bind(oldest, EVT_CONNECTION_STATE);
    bind(middle, EVT_CONNECTION_STATE);
    bind(newest, EVT_CONNECTION_STATE);

    ASSERT_TRUE(postEvent(EVT_CONNECTION_STATE));
    EXPECT_TRUE(journal.empty()) << "posting must not run a handler";
    wxTheApp->ProcessPendingEvents();

    EXPECT_EQ(journal, (std::vector<std::string>{"newest", "middle", "oldest"}));
}

// consumer does not skip, so oldest never runs, and the handler bound to another id sees nothing.
TEST_F(ThreadEvents, HandlerThatDoesNotSkipEndsDispatch)
{
    NamedHandler oldest{"oldest", true, &journal};
    NamedHandler consumer{"consumer", false, &journal};
    NamedHandler newest{"newest", true, &journal};
    NamedHandler otherId{"other id", true, &journal};
    bind(oldest, EVT_DEVICE_STATE);
    bind(consumer, EVT_DEVICE_STATE);
    bind(newest, EVT_DEVICE_STATE);
    bind(otherId, EVT_CONNECTION_STATE);

    ASSERT_TRUE(postEvent(EVT_DEVICE_STATE));
    wxTheApp->ProcessPendingEvents();

    EXPECT_EQ(journal, (std::vector<std::string>{"newest", "consumer"}));
}

TEST_F(ThreadEvents, EventNothingBindsIsDropped)
{
    NamedHandler handler{"handler", true, &journal};
    bind(handler, EVT_CONNECTION_STATE);

    // Posting still succeeds when no handler is bound. The event is discarded when processed,
    // leaving nothing pending.
    EXPECT_TRUE(postEvent(EVT_SHOW_WINDOW));
    EXPECT_TRUE(postTextEvent(EVT_LOG_ITEM, "nobody listens"));
    wxTheApp->ProcessPendingEvents();

    EXPECT_TRUE(journal.empty());
    EXPECT_FALSE(wxTheApp->HasPendingEvents());
}

// Events posted from another thread keep their values. An event without an int reads 0, and one
// without text reads an empty string.
TEST_F(ThreadEvents, IntAndTextReachTheHandler)
{
    struct Reader {
        std::vector<int> ints;
        std::vector<wxString> texts;
        void onEvent(wxThreadEvent& event)
        {
            ints.push_back(event.GetInt());
            texts.push_back(event.GetString());
        }
    } reader;
    bind(reader, EVT_CLOSE_CONNECTION);

    std::thread poster([] {
        postIntEvent(EVT_CLOSE_CONNECTION, -1);
        postTextEvent(EVT_CLOSE_CONNECTION, wxString("a text long enough not to fit in place"));
        postEvent(EVT_CLOSE_CONNECTION);
    });
    poster.join();
    wxTheApp->ProcessPendingEvents();

    EXPECT_EQ(reader.ints, (std::vector<int>{-1, 0, 0}));
    EXPECT_EQ(reader.texts, (std::vector<wxString>{"", "a text long enough not to fit in place", ""}));
}

// A handler of id 45 as components write them: it acts only on a payload of its id's class.
struct BindAckReader {
    std::vector<BindAckEvent> acted;
    // Counts every call, including those whose payload is ignored, so a test can tell an ignored
    // event from one never delivered.
    int calls = 0;
    void onEvent(wxThreadEvent& event)
    {
        ++calls;
        const auto ack = payloadOf<BindAckEvent>(event);
        if (!ack)
            return;
        acted.push_back(*ack);
    }
};

// A payload of another class, no payload at all and a bare int each reach the handler and are
// dropped. Each produces one warning naming the id as number and name and the class that was
// expected.
TEST_F(ThreadEvents, PayloadOfAnotherClassOrNoneIsIgnoredAndLogged)
{
    BindAckReader reader;
    bind(reader, EVT_BIND_ACK);
    CapturedLog log;

    UnbindAckEvent wrongClass;
    wrongClass.result = 5;
    postPayloadEvent(EVT_BIND_ACK, wrongClass);
    postEvent(EVT_BIND_ACK);
    postIntEvent(EVT_BIND_ACK, 7);
    wxTheApp->ProcessPendingEvents();

    EXPECT_EQ(reader.calls, 3);
    EXPECT_TRUE(reader.acted.empty());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) {
        EXPECT_EQ(record.level, wxLOG_Warning);
        EXPECT_TRUE(record.text.Contains("45 (EVT_BIND_ACK)")) << record.text;
        EXPECT_TRUE(record.text.Contains("BindAckEvent")) << record.text;
    }
}

// Known ids map to their names, while numbers without an event, here 0, 9, 156 and -1, give an
// empty string.
TEST(EventIdNames, EachIdHasItsOwnNameAndAnUnusedNumberNone)
{
    const struct {
        int id;
        const char* name;
    } cases[] = {
        {EVT_PORT_POWER_CONTROL, "EVT_PORT_POWER_CONTROL"},
        {EVT_BIND_ACK, "EVT_BIND_ACK"},
        {EVT_TUVORI_RENDEZVOUS_CONNECTION_AVAILABLE, "EVT_TUVORI_RENDEZVOUS_CONNECTION_AVAILABLE"},
        {EVT_FRONT_END_155, "EVT_FRONT_END_155"},
        {0, ""},
        {9, ""},
        {156, ""},
        {-1, ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(eventIdName(c.id), c.name) << c.id;
    // Pins the numbers that the log text "45 (EVT_BIND_ACK)" and the unused-number cases rely on.
    static_assert(EVT_BIND_ACK == 45 && EVT_FRONT_END_155 == 155);
}

TEST_F(ThreadEvents, PayloadOfTheRightClassIsCopiedOut)
{
    BindAckReader reader;
    bind(reader, EVT_BIND_ACK);
    CapturedLog log;

    // The address and connection id come back unchanged from a copy of the payload.
    BindAckEvent ack(DeviceId{65535, 4000000000u}, -6);
    postPayloadEvent(EVT_BIND_ACK, ack);
    ack.result = 0; // the event carries its own copy
    wxTheApp->ProcessPendingEvents();

    ASSERT_EQ(reader.acted.size(), 1u);
    EXPECT_EQ(reader.acted[0].address, 4000000000u);
    EXPECT_EQ(reader.acted[0].connectionId, 65535);
    EXPECT_EQ(reader.acted[0].result, -6);
    EXPECT_EQ(log.count(), 0u);
}

// Unlike payloadOf, hasPayload only answers true or false and logs nothing on a mismatch.
TEST_F(ThreadEvents, HasPayloadTestsTheClassQuietly)
{
    struct Probe {
        std::vector<bool> results;
        void onEvent(wxThreadEvent& event) { results.push_back(hasPayload<BindAckEvent>(event)); }
    } probe;
    bind(probe, EVT_BIND_ACK);
    CapturedLog log;

    postPayloadEvent(EVT_BIND_ACK, BindAckEvent{});
    postPayloadEvent(EVT_BIND_ACK, UnbindAckEvent{});
    postEvent(EVT_BIND_ACK);
    wxTheApp->ProcessPendingEvents();

    EXPECT_EQ(probe.results, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(log.count(), 0u);
}

// Re-opens the sink however the test ends, since every later test needs it.
struct ClosedSink {
    ClosedSink() { closeEventSink(); }
    ~ClosedSink() { openEventSink(wxTheApp); }
};

// While the sink is closed, every post function returns false, from this thread or another, and
// nothing is queued. So draining after the sink reopens runs no handler, and a post after
// reopening is delivered again.
TEST_F(ThreadEvents, PostsAfterTheSinkIsClosedAreDropped)
{
    NamedHandler handler{"handler", true, &journal};
    bind(handler, EVT_APP_SHUTDOWN_COMPLETE);
    {
        ClosedSink closed;
        EXPECT_FALSE(postEvent(EVT_APP_SHUTDOWN_COMPLETE));
        EXPECT_FALSE(postIntEvent(EVT_APP_SHUTDOWN_COMPLETE, 1));
        EXPECT_FALSE(postTextEvent(EVT_APP_SHUTDOWN_COMPLETE, "late"));
        EXPECT_FALSE(postPayloadEvent(EVT_APP_SHUTDOWN_COMPLETE, ConnectionEvent{}));
        bool postedFromWorker = true;
        std::thread worker([&] { postedFromWorker = postEvent(EVT_APP_SHUTDOWN_COMPLETE); });
        worker.join();
        EXPECT_FALSE(postedFromWorker);
    }
    wxTheApp->ProcessPendingEvents();
    EXPECT_TRUE(journal.empty());

    EXPECT_TRUE(postEvent(EVT_APP_SHUTDOWN_COMPLETE));
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(journal, (std::vector<std::string>{"handler"}));
}

TEST_F(ThreadEvents, PostsFromManyThreadsAllArriveInEachThreadsOrder)
{
    // Each value encodes thread and sequence as t * 500 + i, so 1503 is post 3 of thread 3. The
    // handler splits it back with / and %.
    constexpr int threadCount = 8;
    constexpr int postsPerThread = 500;
    struct Counter {
        std::vector<std::vector<int>> seen = std::vector<std::vector<int>>(threadCount);
        void onEvent(wxThreadEvent& event)
        {
            // at throws on a thread index out of range rather than writing past the vector.
            seen.at(event.GetInt() / postsPerThread).push_back(event.GetInt() % postsPerThread);
        }
    } counter;
    bind(counter, EVT_SERVER_BOUND);

    std::atomic<int> failedPosts = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < threadCount; ++t)
        posters.emplace_back([t, &failedPosts] {
            for (int i = 0; i < postsPerThread; ++i)
                if (!postIntEvent(EVT_SERVER_BOUND, t * postsPerThread + i))
                    ++failedPosts;
        });
    // Dispatch runs while the posters are still at work.
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Processes events while the posters run, recounting the received events on each pass, until
    // all 4000 have arrived or 20 seconds have passed.
    while (received < threadCount * postsPerThread && std::chrono::steady_clock::now() < deadline) {
        wxTheApp->ProcessPendingEvents();
        received = 0;
        for (const auto& values : counter.seen)
            received += static_cast<int>(values.size());
    }
    for (auto& poster : posters)
        poster.join();
    // Anything posted between the last pass and the joins is processed here.
    wxTheApp->ProcessPendingEvents();

    EXPECT_EQ(failedPosts, 0);
    std::vector<int> inOrder(postsPerThread);
    for (int i = 0; i < postsPerThread; ++i)
        inOrder[i] = i;
    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ(counter.seen[t], inOrder) << "thread " << t;
}

// The main-thread side of a key-password request: answer, set the flag under the
// worker's mutex and signal while still holding it, so that the worker cannot return and
// destroy the condition variable before the signal.
struct PasswordAnswerer {
    wxString answerToGive;
    std::vector<wxString> prompts;
    void onEvent(wxThreadEvent& event)
    {
        // Events with another payload are ignored. The payload's pointers lead to the waiting
        // worker's mutex, condition, flag and answer.
        const auto request = payloadOf<GetPasswordPayload>(event);
        if (!request)
            return;
        prompts.push_back(request->prompt);
        std::lock_guard<std::mutex> lock(*request->mutex);
        *request->answer = answerToGive;
        *request->done = true;
        request->condition->notify_all();
    }
};

TEST_F(ThreadEvents, WorkerWaitsForTheMainThreadToAnswer)
{
    PasswordAnswerer answerer{"key password of the client certificate", {}};
    bind(answerer, EVT_GET_SSL_PASSWORD);

    std::atomic<bool> finished = false;
    bool posted = false;
    wxString answerSeen;
    // The worker's synchronisation record lives in the test so that a missing answer can be
    // given below instead of leaving the worker waiting for ever.
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    wxString answer;

    std::thread worker([&] {
        // The worker locks before posting, and wait releases the lock only while waiting, so the
        // handler cannot set done before the worker is waiting. The predicate also covers an
        // answer that came first.
        std::unique_lock<std::mutex> lock(mutex);
        GetPasswordPayload request;
        request.prompt = "Enter the password of the key";
        request.mutex = &mutex;
        request.condition = &condition;
        request.done = &done;
        request.answer = &answer;
        posted = postPayloadEvent(EVT_GET_SSL_PASSWORD, request);
        condition.wait(lock, [&] { return done; });
        answerSeen = answer;
        finished = true;
    });

    // The answer is given by a handler that runs on this thread, so the wait for finished goes
    // through pumpUntil, with a 20 second limit, rather than straight to join.
    const bool answeredInTime = testsupport::pumpUntil([&] { return finished.load(); }, 20s);
    // Without an answer, done is set here so the worker leaves its wait and join does not block.
    if (!answeredInTime) {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        condition.notify_all();
    }
    worker.join();

    // The assertion comes after the join, since leaving the test with the thread still joinable
    // would end the program.
    ASSERT_TRUE(answeredInTime);
    EXPECT_TRUE(posted);
    EXPECT_EQ(answerSeen, "key password of the client certificate");
    EXPECT_EQ(answerer.prompts, (std::vector<wxString>{"Enter the password of the key"}));
}

} // namespace
