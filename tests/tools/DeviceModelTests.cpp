/*
 * Drives a fakeserver DeviceModel end to end. Each test starts a FakeServer with the model as its
 * handler and connects TestClient sockets over TCP. Each client logs in, reads the hello, then
 * sends requests and reads the answers frame by frame. A client that sends client ready receives
 * one device-state message per device and then every change, so tests must read those
 * announcements in order before the next answer. Results are checked both on the wire and through
 * holder() and the wait methods, and expectNothingMore() shows that no extra message was queued.
 */
#include "TestClient.h"

#include "fakeserver/BuiltInDescriptors.h"
#include "fakeserver/DeviceModel.h"
#include "fakeserver/FakeServer.h"

#include <gtest/gtest.h>

#include <functional>

using namespace std::chrono_literals;
using fakeserver::Device;
using testclient::Bytes;

namespace {

// Bound on every wait for a connection or a binding change, so a missing event fails the test
// instead of hanging it.
constexpr auto kWait = 5s;
const fakeserver::Uuid kHelloUuid{0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                                  0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
// The MD5 digest of "secret".
const std::string kSecretDigest = "5eb65d433a752f20d1da4eb86c784c8a";

// Reading the server's answers. Offsets into the whole message: the payload starts at 33.
std::int32_t result(const Bytes& message)
{
    // Read as signed, so the 0xffffffff of a failed unbind compares equal to -1 and refusals to
    // their negative codes.
    return static_cast<std::int32_t>(testclient::u32(message, 33));
}

std::uint32_t headerAddress(const Bytes& message)
{
    return testclient::u32(message, 25);
}

std::string textAt(const Bytes& message, std::size_t payloadOffset, std::size_t size)
{
    // Stops at the first zero byte inside the field, or takes all size bytes when the field has
    // none.
    const auto begin = message.begin() + 33 + static_cast<std::ptrdiff_t>(payloadOffset);
    return std::string(begin, std::find(begin, begin + static_cast<std::ptrdiff_t>(size), 0));
}

Bytes bytesAt(const Bytes& message, std::size_t payloadOffset, std::size_t size)
{
    const auto begin = message.begin() + 33 + static_cast<std::ptrdiff_t>(payloadOffset);
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(size));
}

struct DeviceStateView {
    std::uint32_t address;
    std::uint8_t state;
    Bytes boundUuid;
    std::string clientId;
    std::string clientHostName;
};

// The fields of a device-state message that change with binding; fails the test for another type.
DeviceStateView deviceState(const Bytes& message)
{
    // EXPECT rather than ASSERT, so a wrong message still yields a view. The fields are read at
    // payload offsets 132 (address), 136 (state), 137 (bound UUID), 226 (client id) and 434 (host
    // name).
    EXPECT_EQ(message.at(0), fakeserver::kDeviceState);
    EXPECT_EQ(testclient::u32(message, 29), fakeserver::kFullDeviceStatePayloadLength);
    return {testclient::u32(message, 33 + 132), message.at(33 + 136), bytesAt(message, 137, 16),
            textAt(message, 226, 64), textAt(message, 434, 64)};
}

const Bytes kNoUuid(16, 0);
const Bytes kHelloUuidBytes(kHelloUuid.begin(), kHelloUuid.end());

Device stick()
{
    // builtInDescriptors is called last, after every other field of the device is set.
    Device device;
    device.address = 3;
    device.idVendor = 0x1234;
    device.idProduct = 0x0003;
    device.vendor = "Acme";
    device.product = "Stick";
    device.serial = "S-3";
    device.nickname = "Backup";
    device.speed = fakeserver::Speed::High;
    device.descriptors = fakeserver::builtInDescriptors(fakeserver::DescriptorKind::MassStorage, device);
    return device;
}

Device dongle()
{
    // A second device with no texts, full speed and vendor-bulk descriptors, for announcements in
    // order and a second port-power result.
    Device device;
    device.address = 5;
    device.idVendor = 0x1234;
    device.idProduct = 0x0005;
    device.speed = fakeserver::Speed::Full;
    device.descriptors = fakeserver::builtInDescriptors(fakeserver::DescriptorKind::VendorBulk, device);
    return device;
}

// One logged-in client of the fake server, its hello already read.
struct Client {
    // Resetting it is how a test drops the connection from the client side.
    std::unique_ptr<testclient::TestClient> socket;
    // The server side of the same connection; its id() is what holder() and waitUntilBound()
    // report.
    std::shared_ptr<fakeserver::ServerConnection> connection;

    // The next message from the server; empty, with a failure, when none comes.
    Bytes next()
    {
        const auto frame = socket->readFrame();
        EXPECT_TRUE(frame) << "no message";
        // On failure, 33 bytes of 0xff, a header's worth, so the type check that usually follows
        // fails too instead of reading an empty vector.
        return frame ? frame->message() : Bytes(33, 0xff);
    }

    void request(std::uint8_t type, std::uint32_t address, const Bytes& payload = {})
    {
        Bytes message = testclient::message(type, payload);
        // Writes the device address little-endian into header bytes 25 to 28. ASSERT_TRUE only
        // returns from this void method, so the caller goes on and fails at next().
        for (std::size_t i = 0; i < 4; ++i)
            message[25 + i] = static_cast<std::uint8_t>(address >> (8 * i));
        ASSERT_TRUE(socket->send(testclient::plainFrame(message)));
    }

    // The server answers a ping only after everything it queued before: the ping answer must
    // come next.
    void expectNothingMore()
    {
        ASSERT_TRUE(socket->sendMessage(fakeserver::kPing));
        EXPECT_EQ(next().at(0), fakeserver::kPingAck);
    }
};

class FakeServerDeviceModel : public testing::Test {
protected:
    void start(std::vector<Device> devices)
    {
        fakeserver::FakeServerOptions options;
        // The hello and the model share one UUID, which the bound device state then carries as the
        // bound UUID.
        options.behaviour.hello.uuid = kHelloUuid;
        model_ = std::make_shared<fakeserver::DeviceModel>(kHelloUuid, std::move(devices));
        options.handlers.push_back(model_);
        // Replacing server_ destroys any previous server, and joined_ restarts because connections
        // are fetched by index on the new one.
        server_ = std::make_unique<fakeserver::FakeServer>(options);
        joined_ = 0;
    }

    // Connects and logs in; a ready client has also sent client ready (and the server's
    // announcements are on their way).
    Client join(const std::string& clientName, const std::string& hostName = "host", bool ready = true)
    {
        // A braced initializer runs left to right, so the socket connects before waitForConnection
        // looks for the joined_-th connection; clients must join one at a time.
        Client client{std::make_unique<testclient::TestClient>("127.0.0.1", server_->tcpPort()),
                      server_->waitForConnection(kWait, joined_++)};
        EXPECT_TRUE(client.connection);
        const Bytes login = testclient::loginPayload(clientName, hostName);
        EXPECT_TRUE(client.socket->sendMessage(fakeserver::kClientLogin, login));
        EXPECT_EQ(client.next().at(0), fakeserver::kServerHello);
        // A client that skips client ready hears no device announcements, as the idle client in
        // TheTestAddsTakesAwayAndRemovesDevices shows.
        if (ready) {
            EXPECT_TRUE(client.socket->sendMessage(fakeserver::kClientReady));
        }
        return client;
    }

    // Binds the stick for the client and reads the answers to every client given.
    void bindStick(Client& holder, std::initializer_list<Client*> watchers)
    {
        // The holder is usually a watcher too, since it hears the bound state after its own bind
        // ack.
        holder.request(fakeserver::kUseDevice, 3);
        EXPECT_EQ(result(holder.next()), fakeserver::kBindDone);
        for (Client* watcher : watchers)
            EXPECT_EQ(deviceState(watcher->next()).state, fakeserver::kDeviceOfferedAndBound);
    }

    std::shared_ptr<fakeserver::DeviceModel> model_;
    std::unique_ptr<fakeserver::FakeServer> server_;
    std::size_t joined_ = 0;
};

TEST_F(FakeServerDeviceModel, ReadyClientHearsOfEveryDeviceAsOfferedWithItsDescription)
{
    start({dongle(), stick()});
    Client alice = join("alice");

    // The stick at address 3 is announced first though it was given second; the dongle at 5
    // follows.
    const Bytes first = alice.next();
    const DeviceStateView stickState = deviceState(first);
    EXPECT_EQ(stickState.address, 3u);
    EXPECT_EQ(stickState.state, fakeserver::kDeviceOffered);
    EXPECT_EQ(stickState.boundUuid, kNoUuid);
    EXPECT_TRUE(stickState.clientId.empty());
    // Vendor 0x1234, then product 0x0003, both little-endian.
    EXPECT_EQ(bytesAt(first, 0, 4), (Bytes{0x34, 0x12, 0x03, 0x00}));
    EXPECT_EQ(textAt(first, 4, 64), "Acme");
    EXPECT_EQ(textAt(first, 68, 64), "Stick");
    EXPECT_EQ(textAt(first, 157, 64), "Backup");
    EXPECT_EQ(textAt(first, 306, 128), "S-3");
    // One configuration, one interface, then the first interface's class, subclass and protocol
    // from the mass-storage descriptors; the dongle's vendor-bulk set gives 0xff, 0, 0.
    EXPECT_EQ(bytesAt(first, 221, 5), (Bytes{1, 1, 8, 6, 0x50}));

    const Bytes second = alice.next();
    EXPECT_EQ(deviceState(second).address, 5u);
    EXPECT_EQ(bytesAt(second, 221, 5), (Bytes{1, 1, 0xff, 0, 0}));
    alice.expectNothingMore();
}

TEST_F(FakeServerDeviceModel, UseBindsAndEveryReadyClientSeesWhoHoldsTheDevice)
{
    start({stick()});
    Client alice = join("alice (alice)", "alice-pc");
    Client bob = join("bob (bob)", "bob-pc");
    deviceState(alice.next());
    deviceState(bob.next());

    alice.request(fakeserver::kUseDevice, 3);
    const Bytes ack = alice.next();
    EXPECT_EQ(ack.at(0), fakeserver::kBindAck);
    EXPECT_EQ(headerAddress(ack), 3u);
    EXPECT_EQ(result(ack), fakeserver::kBindDone);
    // Payload: the 4-byte result, the speed byte at message byte 37, then the descriptors from 38,
    // so the length is 5 plus their size.
    EXPECT_EQ(ack.at(37), 2);  // high speed
    EXPECT_EQ(Bytes(ack.begin() + 38, ack.end()), stick().descriptors);
    EXPECT_EQ(testclient::u32(ack, 29), 5 + stick().descriptors.size());

    const Bytes toAlice = alice.next();
    const DeviceStateView bound = deviceState(toAlice);
    EXPECT_EQ(bound.state, fakeserver::kDeviceOfferedAndBound);
    EXPECT_EQ(bound.boundUuid, kHelloUuidBytes);
    EXPECT_EQ(bound.clientId, "alice (alice)");
    EXPECT_EQ(bound.clientHostName, "alice-pc");
    // Every ready client gets the byte-identical announcement.
    EXPECT_EQ(bob.next(), toAlice);
    EXPECT_EQ(model_->waitUntilBound(3, kWait), alice.connection->id());

    bob.request(fakeserver::kUseDevice, 3);
    // A refusal carries only result and speed byte and announces nothing to anyone.
    const Bytes refused = bob.next();
    EXPECT_EQ(refused.at(0), fakeserver::kBindAck);
    EXPECT_EQ(result(refused), fakeserver::kBindInUseByAnother);
    EXPECT_EQ(testclient::u32(refused, 29), 5u);
    bob.expectNothingMore();
    alice.expectNothingMore();
    EXPECT_EQ(model_->holder(3), alice.connection->id());
}

struct RefusalCase {
    const char* name;
    // Applied to a fresh stick before start, to set a password, a user name or a refusal.
    std::function<void(Device&)> configure;
    std::uint8_t requestType;
    std::uint32_t address;
    Bytes payload;
    std::int32_t result;
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class FakeServerDeviceRefusal : public FakeServerDeviceModel, public testing::WithParamInterface<RefusalCase> {};

TEST_P(FakeServerDeviceRefusal, AnswersWithTheResultAndStaysUnbound)
{
    Device device = stick();
    GetParam().configure(device);
    start({device});
    Client alice = join("alice");
    deviceState(alice.next());

    alice.request(GetParam().requestType, GetParam().address, GetParam().payload);
    const Bytes ack = alice.next();
    // Both request types are answered with a bind ack that echoes the requested address, known or
    // not.
    EXPECT_EQ(ack.at(0), fakeserver::kBindAck);
    EXPECT_EQ(headerAddress(ack), GetParam().address);
    EXPECT_EQ(result(ack), GetParam().result);
    EXPECT_EQ(testclient::u32(ack, 29), 5u);
    alice.expectNothingMore();
    EXPECT_FALSE(model_->holder(3));
}

Bytes digestAndUser(const std::string& digest, const std::string& user)
{
    // The 32 hex digits followed directly by the user name, with no separator or terminator; an
    // empty user leaves only the digest.
    Bytes payload(digest.begin(), digest.end());
    payload.insert(payload.end(), user.begin(), user.end());
    return payload;
}

void secret(Device& device)
{
    device.password = "secret";
}

void secretForBob(Device& device)
{
    device.password = "secret";
    device.userName = "bob";
}

// A refusal set on the device wins even over the right password. A password device refuses a plain
// use, another digest, an unexpected user, a wrong or missing user, and a digest one character
// short.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeServerDeviceRefusal,
    testing::Values(
        RefusalCase{"UnknownAddress", [](Device&) {}, fakeserver::kUseDevice, 99, {}, fakeserver::kBindUnknownDevice},
        RefusalCase{"UnknownAddressWithPassword", [](Device&) {}, fakeserver::kUseDeviceWithPassword, 99,
                    digestAndUser(kSecretDigest, ""), fakeserver::kBindUnknownDevice},
        RefusalCase{"Refused", [](Device& d) { d.refusal = -3; }, fakeserver::kUseDevice, 3, {}, -3},
        RefusalCase{"RefusedEvenWithTheRightPassword",
                    [](Device& d) {
                        secret(d);
                        d.refusal = -2;
                    },
                    fakeserver::kUseDeviceWithPassword, 3, digestAndUser(kSecretDigest, ""), -2},
        RefusalCase{"PasswordWanted", secret, fakeserver::kUseDevice, 3, {}, fakeserver::kBindPasswordWanted},
        RefusalCase{"WrongPassword", secret, fakeserver::kUseDeviceWithPassword, 3,
                    digestAndUser("9098b617171e5464c43a69093fed6963", ""), fakeserver::kBindWrongPassword},
        RefusalCase{"PasswordWithAnUnexpectedUser", secret, fakeserver::kUseDeviceWithPassword, 3,
                    digestAndUser(kSecretDigest, "eve"), fakeserver::kBindWrongPassword},
        RefusalCase{"PasswordWithTheWrongUser", secretForBob, fakeserver::kUseDeviceWithPassword, 3,
                    digestAndUser(kSecretDigest, "eve"), fakeserver::kBindWrongPassword},
        RefusalCase{"PasswordWithoutTheUser", secretForBob, fakeserver::kUseDeviceWithPassword, 3,
                    digestAndUser(kSecretDigest, ""), fakeserver::kBindWrongPassword},
        RefusalCase{"DigestCutShort", secret, fakeserver::kUseDeviceWithPassword, 3,
                    digestAndUser(kSecretDigest.substr(0, 31), ""), fakeserver::kBindWrongPassword}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeServerDeviceModel, TheRightPasswordBinds)
{
    // The third case has no password, so any digest and any user bind.
    const std::vector<std::pair<std::function<void(Device&)>, std::string>> cases = {
        {secret, ""}, {secretForBob, "bob"}, {[](Device&) {}, "anyone"}};
    // Each round starts a new server and a new client; the previous Client is destroyed at the end
    // of the loop body.
    for (const auto& [configure, user] : cases) {
        SCOPED_TRACE(user);
        Device device = stick();
        configure(device);
        start({device});
        Client alice = join("alice");
        deviceState(alice.next());
        alice.request(fakeserver::kUseDeviceWithPassword, 3, digestAndUser(kSecretDigest, user));
        EXPECT_EQ(result(alice.next()), fakeserver::kBindDone);
        EXPECT_EQ(deviceState(alice.next()).state, fakeserver::kDeviceOfferedAndBound);
    }
}

TEST_F(FakeServerDeviceModel, StopUsingReleasesOnlyTheHoldersDevice)
{
    start({stick()});
    Client alice = join("alice");
    Client bob = join("bob");
    deviceState(alice.next());
    deviceState(bob.next());

    // Releasing a device nobody holds fails as well.
    bob.request(fakeserver::kStopUsingDevice, 3);
    Bytes answer = bob.next();
    EXPECT_EQ(answer.at(0), fakeserver::kUnbindDevice);
    EXPECT_EQ(result(answer), fakeserver::kUnbindFailed);

    bindStick(alice, {&alice, &bob});
    // A non-holder fails for the bound stick and for an unknown address, and each answer echoes
    // its address.
    for (const std::uint32_t address : {3u, 99u}) {
        bob.request(fakeserver::kStopUsingDevice, address);
        answer = bob.next();
        EXPECT_EQ(headerAddress(answer), address);
        EXPECT_EQ(result(answer), fakeserver::kUnbindFailed);
    }
    bob.expectNothingMore();

    alice.request(fakeserver::kStopUsingDevice, 3);
    answer = alice.next();
    EXPECT_EQ(answer.at(0), fakeserver::kUnbindDevice);
    EXPECT_EQ(headerAddress(answer), 3u);
    // The unbind answer is only the 4-byte result.
    EXPECT_EQ(testclient::u32(answer, 29), 4u);
    EXPECT_EQ(result(answer), fakeserver::kUnbindDone);
    for (Client* client : {&alice, &bob}) {
        const DeviceStateView freed = deviceState(client->next());
        EXPECT_EQ(freed.state, fakeserver::kDeviceOffered);
        EXPECT_EQ(freed.boundUuid, kNoUuid);
        EXPECT_TRUE(freed.clientId.empty());
        EXPECT_TRUE(freed.clientHostName.empty());
    }
    EXPECT_FALSE(model_->holder(3));
}

TEST_F(FakeServerDeviceModel, TheDeviceOfAClosedConnectionIsFreeForOthers)
{
    start({stick()});
    Client alice = join("alice");
    Client bob = join("bob");
    deviceState(alice.next());
    deviceState(bob.next());
    bindStick(alice, {&alice, &bob});

    // Dropping the holder's socket frees the device, and the remaining ready client is told.
    alice.socket.reset();
    EXPECT_EQ(deviceState(bob.next()).state, fakeserver::kDeviceOffered);
    // Confirms the model side too, not only the announcement, before the other client binds.
    EXPECT_TRUE(model_->waitUntilFree(3, kWait));
    bindStick(bob, {&bob});
    EXPECT_EQ(model_->holder(3), bob.connection->id());
}

TEST_F(FakeServerDeviceModel, AClientReadyLaterHearsTheBoundState)
{
    start({stick()});
    Client alice = join("alice", "alice-pc");
    deviceState(alice.next());
    bindStick(alice, {&alice});

    // A client that becomes ready after the bind learns the current holder from its first
    // announcement.
    Client carol = join("carol");
    const DeviceStateView seen = deviceState(carol.next());
    EXPECT_EQ(seen.state, fakeserver::kDeviceOfferedAndBound);
    EXPECT_EQ(seen.boundUuid, kHelloUuidBytes);
    EXPECT_EQ(seen.clientId, "alice");
    EXPECT_EQ(seen.clientHostName, "alice-pc");
}

TEST_F(FakeServerDeviceModel, TheTestAddsTakesAwayAndRemovesDevices)
{
    start({});
    Client alice = join("alice");
    // Joined without client ready, so it must hear none of the announcements below.
    Client idle = join("idle", "host", false);
    alice.expectNothingMore();

    model_->add(stick());
    EXPECT_EQ(deviceState(alice.next()).state, fakeserver::kDeviceOffered);
    idle.expectNothingMore();
    // A second device at an address already in use throws, as it does in the constructor.
    EXPECT_THROW(model_->add(stick()), std::invalid_argument);

    // takeAway on an unbound device returns false and sends nothing.
    EXPECT_FALSE(model_->takeAway(3, fakeserver::kUnbindKicked));
    bindStick(alice, {&alice});
    // takeAway sends the holder an unbind with the given reason, then the offered state to ready
    // clients.
    EXPECT_TRUE(model_->takeAway(3, fakeserver::kUnbindKicked));
    const Bytes kicked = alice.next();
    EXPECT_EQ(kicked.at(0), fakeserver::kUnbindDevice);
    EXPECT_EQ(headerAddress(kicked), 3u);
    EXPECT_EQ(result(kicked), fakeserver::kUnbindKicked);
    EXPECT_EQ(deviceState(alice.next()).state, fakeserver::kDeviceOffered);
    EXPECT_FALSE(model_->holder(3));

    bindStick(alice, {&alice});
    // remove works on a bound device: it announces kDeviceGone with no bound UUID and leaves no
    // holder; a second remove finds nothing.
    EXPECT_TRUE(model_->remove(3));
    const DeviceStateView gone = deviceState(alice.next());
    EXPECT_EQ(gone.address, 3u);
    EXPECT_EQ(gone.state, fakeserver::kDeviceGone);
    EXPECT_EQ(gone.boundUuid, kNoUuid);
    EXPECT_FALSE(model_->holder(3));
    EXPECT_FALSE(model_->remove(3));
    idle.expectNothingMore();
    alice.expectNothingMore();
}

TEST_F(FakeServerDeviceModel, PortPowerIsAnsweredWithTheDevicesResult)
{
    Device refusing = dongle();
    refusing.portPowerResult = -5;
    // Port power needs no client ready: the stick answers with 0, the dongle with its -5 and an
    // unknown address with -1.
    start({stick(), refusing});
    Client alice = join("alice", "host", false);
    const struct {
        std::uint32_t address;
        std::int32_t result;
    } cases[] = {{3, 0}, {5, -5}, {99, -1}};
    for (const auto& c : cases) {
        alice.request(fakeserver::kPortPowerControl, c.address, {1, 0, 0, 0});
        const Bytes answer = alice.next();
        EXPECT_EQ(answer.at(0), fakeserver::kPortPowerControlAck);
        EXPECT_EQ(headerAddress(answer), c.address);
        EXPECT_EQ(result(answer), c.result);
    }
    alice.expectNothingMore();
}

// A set-nickname request as the client builds it: ids, address, nickname, serial.
Bytes nicknameRequest(std::uint16_t vendor, std::uint16_t product, std::uint32_t address, const std::string& nickname,
                      const std::string& serial)
{
    // Vendor and product ids little-endian at 0 and 2, address at 4, a 64-byte nickname at 8, the
    // serial from 72; the rest stays zero.
    Bytes payload(200, 0);
    payload[0] = static_cast<std::uint8_t>(vendor);
    payload[1] = static_cast<std::uint8_t>(vendor >> 8);
    payload[2] = static_cast<std::uint8_t>(product);
    payload[3] = static_cast<std::uint8_t>(product >> 8);
    for (std::size_t i = 0; i < 4; ++i)
        payload[4 + i] = static_cast<std::uint8_t>(address >> (8 * i));
    std::copy(nickname.begin(), nickname.end(), payload.begin() + 8);
    std::copy(serial.begin(), serial.end(), payload.begin() + 72);
    return payload;
}

TEST_F(FakeServerDeviceModel, ANicknameForTheAddressOrTheDeviceIsAnnounced)
{
    start({stick()});
    Client alice = join("alice");
    deviceState(alice.next());
    // A nickname is matched by ids and serial, by address alone when both ids are 0xFFFF, or by
    // ids alone when the serial is empty. A request whose given keys do not match gets no answer
    // at all. Each accepted nickname replaces the previous one on the same stick.
    const struct {
        const char* name;
        Bytes request;
        const char* announced; // nullptr: ignored
    } cases[] = {
        {"by ids and serial", nicknameRequest(0x1234, 0x0003, 3, "Mine", "S-3"), "Mine"},
        {"by address", nicknameRequest(0xFFFF, 0xFFFF, 3, "Port three", ""), "Port three"},
        {"by ids", nicknameRequest(0x1234, 0x0003, 3, "Any stick", ""), "Any stick"},
        {"other serial", nicknameRequest(0x1234, 0x0003, 3, "No", "S-4"), nullptr},
        {"other ids", nicknameRequest(0x1234, 0x0004, 3, "No", ""), nullptr},
        {"other address", nicknameRequest(0xFFFF, 0xFFFF, 4, "No", ""), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The header address is 0, and the device is picked from the payload.
        alice.request(fakeserver::kSetDeviceNickname, 0, c.request);
        if (c.announced) {
            const Bytes state = alice.next();
            EXPECT_EQ(deviceState(state).state, fakeserver::kDeviceOffered);
            EXPECT_EQ(textAt(state, 157, 64), c.announced);
        }
        alice.expectNothingMore();
    }
}

TEST_F(FakeServerDeviceModel, WaitsTimeOutWhileNothingChanges)
{
    start({stick()});
    // Neither a free known address nor an unknown one is reported bound before the timeout.
    EXPECT_FALSE(model_->waitUntilBound(3, 50ms));
    EXPECT_FALSE(model_->waitUntilBound(99, 50ms));
    // A zero timeout still returns true when the device is already free.
    EXPECT_TRUE(model_->waitUntilFree(3, 0ms));
    Client alice = join("alice");
    deviceState(alice.next());
    bindStick(alice, {&alice});
    EXPECT_FALSE(model_->waitUntilFree(3, 50ms));
}

TEST(FakeServerDeviceModelSetUp, RefusesTwoDevicesAtOneAddress)
{
    // The constructor refuses duplicate addresses just as add() does.
    EXPECT_THROW(fakeserver::DeviceModel(kHelloUuid, {stick(), stick()}), std::invalid_argument);
}

}  // namespace
