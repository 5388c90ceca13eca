// The running client driven as a user would: qnclient-sim logged in to a fake server with
// devices, commands sent with -t over the socket and written to the named pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "BlackBoxTest.h"
#include "ControlChannel.h"

namespace {

// The client with its control interface, logged in to a fake server that offers a free
// device (1), a device that is always in use elsewhere (2), and one that wants a password (3).
class ControlInterface : public BlackBoxTest {
protected:
    void SetUp() override
    {
        port = startListeningFakeServer(
            {"--tcp-port", "0", "--name", "Bench Hub", "--serial", "FAKE-1", "--messages", dir.file("messages"),
             "--device", "address=1,vid=1d6b,pid=0104,product=Loopback", "--device",
             "address=2,vid=1d6b,pid=0105,product=Busy,refuse=-9", "--device",
             "address=3,vid=1d6b,pid=0106,product=Locked,password=s3cret"});
        ASSERT_NE(port, 0);
        writeFile(client.configFile(), "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) + "\n");
    }

    void startClient()
    {
        client.start();
        ASSERT_TRUE(client.logged(kControlReady)) << client.log();
        ASSERT_TRUE(waitUntil([&] { return contains(control("LIST"), "Loopback (fakehost.1)"); }))
            << control("LIST") << client.log();
    }

    void TearDown() override
    {
        if (client.running()) {
            client.stop();
            // SIGTERM, like EXIT, leaves nothing of the control channels behind.
            EXPECT_FALSE(fileExists(kRequestPipe));
            EXPECT_FALSE(fileExists(kSocketDirectory));
        }
        BlackBoxTest::TearDown();
    }

    // Each request answers as its case says, with the exit status the answer calls for; a
    // "<hub>" in a request stands for the server.
    void answersItsCases(const std::vector<std::pair<std::string, std::string>>& cases)
    {
        const std::string hub = "127.0.0.1:" + std::to_string(port);
        for (auto [request, answer] : cases) {
            if (const auto at = request.find("<hub>"); at != std::string::npos)
                request.replace(at, 5, hub);
            const RunResult result = controlResult(request);
            EXPECT_EQ(result.out, answer) << request;
            EXPECT_EQ(result.status, answer.rfind("FAILED", 0) == 0 ? 1 : 0) << request;
        }
    }

    int port = 0;
};

} // namespace

namespace {

struct AnswerCase {
    std::string request;
    std::string answer; // exact, or the start of it when `prefix`
    int status;
    bool prefix = false;
};

// Each request answers as its case says, with its exit status.
void answersAsTheTableSays(const std::vector<AnswerCase>& cases)
{
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.request);
        const RunResult result = controlResult(c.request);
        if (c.prefix)
            EXPECT_EQ(result.out.substr(0, c.answer.size()), c.answer) << result.out;
        else
            EXPECT_EQ(result.out, c.answer);
        EXPECT_EQ(result.status, c.status);
    }
}

} // namespace

// The table is split in two, each half with a client of its own, so that neither half runs
// long on a slow machine.
TEST_F(ControlInterface, CommandsAnswerAsTheirTableSays)
{
    startClient();
    answersAsTheTableSays({
        {"VERSION", "6.0.2", 0},
        {"version", "6.0.2", 0},
        {"IS SERVICE", "FALSE", 0},
        {"FOO", "ERROR: Unknown IPC request \"FOO\"", 2},
        {"LISTX", "ERROR: Unknown IPC request \"LISTX\"", 2},
        {"USE,nohost.1", "ERROR: Invalid address", 2},
        {"STOP USING,nohost.1", "ERROR: invalid address", 2},
        {"MANUAL HUB LIST", "127.0.0.1:" + std::to_string(port) + "\n", 0},
        {"GET LOG PATH", client.logFile(), 0},
        {"CONFIG_WRITE_STRING,/General/Note,a,b", "OK", 0},
        {"CONFIG_READ_STRING,/General/Note", "a,b", 0},
    });
}

TEST_F(ControlInterface, InformationCommandsAnswerAsTheirTableSays)
{
    startClient();
    answersAsTheTableSays({
        {"CONFIG_READ_INT,/General/Missing,x", "0", 0},
        {"CONFIG_READ_BOOL,/General/Missing,TRUE", "TRUE", 0},
        {"ADD REVERSE,FAKE-1", "ERROR: Specify <server serial>,<client[:port]>", 2},
        {"SERVER INFO,bench hub", "NAME: Bench Hub\nVERSION: 1.0.0\nSTATE: Logged in\n", 0, true},
        {"SERVER INFO,nobody", "", 0},
        {"DEVICE INFO,FAKEHOST.1", "ADDRESS: fakehost.1\nVENDOR: \nVENDOR ID: 0x1d6b\nPRODUCT: Loopback\n", 0, true},
        {" list ", "Quorlan Client IPC, below are the available devices:\n", 0, true},
        {"HELP", "\nQuorlan Client (v6.0.2) API commands", 0, true},
        {"EVT,<not xml", "ERROR:XML load failed", 2},
        {"HAS CMDLINE ARG,zz", "FALSE", 0},
    });
    const std::string list = control("LIST");
    EXPECT_TRUE(contains(list, "Bench Hub (fakehost:" + std::to_string(port) + ") \n")) << list;
    EXPECT_TRUE(contains(list, "   --> Busy (fakehost.2) \n")) << list;
    EXPECT_TRUE(contains(list, "Quorlan Client not running as a service")) << list;
}

TEST_F(ControlInterface, UseWaitsForTheServersOutcome)
{
    startClient();
    const RunResult used = controlResult("USE,fakehost.1");
    EXPECT_EQ(used.out, "OK");
    EXPECT_EQ(used.status, 0);
    EXPECT_TRUE(waitUntil([&] { return contains(readFile(dir.file("messages")), "type 25 "); }));

    // One device at a time: released, the next one can be used.
    EXPECT_EQ(control("STOP USING,fakehost.1"), "OK");
    ASSERT_TRUE(waitUntil([&] { return contains(control("DEVICE INFO,fakehost.1"), "IN USE BY: NO ONE\n"); }));
    const RunResult busy = controlResult("USE,fakehost.2");
    EXPECT_EQ(busy.out, "FAILED: Already in use");
    EXPECT_EQ(busy.status, 1);
    // A refused password leaves the request waiting for a front end to ask again.
    const RunResult wrong = controlResult("USE,fakehost.3,wrong");
    EXPECT_EQ(wrong.out, "FAILED: API Timeout 3 sec");
    EXPECT_EQ(wrong.status, 1);
    const RunResult right = controlResult("USE,fakehost.3,s3cret");
    EXPECT_EQ(right.out, "OK");
    EXPECT_EQ(right.status, 0);
    EXPECT_EQ(control("STOP USING,fakehost.3"), "OK");
    ASSERT_TRUE(waitUntil([&] { return contains(control("DEVICE INFO,fakehost.3"), "IN USE BY: NO ONE\n"); }));
    // A device of a connection that does not exist: nobody answers.
    const RunResult silent = controlResult("USE,38654705665"); // connection 9, device 1
    EXPECT_EQ(silent.out, "FAILED: API Timeout 3 sec");
    EXPECT_EQ(silent.status, 1);
}

TEST_F(ControlInterface, PrivilegedCommandsNeedRootOrTheServicesUser)
{
    startClient();
    for (const std::string request : {"CONFIG_WRITE_STRING,/Events/onClientBeforeBind.x,touch /tmp/x",
                                      "CONFIG_READ_STRING,/General/PresavedPasswords", "DELETE_CONFIG_ON_EXIT",
                                      "EVT,<StringPayload eventId=\"29\"/>"}) {
        const RunResult refused = controlResult(request, "65534");
        EXPECT_EQ(refused.out, "ERROR: Permission denied") << request;
        EXPECT_EQ(refused.status, 2) << request;
    }
    EXPECT_TRUE(contains(controlResult("LIST", "65534").out, "Loopback (fakehost.1)"));
    EXPECT_FALSE(contains(readFile(dir.file("client.ini")), "onClientBeforeBind"));
    EXPECT_EQ(controlResult("CONFIG_READ_STRING,/General/PresavedPasswords").status, 0);
}

TEST_F(ControlInterface, PipesAnswerAndALongAnswerArrivesWhole)
{
    startClient();
    EXPECT_EQ(pipeRequest("VERSION\n"), "6.0.2");
    EXPECT_EQ(pipeRequest("NOPE\n"), "ERROR: Unknown IPC request \"NOPE\"");
    // A value of 600 bytes with a two-byte character across the 512-byte block boundary.
    const std::string value = std::string(511, 'v') + "\xc3\xa9" + std::string(87, 'w');
    EXPECT_EQ(control("CONFIG_WRITE_STRING,/General/Long," + value), "OK");
    EXPECT_EQ(control("CONFIG_READ_STRING,/General/Long"), value);
}

// A pipe request is its line without the line end, so a custom command's text matches.
TEST_F(ControlInterface, ACustomCommandFromThePipeSwitchesMessageTracingOn)
{
    startClient();
    EXPECT_EQ(pipeRequest("CUSTOM COMMAND,USER,traceMsgs=on\r\n"), "OK");
    EXPECT_EQ(control("USE,fakehost.1"), "OK");
    EXPECT_TRUE(waitUntil([&] { return contains(client.log(), "u->d:"); })) << client.log();
}

TEST_F(ControlInterface, ManyClientsAtOnce)
{
    startClient();
    std::vector<std::thread> clients;
    std::vector<std::string> answers(24);
    for (std::size_t i = 0; i < answers.size(); ++i)
        clients.emplace_back([&, i] { answers[i] = control("VERSION"); });
    for (auto& thread : clients)
        thread.join();
    for (const std::string& answer : answers)
        EXPECT_EQ(answer, "6.0.2");
}

TEST_F(ControlInterface, StaleFilesAreReplacedAndExitLeavesNothingBehind)
{
    writeFile(kRequestPipe, "stale");
    mkdir(kSocketDirectory.c_str(), 0777);
    writeFile(kSocketDirectory + "/socket", "stale");
    startClient();
    struct stat status {};
    ASSERT_EQ(lstat(kRequestPipe.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));

    // EXIT through the pipe, with nobody reading the answer: the client still ends.
    const int request = open(kRequestPipe.c_str(), O_WRONLY);
    ASSERT_GE(request, 0);
    ASSERT_EQ(write(request, "EXIT\n", 5), 5);
    close(request);
    EXPECT_EQ(client.waitExit(30s), 0);
    EXPECT_FALSE(fileExists(kRequestPipe));
    EXPECT_FALSE(fileExists(kResponsePipe));
    EXPECT_FALSE(fileExists(kSocketDirectory));
    EXPECT_EQ(controlResult("VERSION").status, 2);
}

TEST_F(ControlInterface, BadRequestsGetTheirAnswerOrAreCutOffAndOthersAreStillServed)
{
    startClient();
    // A client that connects and sends nothing holds only its own connection.
    const int silent = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kSocketPath.c_str());
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    EXPECT_EQ(rawSocketRequest("", true), "ERROR: Unknown IPC request \"\"");
    EXPECT_EQ(rawSocketRequest("USE,1,2,3,4,5", true), "FAILED: API Timeout 3 sec");
    EXPECT_EQ(rawSocketRequest("DEVICE INFO,fakehost.x", true), "ERROR: invalid address");
    EXPECT_EQ(rawSocketRequest(std::string(1 << 20, 'A'), true), ""); // over the limit: cut off
    EXPECT_EQ(rawSocketRequest("VERSION", false), "");                  // no terminator: no answer
    EXPECT_EQ(control("VERSION"), "6.0.2");
    close(silent);
}

namespace {

// The rest of the command table, in groups that each start a client of their own, each group
// in the table's order.
struct CommandGroup {
    const char* name;
    std::vector<std::pair<std::string, std::string>> cases; // request, answer
    const char* reachesServer = nullptr; // a message the server must have received by the end
};

class EveryOtherCommand : public ControlInterface, public testing::WithParamInterface<CommandGroup> {};

} // namespace

TEST_P(EveryOtherCommand, Answers)
{
    startClient();
    answersItsCases(GetParam().cases);
    if (const char* message = GetParam().reachesServer) {
        EXPECT_TRUE(waitUntil([&] { return contains(readFile(dir.file("messages")), message); })) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ControlInterface, EveryOtherCommand,
    testing::Values(CommandGroup{"DevicesAndServers",
                                 {{"STOP USING ALL", "OK"},
                                  {"STOP USING ALL LOCAL", "OK"},
                                  {"DEVICE RENAME,fakehost.1,Cam", "OK"},
                                  {"SHOW", "OK"},
                                  {"CUSTOM COMMAND,USER,trace", "OK"},
                                  {"CUSTOM EVENT,fakehost.1,port=on", "OK"},
                                  {"SERVER RENAME,<hub>,New Name", "OK"},
                                  {"GET_CONNECTION_IP_AS_STRING,1", "127.0.0.1"},
                                  {"GET_SSL_PEER_INFO_STRING,1", ""},
                                  {"EVT,<QualifiedAddressPayload eventId=\"0\" address=\"1\" connectionId=\"1\"/>", "OK"}}},
                    CommandGroup{"Switches",
                                 {{"AUTOFIND", "OK"},
                                  {"CLEAR LOG", "OK"},
                                  {"REVERSE", "OK"},
                                  {"REVERSE ON", "OK"},
                                  {"REVERSE OFF", "OK"},
                                  {"SSLREVERSE", "OK"},
                                  {"SSLREVERSE ON", "OK"},
                                  {"SSLREVERSE OFF", "OK"}}},
                    CommandGroup{"AutoUse",
                                 {{"AUTO USE ALL", "OK"},
                                  {"AUTO USE HUB,Bench Hub", "OK"},
                                  {"AUTO USE PORT,fakehost.1", "OK"},
                                  {"AUTO USE DEVICE,fakehost.1", "OK"},
                                  {"AUTO USE DEVICE PORT,fakehost.1", "OK"},
                                  {"AUTO USE CLEAR ALL", "OK"}}},
                    CommandGroup{"HubsAndReverseClients",
                                 {{"MANUAL HUB ADD,127.0.0.1:1", "OK"},
                                  {"MANUAL HUB REMOVE,127.0.0.1:1", "OK"},
                                  {"ADD REVERSE,FAKE-1,10.0.0.5", "OK"},
                                  {"REMOVE REVERSE,FAKE-1,10.0.0.5:7573", "OK"},
                                  {"LIST REVERSE,FAKE-1", ""}, // the one added is removed again
                                  {"MANUAL HUB REMOVE ALL", "OK"}},
                                 "type 62 "}), // add reverse
    [](const testing::TestParamInfo<CommandGroup>& info) { return std::string(info.param.name); });

// The configuration commands, and last the ones that change the set-up for good.
TEST_F(ControlInterface, ConfigurationCommandsAndDeleteOnExit)
{
    startClient();
    answersItsCases({{"CONFIG_WRITE_BOOL,/General/Flag,true", "OK"},
                     {"CONFIG_WRITE_INT,/General/Count,42,1", "OK"},
                     {"CONFIG_READ_LONG,/General/Count,0", "42"},
                     {"CONFIG_READ_INT,/General/Count,0", "42"},
                     {"CONFIG_READ_BOOL,/General/Flag,0", "TRUE"},
                     {"DELETE_CONFIG_ON_EXIT", "OK"}});
    EXPECT_EQ(control("EXIT"), "OK");
    EXPECT_EQ(client.waitExit(30s), 0);
    EXPECT_FALSE(fileExists(client.configFile())); // deleted on exit, as asked
}
