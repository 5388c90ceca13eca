/*
 * Tests sendIPCRequestTo and controlExitStatus against a real AF_UNIX stream socket. OneShotServer
 * creates a socket file in a temporary directory and listens on it. On a background thread it
 * accepts one connection, reads request bytes up to a 0x04 terminator, sends a fixed answer in
 * 100-byte pieces and closes. Its destructor joins that thread before closing the listener. The
 * client tests check that the request arrives without its terminator and that the answer is
 * reassembled whole, including a multi-byte character split across reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "ipc/ControlClient.h"
#include "support/TempDir.h"

namespace {

// A control socket that takes one request and answers with fixed bytes.
class OneShotServer {
public:
    explicit OneShotServer(std::string answer) : answer(std::move(answer))
    {
        path = directory.file("socket");
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // snprintf cuts a path that is too long for sun_path and always ends it with a terminator.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        // The thread starts only after bind and listen, so a client connecting right after
        // construction finds a listening socket.
        thread = std::thread([this] { serve(); });
    }
    ~OneShotServer()
    {
        // Joining first waits for serve to finish with the connection before the listening socket
        // closes.
        thread.join();
        close(listener);
    }

    std::string path;
    std::string request; // read after the client has its answer

private:
    void serve()
    {
        // Only one connection is accepted; if accept fails the request stays empty.
        int connection = accept(listener, nullptr, nullptr);
        if (connection < 0)
            return;
        char byte = 0;
        // The 0x04 terminator is not stored, so request holds just the text; end of file or a read
        // error also ends the loop.
        while (read(connection, &byte, 1) == 1 && byte != 0x04)
            request += byte;
        // Small writes, so that the answer arrives in pieces.
        for (std::size_t at = 0; at < answer.size(); at += 100)
            send(connection, answer.data() + at, std::min<std::size_t>(100, answer.size() - at), MSG_NOSIGNAL);
        // Closing the connection marks the end of the answer for the client.
        close(connection);
    }

    std::string answer;
    testsupport::TempDir directory;
    int listener = -1;
    std::thread thread;
};

} // namespace

TEST(ControlClient, SendsRequestWithTerminatorAndReadsWholeAnswer)
{
    // 511 ASCII bytes put the two-byte "é" across the first 512-byte block.
    const std::string answer = std::string(511, 'a') + "\xc3\xa9" + std::string(700, 'b');
    // 511 + 2 + 700 = 1213 bytes, sent in thirteen pieces of at most 100 bytes.
    OneShotServer server(answer);
    wxString text;
    wxString error;
    ASSERT_TRUE(sendIPCRequestTo(server.path.c_str(), "USE,host.1", text, error)) << error;
    // Comparing the UTF-8 bytes checks that the split character decodes once it is whole.
    EXPECT_EQ(std::string(text.utf8_str()), answer);
    EXPECT_EQ(server.request, "USE,host.1");
}

TEST(ControlClient, EmptyAnswerIsSuccess)
{
    // An empty answer followed by a close still counts as success and empties the text.
    OneShotServer server("");
    wxString text = "untouched";
    wxString error;
    ASSERT_TRUE(sendIPCRequestTo(server.path.c_str(), "LIST", text, error));
    EXPECT_TRUE(text.empty());
}

TEST(ControlClient, NoServerGivesConnectError)
{
    wxString text = "untouched";
    wxString error;
    // No server listens at this path, so connect fails and the answer text stays untouched.
    EXPECT_FALSE(sendIPCRequestTo("/tmp/qnclient-test-none/socket", "LIST", text, error));
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(error.StartsWith("IPC client AF_UNIX connect error ")) << error;
    EXPECT_TRUE(error.EndsWith(". Make sure the client is already running before calling the IPC"));
}

// Only answers that begin with "FAILED" give 1 and with "ERROR" give 2, in upper case; the words
// elsewhere, in lower case or cut short give 0, as does an empty answer.
TEST(ControlClient, ExitStatusFollowsTheStartOfTheAnswer)
{
    const struct {
        const char* answer;
        int status;
    } cases[] = {
        {"OK", 0},
        {"", 0},
        {"FAILED: API Timeout 3 sec", 1},
        {"ERROR: Invalid address", 2},
        {"Server one: FAILED ERROR", 0},
        {"failed", 0},
        {"ERRO", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(controlExitStatus(c.answer), c.status) << c.answer;
}
