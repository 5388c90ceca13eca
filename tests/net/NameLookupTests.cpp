// The name look-ups of dials, against a name service that never answers unless the test
// makes it: one look-up runs per host, port and flags however many dials wait for it, a
// finished one is not kept, and no more than LookupSlot::limit run at once in the process.
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "net/LookupSlot.h"
#include "net/NameLookup.h"
#include "net/NetTestSupport.h"
#include "net/SilentNameService.h"
#include "net/TcpDial.h"
#include "support/WaitUntil.h"

using namespace nettest;
using namespace std::chrono_literals;
using testsupport::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// A name of its own for each look-up; only AI_ADDRCONFIG's address family is asked for, so
// each look-up sends one query.
NameQuery slowQuery(int number, const std::string& port = "7575", int flags = AI_ADDRCONFIG)
{
    return {"slow-" + std::to_string(number) + ".example", port, flags};
}

int threadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

DialRequest dialRequest(const NameQuery& query)
{
    return {query.host, query.port, query.flags, false, false, 7000ms, Clock::now() + 20s};
}

void expectInSilencedChild(const std::function<std::string(const SilentNameService&)>& body)
{
    const std::string failure = withSilentNameService(body);
    if (failure == "skipped")
        GTEST_SKIP() << "needs root for a name service of its own";
    EXPECT_EQ(failure, "");
}

} // namespace

// Asked again while it runs, a look-up is shared, on one thread; once it has ended, its
// thread is gone and the same question starts a new one.
TEST(NameLookup, OneRunsPerQueryUntilItEnds)
{
    expectInSilencedChild([](const SilentNameService& nameService) -> std::string {
        const int before = threadCount();
        const std::shared_ptr<NameLookup> first = joinNameLookup(slowQuery(0)).lookup;
        if (!first || joinNameLookup(slowQuery(0)).lookup != first)
            return "a second ask started a look-up of its own";
        if (threadCount() != before + 1 || LookupSlot::taken() != 1)
            return "one look-up runs on " + std::to_string(threadCount() - before) + " threads";
        if (!nameService.answerOne(5s))
            return "the look-up asked the name service nothing";
        const std::optional<DialResolution> answer = first->await(5s);
        if (!answer || answer->error != EAI_NONAME)
            return std::string("the look-up did not give the name service's answer");
        if (!waitUntil([&] { return threadCount() == before && LookupSlot::taken() == 0; }, 5s))
            return std::string("the ended look-up's thread or slot stayed");
        const std::shared_ptr<NameLookup> again = joinNameLookup(slowQuery(0)).lookup;
        if (!again || again == first || again->await(0ms))
            return std::string("the ended look-up was asked again instead of a new one");
        return "";
    });
}

// A query that differs in its host, its port or its flags is another look-up.
TEST(NameLookup, EveryPartOfTheQueryCounts)
{
    expectInSilencedChild([](const SilentNameService&) -> std::string {
        const std::shared_ptr<NameLookup> base = joinNameLookup(slowQuery(0)).lookup;
        const NameQuery others[] = {slowQuery(1), slowQuery(0, "7576"), slowQuery(0, "7575", 0)};
        for (const NameQuery& other : others) {
            const std::shared_ptr<NameLookup> lookup = joinNameLookup(other).lookup;
            if (!lookup || lookup == base)
                return other.host + ":" + other.port + " with flags " + std::to_string(other.flags) +
                       " shared another query's look-up";
        }
        return LookupSlot::taken() == 4 ? "" : "the slots do not count four look-ups";
    });
}

// With every slot taken a dial fails at once as a name that cannot be resolved now, and a
// refusal is logged at most once a second; once a look-up ends, a new one starts. The
// refusals within the second are counted with the next one logged.
TEST(NameLookup, BeyondTheLimitADialFailsAtOnce)
{
    expectInSilencedChild([](const SilentNameService& nameService) -> std::string {
        CapturedLog log;
        const auto refusalsLogged = [&] {
            std::size_t count = 0;
            for (const CapturedLog::Record& record : log.records())
                count += record.text.StartsWith("Name look-up of ") ? 1 : 0;
            return count;
        };
        for (int number = 0; number < LookupSlot::limit; ++number) {
            if (!joinNameLookup(slowQuery(number)).lookup)
                return "look-up " + std::to_string(number) + " was refused";
        }
        TcpDial dial;
        const auto started = Clock::now();
        const DialResult refused = dial.run(dialRequest(slowQuery(LookupSlot::limit)));
        if (refused.failure != DialFailure::lookup || refused.lookupError != EAI_AGAIN)
            return std::string("the dial beyond the limit did not fail at its look-up for want of time");
        if (Clock::now() - started > 1s)
            return std::string("the dial beyond the limit waited");
        if (joinNameLookup(slowQuery(LookupSlot::limit + 1)).lookup || refusalsLogged() != 1)
            return "after two refusals " + std::to_string(refusalsLogged()) + " lines were logged";
        if (!nameService.answerOne(5s) ||
            !waitUntil([] { return LookupSlot::taken() == LookupSlot::limit - 1; }, 5s))
            return std::string("no look-up ended");
        if (!joinNameLookup(slowQuery(LookupSlot::limit)).lookup)
            return std::string("the freed slot was not given to a new look-up");
        if (joinNameLookup(slowQuery(LookupSlot::limit + 1)).lookup || refusalsLogged() != 1)
            return std::string("a refusal within the second was logged");
        std::this_thread::sleep_for(1100ms); // the second has passed
        if (joinNameLookup(slowQuery(LookupSlot::limit + 2)).lookup || refusalsLogged() != 2 ||
            !log.containsPart("Name look-ups refused: 2 more left out in the last "))
            return std::string("the refusal a second later was not logged with the count of those left out");
        return "";
    });
}

// Dials of servers that ordinary users added hold their share of the places at most: beyond
// it their dial fails at once, logged once, while the administrator's dials take the places
// left, up to the limit.
TEST(NameLookup, UsersDialsHoldTheirShareAndTheAdministratorsTheRest)
{
    expectInSilencedChild([](const SilentNameService&) -> std::string {
        CapturedLog log;
        int number = 0;
        const auto dialAs = [&](LookupShare share) {
            DialRequest request = dialRequest(slowQuery(number++));
            request.deadline = Clock::now() + 50ms; // a started look-up outlasts its dial
            request.lookupShare = share;
            TcpDial dial;
            dial.run(request);
        };
        for (int user = 0; user < LookupSlot::userLimit + 4; ++user)
            dialAs(LookupShare::ordinaryUser);
        if (LookupSlot::taken() != LookupSlot::userLimit)
            return std::to_string(LookupSlot::taken()) + " look-ups run for users' dials";
        if (!log.containsPart("look-ups of servers that users added are under way already") ||
            log.containsPart(" look-ups are under way already"))
            return std::string("the users' refusal was not logged as theirs");
        for (int administrator = 1; administrator <= LookupSlot::limit - LookupSlot::userLimit; ++administrator) {
            dialAs(LookupShare::administrator);
            if (LookupSlot::taken() != LookupSlot::userLimit + administrator)
                return "the administrator's dial " + std::to_string(administrator) + " started no look-up";
        }
        const auto started = Clock::now();
        dialAs(LookupShare::administrator);
        if (Clock::now() - started > 100ms || LookupSlot::taken() != LookupSlot::limit)
            return std::string("a dial beyond the limit did not fail at once");
        return "";
    });
}

// A dial that is cancelled lets go of the look-up it waits for; the other dial waiting for
// it gets its answer.
TEST(NameLookup, ACancelledDialLeavesTheLookUpToTheOthers)
{
    expectInSilencedChild([](const SilentNameService& nameService) -> std::string {
        const std::shared_ptr<NameLookup> held = joinNameLookup(slowQuery(0)).lookup;
        const long unjoined = held.use_count();
        TcpDial cancelled, kept;
        auto cancelledRun = std::async(std::launch::async, [&] { return cancelled.run(dialRequest(slowQuery(0))); });
        auto keptRun = std::async(std::launch::async, [&] { return kept.run(dialRequest(slowQuery(0))); });
        if (!waitUntil([&] { return held.use_count() == unjoined + 2; }, 5s))
            return std::string("the two dials did not both wait for the running look-up");
        cancelled.cancel();
        if (cancelledRun.wait_for(1s) != std::future_status::ready ||
            cancelledRun.get().failure != DialFailure::connect)
            return std::string("the cancelled dial did not end at once as cancelled");
        if (!nameService.answerOne(5s) || keptRun.wait_for(5s) != std::future_status::ready)
            return std::string("the other dial did not end with the look-up");
        const DialResult result = keptRun.get();
        if (result.failure != DialFailure::lookup || result.lookupError != EAI_NONAME)
            return "the other dial ended with " + std::to_string(int(result.failure)) + ", look-up error " +
                   std::to_string(result.lookupError) + ", not with the name service's answer";
        return "";
    });
}
