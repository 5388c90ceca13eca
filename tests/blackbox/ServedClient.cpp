/*
 * Runs fake servers inside the test and a client logged in to them. Each ServedServer pairs a
 * device model with an ArrivalLog that records every message it receives under a lock and wakes
 * any waiter. Servers are added first, since startClient writes the hub list from them and then
 * waits for each one's ready message. The first server's model and log are copied into public
 * members, and offer and sendToClient reach that server alone.
 */
#include "ServedClient.h"

#include <gtest/gtest.h>

#include "fakeserver/DeviceSpec.h"
#include "fakeserver/TransferHandler.h"

std::uint32_t ArrivalLog::Arrival::address() const
{
    return fakeserver::readU32(message.bytes, fakeserver::kDeviceAddressOffset);
}

// With no NUL in the payload, find yields npos and substr keeps the whole text.
std::string ArrivalLog::Arrival::text() const
{
    const auto payload = message.payload();
    std::string text(payload.begin(), payload.end());
    return text.substr(0, text.find('\0'));
}

void ArrivalLog::received(fakeserver::ServerConnection&, const fakeserver::Message& message)
{
    std::lock_guard guard(lock);
    // The time is taken under the lock, so the log stays in order of arrival.
    arrivals.push_back({message, std::chrono::steady_clock::now()});
    arrived.notify_all();
}

std::optional<ArrivalLog::Arrival> ArrivalLog::waitFor(std::uint8_t type, std::size_t index)
{
    std::unique_lock guard(lock);
    std::optional<Arrival> found;
    // Each wake rescans the whole log, and index counts only messages of this type: index 1 is the
    // second of them. After 20 seconds without it, found stays empty.
    arrived.wait_for(guard, 20s, [&] {
        std::size_t seen = 0;
        for (const Arrival& arrival : arrivals) {
            if (arrival.message.type() == type && seen++ == index) {
                found = arrival;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::size_t ArrivalLog::count(std::uint8_t type)
{
    std::lock_guard guard(lock);
    std::size_t seen = 0;
    for (const Arrival& arrival : arrivals)
        seen += arrival.message.type() == type ? 1 : 0;
    return seen;
}

namespace {

fakeserver::HelloFields helloOf(const std::string& serial)
{
    fakeserver::HelloFields hello;
    hello.serial = serial;
    return hello;
}

} // namespace

ServedClient::ServedClient(const std::string& serial, const std::vector<std::string>& deviceOptions)
    : ServedClient(helloOf(serial), deviceOptions)
{
}

ServedClient::ServedClient(const fakeserver::HelloFields& hello, const std::vector<std::string>& deviceOptions)
{
    const ServedServer& first = addServer(hello, deviceOptions);
    model = first.model;
    arrivals = first.arrivals;
}

ServedClient::~ServedClient()
{
    // The client is stopped before the servers it is logged in to.
    client.stop();
    for (const auto& served : servers)
        served->server->stop();
}

ServedServer& ServedClient::addServer(const std::string& serial, const std::string& hostName,
                                      const std::vector<std::string>& deviceOptions)
{
    fakeserver::HelloFields hello = helloOf(serial);
    hello.hostName = hostName;
    return addServer(hello, deviceOptions);
}

ServedServer& ServedClient::addServer(const fakeserver::HelloFields& hello, const std::vector<std::string>& deviceOptions)
{
    auto served = std::make_unique<ServedServer>();
    fakeserver::FakeServerOptions options;
    options.behaviour.hello = hello;
    std::vector<fakeserver::Device> devices;
    for (const std::string& text : deviceOptions)
        devices.push_back(fakeserver::parseDeviceSpec(text));
    served->model = std::make_shared<fakeserver::DeviceModel>(options.behaviour.hello.uuid, std::move(devices));
    // Every message goes to the arrival log, the device model and a transfer handler that shares
    // the model.
    options.handlers = {served->arrivals, served->model, std::make_shared<fakeserver::TransferHandler>(served->model)};
    served->server = std::make_unique<fakeserver::FakeServer>(options);
    servers.push_back(std::move(served));
    // The reference outlives later additions, because the vector holds pointers and growth moves
    // only those.
    return *servers.back();
}

void ServedClient::startClient(const std::string& settings)
{
    std::string hubs;
    for (const auto& served : servers)
        hubs += (hubs.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(served->server->tcpPort());
    writeFile(configFile(), "[Settings]\nManualHubs=" + hubs + "\n[Transport]\nPingInterval=1\nPingTimeout=3\n" + settings);
    setenv("QNCLIENT_SIM_HOST_REPORT", dir.file("host.txt").c_str(), 1);
    client.start();
    for (const auto& served : servers) {
        ASSERT_TRUE(waitUntil([&] { return served->arrivals->count(fakeserver::kClientReady) != 0; })) << log();
    }
}

void ServedClient::offer(const std::string& deviceOption)
{
    model->add(fakeserver::parseDeviceSpec(deviceOption));
}

void ServedClient::sendToClient(const fakeserver::Message& message)
{
    // Each open connection of the first server gets the message.
    for (const auto& connection : servers.front()->server->connections())
        connection->send(message);
}
