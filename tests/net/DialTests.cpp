// Dialling a server: a name look-up or a connect that the network leaves hanging holds up
// neither a close nor the set-up's deadline.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/NetTestSupport.h"
#include "net/SilentNameService.h"
#include "net/TCPTransport.h"
#include "net/TcpDial.h"

using namespace nettest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSlowName = SilentNameService::slowName;

// A listener whose accept queue is full: a further dial's SYN is dropped, so its connect
// hangs until its time-out.
class FullListener {
public:
    FullListener()
    {
        listen(listener.descriptor(), 0);
        for (int i = 0; i < 4; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(std::uint16_t(listener.port()));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(fd);
        }
        std::this_thread::sleep_for(100ms); // the handshakes that the queue takes are done
    }
    ~FullListener()
    {
        for (int fd : fillers)
            ::close(fd);
    }
    std::int32_t port() const { return listener.port(); }

private:
    Listener listener;
    std::vector<int> fillers;
};

struct HangCase {
    const char* name;
    bool tls;
    bool atTheLookup; // else at the connect
};

class HangingDial : public testing::TestWithParam<HangCase> {};

// A connect to host:port, closed from another thread once it hangs: "" when the close ended
// it at once with an error, else what went wrong.
std::string closeEndsTheConnect(bool tls, const wxString& host, std::int32_t port)
{
    MapApplication app;
    app.values["/General/SSLCAFile"] = wxString::FromUTF8(certificates().caFile);
    TCPTransport transport(&app, host, port, tls);
    auto connecting = std::async(std::launch::async, [&] { return transport.connect(); });
    if (connecting.wait_for(500ms) != std::future_status::timeout)
        return "the connect ended before the close: " + std::string(connecting.get().utf8_str());
    const auto closed = Clock::now();
    transport.close();
    if (connecting.wait_for(1s) != std::future_status::ready)
        return "the connect went on after the close";
    if (connecting.get().empty())
        return "a closed connect reported success";
    if (Clock::now() - closed > 1s)
        return "the connect took more than a second to end";
    return "";
}

} // namespace

TEST_P(HangingDial, EndsAtOnceWhenClosed)
{
    const HangCase& c = GetParam();
    certificates(); // made before any child is forked
    if (!c.atTheLookup) {
        FullListener listener;
        EXPECT_EQ(closeEndsTheConnect(c.tls, "127.0.0.1", listener.port()), "");
        return;
    }
    const std::string failure = withSilentNameService(
        [&](const SilentNameService&) { return closeEndsTheConnect(c.tls, kSlowName, 7575); });
    if (failure == "skipped")
        GTEST_SKIP() << "needs root for a name service of its own";
    EXPECT_EQ(failure, "");
}

INSTANTIATE_TEST_SUITE_P(Dials, HangingDial,
                         testing::Values(HangCase{"PlainAtTheLookup", false, true},
                                         HangCase{"TlsAtTheLookup", true, true},
                                         HangCase{"PlainAtTheConnect", false, false},
                                         HangCase{"TlsAtTheConnect", true, false}),
                         [](const testing::TestParamInfo<HangCase>& info) { return std::string(info.param.name); });

// A look-up that outlasts the dial's deadline fails it then, as a name that cannot be
// resolved now.
TEST(TcpDial, ALookUpGivesUpAtTheDeadline)
{
    const std::string failure = withSilentNameService([](const SilentNameService&) {
        TcpDial dial;
        const auto started = Clock::now();
        const DialRequest request{kSlowName, "7575", 0, false, false, 7000ms, started + 300ms};
        const DialResult result = dial.run(request);
        if (result.failure != DialFailure::lookup || result.lookupError != EAI_AGAIN)
            return std::string("the dial did not fail at its look-up for want of time");
        if (Clock::now() - started > 1500ms)
            return std::string("the look-up was waited for past the deadline");
        return std::string();
    });
    if (failure == "skipped")
        GTEST_SKIP() << "needs root for a name service of its own";
    EXPECT_EQ(failure, "");
}
