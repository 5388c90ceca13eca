#pragma once

#include "fakeserver/Device.h"
#include "fakeserver/FakeServer.h"

#include <optional>
#include <string>
#include <vector>

namespace fakeserver {

struct CommandLine {
    FakeServerOptions server;
    // Where to write a line per received message; empty for nowhere.
    std::string messageFile;
    // The devices the server offers, each at its own address.
    std::vector<Device> devices;
    // The service type to answer multicast DNS queries for; empty for none.
    std::string announceType;
};

// Parses the arguments after the program name; throws std::invalid_argument with a message
// for the user. None when help was asked for.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments);
std::string usage();

}  // namespace fakeserver
