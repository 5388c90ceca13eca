#pragma once
// A black-box test: qnclient-sim and the programs it meets (fake servers, a rendezvous server)
// as processes of their own, with their files in the test's directory.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SimClient.h"

class BlackBoxTest : public testing::Test {
protected:
    // The client is stopped first and must end cleanly, then the others in the reverse order
    // of their start.
    void TearDown() override;

    // Starts `argv` (the program first) as one of the programs the client meets.
    ClientProcess& startPeer(const std::vector<std::string>& argv);
    ClientProcess& startFakeServer(const std::vector<std::string>& arguments);
    // A fake server that listens: waits until it prints its `kind` port ("tcp" or "tls"); the
    // port, 0 when it printed none.
    int startListeningFakeServer(const std::vector<std::string>& arguments, const std::string& kind = "tcp");

    // Where the simulated USB host of the client reports what it saw, once `reportHost` set it.
    std::string report() const { return dir.file("host.txt"); }
    void reportHost() const;

    TempDir dir;
    SimClient client{dir};
    std::vector<std::unique_ptr<ClientProcess>> peers;
};
