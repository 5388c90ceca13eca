// The rendezvous service's own identity and its addresses in the configured list, on a real
// configuration file. The attempts themselves run against a rendezvous server in
// tests/net/tuvori.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>
#include <wx/app.h>

#include "app/Base58.h"
#include "app/EventPayloads.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"
#include "net/LookupSlot.h"
#include "net/Transport.h"
#include "net/TuvoriLookupService.h"
#include "net/rendezvous/RendezvousContext.h"
#include "support/CapturedLog.h"
#include "support/FileApplication.h"
#include "support/FoundServers.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

constexpr const char* kIdKey = "/Transport/TuvoriId";
constexpr const char* kPinKey = "/Transport/TuvoriPin";
constexpr const char* kListKey = "/Settings/ManualHubs";

template <std::size_t N>
std::string encoded(std::uint8_t first)
{
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return base58Encode(bytes);
}

const wxString kAddressA = encoded<16>(0x11) + "-" + encoded<4>(0x21);
const wxString kAddressB = encoded<16>(0x31) + "-" + encoded<4>(0x41);

class TuvoriLookupTest : public testing::Test {
protected:
    void TearDown() override { service.reset(); }

    // A start of the client on the configuration file.
    void create(TuvoriLookupService::ResolveServer resolve = rendezvousResolveServer)
    {
        service.reset();
        application = std::make_unique<testsupport::FileApplication>(configFile);
        service = std::make_unique<TuvoriLookupService>(application.get(), nullptr, std::move(resolve));
    }

    wxString read(const char* key) { return application->configReadString(key, "<absent>"); }

    void post(int id, const wxString& address)
    {
        StringPayload payload;
        payload.string = address;
        postPayloadEvent(id, payload);
        wxTheApp->ProcessPendingEvents();
    }

    testsupport::TempDir scratch;
    const wxString configFile = scratch.file("qnclient.ini");
    std::unique_ptr<testsupport::FileApplication> application;
    std::unique_ptr<TuvoriLookupService> service;
    std::vector<testsupport::FoundServer> found;
    testsupport::FoundServerRecorder recorder{found};
};

TEST_F(TuvoriLookupTest, AMadeIdentityIsStoredAndKeptByTheNextStart)
{
    create();
    const wxString id = read(kIdKey);
    const wxString pin = read(kPinKey);
    RendezvousId idBytes{};
    RendezvousPin pinBytes{};
    ASSERT_TRUE(base58Decode(id.utf8_string(), idBytes)) << id;
    ASSERT_TRUE(base58Decode(pin.utf8_string(), pinBytes)) << pin;
    EXPECT_NE(idBytes, RendezvousId{});
    EXPECT_NE(pinBytes, RendezvousPin{});

    struct stat status{};
    ASSERT_EQ(stat(configFile.utf8_string().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    create(); // a fresh start reads the same file
    EXPECT_EQ(read(kIdKey), id);
    EXPECT_EQ(read(kPinKey), pin);
}

TEST_F(TuvoriLookupTest, AStoredValueIsKeptWhenItDecodesAndMadeAnewWhenItDoesNot)
{
    struct Case {
        const char* key;
        std::string stored;
        bool kept;
        const char* logged;
    };
    const Case cases[] = {
        // "0" is no Base58 digit.
        {kPinKey, "2x0y", false, "Cannot decode your tuvoriPin, regenerating..."},
        // A value that fits in fewer than 4 bytes fills them from the right.
        {kPinKey, "2", true, nullptr},
        {kIdKey, "Il", false, "Cannot decode your tuvoriId, regenerating..."},
        // 17 bytes' worth does not fit an identity.
        {kIdKey, encoded<17>(0xF0), false, "Cannot decode your tuvoriId, regenerating..."},
    };
    create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        application->configWriteString(c.key, c.stored);
        testsupport::CapturedLog log;
        create();
        if (c.kept) {
            EXPECT_EQ(read(c.key), c.stored);
        } else {
            EXPECT_NE(read(c.key), c.stored);
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

TEST_F(TuvoriLookupTest, AddressesAreAddedOnceAndRemovedByTheirValue)
{
    create();
    // A leading "1" stands for a zero byte, which the identity has anyway: the same server.
    const wxString sameAsA = "1" + kAddressA;
    struct Step {
        const char* name;
        int event;
        wxString address;
        wxString listAfter;
    };
    const Step steps[] = {
        {"add to an empty list", EVT_TUVORI_HUB_ADD, kAddressA, kAddressA},
        {"add again", EVT_TUVORI_HUB_ADD, kAddressA, kAddressA},
        {"add another text of the same value", EVT_TUVORI_HUB_ADD, sameAsA, kAddressA},
        {"add a second server", EVT_TUVORI_HUB_ADD, kAddressB, kAddressA + "," + kAddressB},
        {"remove one not in the list", EVT_TUVORI_HUB_REMOVE, encoded<16>(0x51) + "-" + encoded<4>(0x61),
         kAddressA + "," + kAddressB},
        {"remove by another text of the same value", EVT_TUVORI_HUB_REMOVE, sameAsA, kAddressB},
    };
    application->configWriteString(kListKey, "");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        post(step.event, step.address);
        EXPECT_EQ(read(kListKey), step.listAfter);
    }

    // Configured servers stay; the empty entries around a removed one go.
    application->configWriteString(kListKey, "host:7575,," + kAddressB + ",other:1,");
    post(EVT_TUVORI_HUB_REMOVE, kAddressB);
    EXPECT_EQ(read(kListKey), "host:7575,other:1");
}

// Configured servers and rendezvous addresses share the list's 64 places.
TEST_F(TuvoriLookupTest, AnAddressBeyondAFullListIsNotAdded)
{
    create();
    wxString full = kAddressA;
    for (int port = 1; port < 64; ++port)
        full += wxString::Format(",h:%d", port);
    application->configWriteString(kListKey, full);
    post(EVT_TUVORI_HUB_ADD, kAddressB);
    EXPECT_EQ(read(kListKey), full);
}

// What an attempt posts: a path to the peer 10.1.2.3:4567 punched for kAddressA.
TuvoriRendezvousConnectionAvailablePayload punchedPath()
{
    TuvoriRendezvousConnectionAvailablePayload available;
    available.connection = std::make_shared<RendezvousConnection>();
    available.connection->socket = RendezvousSocket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto& peer = reinterpret_cast<sockaddr_in&>(available.connection->peerAddress);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(4567);
    inet_pton(AF_INET, "10.1.2.3", &peer.sin_addr);
    available.connection->peerText = "client"; // this client's own role text, echoed
    available.address = kAddressA;
    return available;
}

TEST_F(TuvoriLookupTest, APunchedPathIsAnnouncedOnceUnderItsAddressOverTlsWhenACaFileIsSet)
{
    create();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls);
        application->configWriteString("/General/SSLCAFile", tls ? "/etc/qnclient/ca.pem" : "");
        found.clear();
        const TuvoriRendezvousConnectionAvailablePayload available = punchedPath();
        // Two events sharing the one path: only the first takes it.
        postPayloadEvent(EVT_TUVORI_RENDEZVOUS_CONNECTION_AVAILABLE, available);
        postPayloadEvent(EVT_TUVORI_RENDEZVOUS_CONNECTION_AVAILABLE, available);
        wxTheApp->ProcessPendingEvents();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].label, kAddressA);
        EXPECT_EQ(found[0].transport->getTypeName(), "TuvoriTransport");
        EXPECT_EQ(found[0].transport->getHost(), "10.1.2.3");
        EXPECT_EQ(found[0].transport->getPort(), 4567);
        EXPECT_EQ(found[0].transport->isTls(), tls);
    }
}

// A name service that answers only when the test lets it; it outlives the test, since the
// look-up thread holds it.
struct SlowNameService {
    std::mutex lock;
    std::condition_variable changed;
    bool asked = false;
    bool answer = false;

    RendezvousServerAddresses resolve()
    {
        std::unique_lock guard(lock);
        asked = true;
        changed.notify_all();
        changed.wait(guard, [this] { return answer; });
        return {};
    }
    void letAnswer()
    {
        std::lock_guard guard(lock);
        answer = true;
        changed.notify_all();
    }
};

TEST_F(TuvoriLookupTest, AStopDoesNotWaitForTheNameServiceToAnswer)
{
    auto names = std::make_shared<SlowNameService>();
    std::shared_ptr<SlowNameService> held = names;
    std::weak_ptr<SlowNameService> released = names;
    application = std::make_unique<testsupport::FileApplication>(configFile);
    application->configWriteString(kListKey, kAddressA);
    create([names](const std::string&, const std::string&) { return names->resolve(); });
    names.reset();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard guard(held->lock);
        return held->asked;
    }));

    const auto before = std::chrono::steady_clock::now();
    service->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

    held->letAnswer();
    held.reset();
    // The look-up thread ends once the name service has answered, and lets go of it.
    service.reset();
    EXPECT_TRUE(testsupport::waitUntil([&] { return released.expired(); }));
}

// The server's look-up has a place of its own beside the dials' look-ups: with every dial's
// place taken it still starts, it holds its place until the name service answers, and no
// second one starts meanwhile.
TEST_F(TuvoriLookupTest, TheServerLookUpHasAPlaceOfItsOwn)
{
    auto names = std::make_shared<SlowNameService>();
    const auto asked = [&] {
        std::lock_guard guard(names->lock);
        return names->asked;
    };
    std::vector<LookupSlot> dials;
    for (int number = 0; number < LookupSlot::limit; ++number)
        dials.push_back(LookupSlot::take("elsewhere"));
    ASSERT_FALSE(LookupSlot::take("one more dial"));
    application = std::make_unique<testsupport::FileApplication>(configFile);
    application->configWriteString(kListKey, kAddressA);
    create([names](const std::string&, const std::string&) { return names->resolve(); });
    ASSERT_TRUE(testsupport::waitUntil(asked));
    EXPECT_EQ(LookupSlot::taken(), LookupSlot::limit + 1);
    EXPECT_FALSE(LookupSlot::take("another rendezvous server", LookupShare::rendezvous));

    dials.clear();
    names->letAnswer();
    EXPECT_TRUE(testsupport::waitUntil([] { return LookupSlot::taken() == 0; }));
}

} // namespace
