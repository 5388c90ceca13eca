// Saved device passwords as servers meet them: a server that names itself after a trusted
// one, configured on another port or dialling in, is never sent the trusted server's saved
// password, however it asks, and the trusted server still is.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "ServedClient.h"
#include "fakeserver/DeviceMessages.h"
#include "fakeserver/DeviceSpec.h"
#include "net/MulticastNamespace.h"

namespace {

const std::string kSerial = "TRUST";
const std::string kLocked = "address=3,vid=1d6b,pid=0106,product=Locked,password=s3cret";
constexpr std::uint8_t kRequestUse = 67;
constexpr std::uint8_t kUseWithPassword = fakeserver::kUseDeviceWithPassword;

// A server inside the test that gives itself the trusted server's serial and offers a device
// at the same address that wants a password; it listens, or dials the client.
class Impostor {
public:
    Impostor(const std::string& hostName, std::optional<fakeserver::DialOptions> dial = std::nullopt)
        : hostName(hostName)
    {
        fakeserver::FakeServerOptions options;
        options.behaviour.hello.serial = kSerial;
        options.behaviour.hello.hostName = hostName;
        options.dial = dial;
        model = std::make_shared<fakeserver::DeviceModel>(
            options.behaviour.hello.uuid,
            std::vector<fakeserver::Device>{fakeserver::parseDeviceSpec(
                "address=3,vid=1d6b,pid=0106,product=Locked,password=guess")});
        options.handlers = {arrivals, model};
        server = std::make_unique<fakeserver::FakeServer>(options);
    }
    ~Impostor() { server->stop(); }

    std::uint16_t port() const { return server->tcpPort(); }
    // Asks the client to use its device, as a server may unasked.
    void requestUse()
    {
        for (const auto& connection : server->connections())
            connection->send(fakeserver::buildEmptyForDevice(kRequestUse, 3));
    }

    const std::string hostName;
    std::shared_ptr<ArrivalLog> arrivals = std::make_shared<ArrivalLog>();
    std::shared_ptr<fakeserver::DeviceModel> model;

private:
    std::unique_ptr<fakeserver::FakeServer> server;
};

class SavedPasswords : public testing::Test {
protected:
    void start(const std::string& general = "")
    {
        ASSERT_EQ(network.failure(), "");
        reversePort = freeLoopbackPort();
        trusted.startClient("[General]\nReverseLookup=1\nReverseLookupPort=" + std::to_string(reversePort) + "\n" +
                            general);
        ASSERT_TRUE(waitUntil([&] { return contains(trusted.control("LIST"), "Locked (fakehost.3)"); }))
            << trusted.log();
        // The client's one configured entry at the start is the trusted server's.
        const std::string hubs = trusted.control("MANUAL HUB LIST");
        entry = hubs.substr(0, hubs.find('\n'));
    }

    // The impostor asks for its device and answers that a password is wanted; it is sent none.
    void isSentNoPassword(Impostor& impostor)
    {
        ASSERT_TRUE(waitUntil([&] { return impostor.arrivals->count(fakeserver::kClientReady) != 0; }))
            << trusted.log();
        // A request for a device that the client does not know yet is dropped.
        ASSERT_TRUE(waitUntil([&] { return contains(trusted.control("LIST"), "(" + impostor.hostName + ".3)"); }))
            << trusted.control("LIST") << trusted.log();
        impostor.requestUse();
        ASSERT_TRUE(impostor.arrivals->waitFor(fakeserver::kUseDevice)) << trusted.log();
        // A saved password would follow the refusal at once.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(impostor.arrivals->count(kUseWithPassword), 0u) << trusted.log();
        EXPECT_FALSE(impostor.model->holder(3));
    }

    // The trusted server is sent its saved password when a use asks for it.
    void isSentItsPassword(std::size_t sentBefore)
    {
        trusted.sendToClient(fakeserver::buildEmptyForDevice(kRequestUse, 3));
        EXPECT_TRUE(trusted.model->waitUntilBound(3, 10s)) << trusted.log();
        EXPECT_EQ(trusted.arrivals->count(kUseWithPassword), sentBefore + 1);
    }

    std::string config() const { return readFile(trusted.configFile()); }

    // First, so that the client and every server share its network.
    nettest::MulticastNamespace network;
    ServedClient trusted{kSerial, {kLocked}};
    int reversePort = 0;
    std::string entry; // the trusted server's configured entry
};

} // namespace

namespace {

// How the impostor meets the client: configured on a port of its own, or dialling in.
class SavedPasswordImpostors : public SavedPasswords, public testing::WithParamInterface<bool> {};

} // namespace

TEST_P(SavedPasswordImpostors, APasswordSavedForAServerGoesToNoOtherThatNamesItself)
{
    const bool dialsIn = GetParam();
    start();
    // A password that a front end gives is saved once a use binds the device.
    EXPECT_EQ(trusted.control("EVT,<AddressConnIdStringPayload eventId=\"81\" address=\"3\" connectionId=\"1\" "
                              "string=\"s3cret\"/>"),
              "OK");
    EXPECT_EQ(trusted.control("USE,fakehost.3,s3cret"), "OK");
    ASSERT_TRUE(trusted.model->waitUntilBound(3, 10s)) << trusted.log();
    EXPECT_EQ(trusted.control("STOP USING,fakehost.3"), "OK");
    ASSERT_TRUE(trusted.model->waitUntilFree(3, 10s));
    EXPECT_TRUE(waitUntil([&] { return contains(config(), "PresavedPasswordEntries=TRUST.3," + entry); }))
        << config();
    EXPECT_FALSE(contains(config(), "s3cret"));

    std::optional<fakeserver::DialOptions> dial;
    if (dialsIn)
        dial = fakeserver::DialOptions{"127.0.0.1", std::uint16_t(reversePort), false};
    Impostor impostor("impostor", dial);
    if (!dialsIn) {
        EXPECT_EQ(trusted.control("MANUAL HUB ADD,127.0.0.1:" + std::to_string(impostor.port())), "OK");
    }
    isSentNoPassword(impostor);

    isSentItsPassword(1);
    EXPECT_FALSE(contains(trusted.log(), "s3cret"));
}

INSTANTIATE_TEST_SUITE_P(Impostors, SavedPasswordImpostors, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "DialsIn" : "ConfiguredOnAnotherPort";
                         });

TEST_F(SavedPasswords, AnOlderSavedPasswordGoesToTheFirstConfiguredServerThatAsks)
{
    // As a client that kept no entries beside its passwords left it.
    start("PresavedPasswords=TRUST.3,s3cret\n");
    isSentItsPassword(0);
    EXPECT_EQ(trusted.control("STOP USING,fakehost.3"), "OK");
    ASSERT_TRUE(trusted.model->waitUntilFree(3, 10s));
    EXPECT_TRUE(contains(config(), "PresavedPasswordEntries=TRUST.3," + entry)) << config();
    EXPECT_FALSE(contains(config(), "s3cret"));

    Impostor configured("configured");
    EXPECT_EQ(trusted.control("MANUAL HUB ADD,127.0.0.1:" + std::to_string(configured.port())), "OK");
    isSentNoPassword(configured);
}
