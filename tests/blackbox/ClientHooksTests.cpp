// Client hooks as a server and a user meet them: a hook that does not end holds the service
// no longer than its deadline, and a server cannot make the client run its hooks.
#include <gtest/gtest.h>

#include "ServedClient.h"
#include "fakeserver/DeviceMessages.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kLoopback = "address=1,vid=1d6b,pid=0104,product=Loopback";

std::string hookLine(const std::string& name, const std::string& command)
{
    return name + "=" + command + "\n";
}

class ClientHooks : public testing::Test {
protected:
    void start(const std::string& serial, const std::string& hooks)
    {
        served = std::make_unique<ServedClient>(serial, std::vector<std::string>{kLoopback});
        served->startClient("[Events]\n" + hooks);
        ASSERT_TRUE(waitUntil([&] { return contains(served->control("LIST"), "Loopback (fakehost.1)"); }))
            << served->log();
    }

    std::unique_ptr<ServedClient> served;
};

// Once the hook is stopped at its deadline the service answers again, and the use request
// still goes out after the hook has ended.
TEST_F(ClientHooks, HookThatDoesNotEndHoldsTheServiceAtMostTenSeconds)
{
    const std::string hooks[] = {"sleep 60", std::string(QNCLIENT_SIM_PATH) + " -t VERSION"};
    for (const std::string& hook : hooks) {
        SCOPED_TRACE(hook);
        start("FAKE-D", hookLine("onClientBeforeBind.FAKE-D", hook));
        const auto asked = Clock::now();
        served->control("USE,fakehost.1");
        EXPECT_FALSE(served->control("VERSION").empty());
        const double held = std::chrono::duration<double>(Clock::now() - asked).count();
        EXPECT_LT(held, 14.0) << served->log();
        EXPECT_TRUE(served->model->waitUntilBound(1, 10s)) << served->log();
        EXPECT_TRUE(contains(served->log(), "Hook /Events/onClientBeforeBind.FAKE-D did not end within 10 seconds"))
            << served->log();
        served.reset();
    }
}

TEST_F(ClientHooks, OnlyThisClientsOwnRequestsRunTheAfterHooks)
{
    TempDir paths; // the journal's path is in the configuration the client starts with
    const auto note = [&](const std::string& word) { return "echo " + word + " >> " + paths.file("journal"); };
    start("FAKE-U", hookLine("onClientBeforeBind.FAKE-U", note("before-bind")) +
                        hookLine("onClientAfterBind.FAKE-U", note("after-bind")) +
                        hookLine("onClientBeforeUnbind.FAKE-U", note("before-unbind")) +
                        hookLine("onClientAfterUnbind.FAKE-U", note("after-unbind")));
    const std::string once = "before-bind\nafter-bind\nbefore-unbind\nafter-unbind\n";
    const auto useAndRelease = [&](const std::string& expected) {
        EXPECT_EQ(served->control("USE,fakehost.1"), "OK") << served->log();
        EXPECT_EQ(served->control("STOP USING,fakehost.1"), "OK") << served->log();
        EXPECT_TRUE(waitUntil([&] { return readFile(paths.file("journal")) == expected; }))
            << readFile(paths.file("journal")) << served->log();
        EXPECT_TRUE(waitUntil([&] { return !contains(served->control("LIST"), "In-use by you"); }));
    };
    useAndRelease(once);

    // The server binds and releases the free device unasked.
    served->sendToClient(fakeserver::buildBindAck(1, fakeserver::kBindDone));
    served->sendToClient(fakeserver::buildUnbind(1, fakeserver::kUnbindDone));

    // Answers on one connection are handled in order: the real ones after those, so any hook
    // that those ran would be in the journal between the two rounds.
    useAndRelease(once + once);
}

} // namespace
