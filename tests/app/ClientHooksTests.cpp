#include "app/service/ClientHooks.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "app/StopSignal.h"
#include "support/WaitUntil.h"

using namespace devicetest;
using namespace std::chrono_literals;

namespace {

class ClientHooksTest : public testing::Test {
protected:
    // The commands of the hooks that run at `point` for server X, each followed by a blank.
    wxString commandsOf(ClientHooks::Point point)
    {
        wxString commands;
        for (const ClientHooks::Hook& hook : hooks.configured(point, "X", device))
            commands += hook.command + " ";
        return commands;
    }

    TempDir dir;
    const StopSignal noStop; // never stopped
    MemoryApplication application;
    ClientHooks hooks{application};
    DeviceEvent device = deviceEvent(1, 7, 3); // vendor 046d, product 0001
};

TEST_F(ClientHooksTest, KeyFormsInLookUpOrder)
{
    const auto keys = ClientHooks::hookKeys(ClientHooks::Point::afterUnbind, "X", device);
    EXPECT_EQ(keys[0], "/Events/onClientAfterUnbind.046d.0001.7.X");
    EXPECT_EQ(keys[1], "/Events/onClientAfterUnbind.046d.0001");
    EXPECT_EQ(keys[2], "/Events/onClientAfterUnbind.X");
    EXPECT_EQ(ClientHooks::hookKeys(ClientHooks::Point::beforeBind, "X", device)[2], "/Events/onClientBeforeBind.X");
    EXPECT_EQ(ClientHooks::hookKeys(ClientHooks::Point::afterBind, "X", device)[2], "/Events/onClientAfterBind.X");
    EXPECT_EQ(ClientHooks::hookKeys(ClientHooks::Point::beforeUnbind, "X", device)[2], "/Events/onClientBeforeUnbind.X");
}

TEST_F(ClientHooksTest, BeforeBindRunsEveryFormTheOthersOnlyTheFirst)
{
    const char* words[] = {"specific", "device", "server"};
    for (const auto point : {ClientHooks::Point::beforeBind, ClientHooks::Point::afterBind,
                             ClientHooks::Point::beforeUnbind, ClientHooks::Point::afterUnbind}) {
        const auto keys = ClientHooks::hookKeys(point, "X", device);
        for (int form = 0; form < 3; ++form)
            application.values[keys[form]] = words[form];
    }
    EXPECT_EQ(commandsOf(ClientHooks::Point::beforeBind), "specific device server ");
    EXPECT_EQ(commandsOf(ClientHooks::Point::afterBind), "specific ");

    // Only the later forms configured: the first of them runs.
    application.values.erase(ClientHooks::hookKeys(ClientHooks::Point::afterUnbind, "X", device)[0]);
    EXPECT_EQ(commandsOf(ClientHooks::Point::afterUnbind), "device ");
}

TEST_F(ClientHooksTest, EmptyCommandCountsAsConfigured)
{
    const auto keys = ClientHooks::hookKeys(ClientHooks::Point::beforeUnbind, "X", device);
    application.values[keys[0]] = "";
    application.values[keys[1]] = "second";
    const auto found = hooks.configured(ClientHooks::Point::beforeUnbind, "X", device);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].key, keys[0]);
    CapturedLog log;
    EXPECT_EQ(executeClientHook(found[0].key, found[0].command, noStop), 0);
    EXPECT_TRUE(log.contains("Executed " + keys[0] + " \"\" returned 0"));
}

TEST_F(ClientHooksTest, PercentSignsRunAndAreLoggedUnchanged)
{
    const wxString command = wxString::Format("printf '%%s|%%d\\n' a 5 > '%s'", (dir.path / "out").string());
    CapturedLog log;
    EXPECT_EQ(executeClientHook("/Events/onClient%s", command, noStop), 0);
    EXPECT_EQ(readFile(dir.path / "out"), "a|5\n");
    EXPECT_TRUE(log.contains(wxLOG_Message, "Executed /Events/onClient%s \"" + command + "\" returned 0"));
}

TEST_F(ClientHooksTest, ReturnsTheWaitStatus)
{
    CapturedLog log;
    const int status = executeClientHook("k", "exit 3", noStop);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_TRUE(log.contains(wxString::Format("Executed k \"exit 3\" returned %d", status)));
}

// A process that has ended: gone, or a zombie that its new parent has not reaped yet.
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A hook that does not end is stopped at the deadline, or at once when the client exits,
// with what it started in its group.
TEST_F(ClientHooksTest, HookThatDoesNotEndIsStoppedWithItsProcessGroup)
{
    struct Case {
        const char* name;
        bool stopped; // the client exits while the hook runs
        std::chrono::milliseconds least;
        std::chrono::milliseconds most;
        const char* warning;
    };
    const Case cases[] = {
        {"deadline", false, kHookDeadline - 100ms, kHookDeadline + 3s,
         "Hook /Events/onClientBeforeBind.X did not end within 10 seconds; it was stopped"},
        {"exit", true, 0ms, 3s, "Hook /Events/onClientBeforeBind.X was stopped as the client exits"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto pidFile = dir.path / test.name;
        const wxString command = wxString::Format("sleep 60 & echo $! > '%s.new'; mv '%s.new' '%s'; wait",
                                                  pidFile.string(), pidFile.string(), pidFile.string());
        StopSignal stop;
        ASSERT_EQ(stop.restart(), 0);
        std::thread exiting;
        if (test.stopped) {
            exiting = std::thread([&] {
                testsupport::waitUntil([&] { return std::filesystem::exists(pidFile); }, 10s);
                stop.stop();
            });
        }
        CapturedLog log;
        const auto start = std::chrono::steady_clock::now();
        const int status = executeClientHook("/Events/onClientBeforeBind.X", command, stop);
        const auto took = std::chrono::steady_clock::now() - start;
        if (exiting.joinable())
            exiting.join();

        EXPECT_GE(took, test.least);
        EXPECT_LT(took, test.most);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_TRUE(log.contains(wxLOG_Warning, test.warning));
        EXPECT_TRUE(log.contains(wxLOG_Message, wxString::Format("Executed /Events/onClientBeforeBind.X \"%s\" "
                                                                 "returned %d", command, status)));

        const pid_t child = std::stoi(readFile(pidFile));
        EXPECT_TRUE(testsupport::waitUntil([&] { return ended(child); }, 5s));
    }
}

// A hook sees none of the client's descriptors but 0, 1 and 2, close-on-exec or not.
TEST_F(ClientHooksTest, HookInheritsOnlyTheStandardDescriptors)
{
    int inherited[2];
    ASSERT_EQ(pipe(inherited), 0); // no close-on-exec
    const auto out = dir.path / "fds";
    // The shell's own list; a redirection of one command would have the shell keep a copy of
    // its output descriptor meanwhile.
    EXPECT_EQ(executeClientHook("k", wxString::Format("exec > '%s'; ls /proc/$$/fd", out.string()), noStop), 0);
    close(inherited[0]);
    close(inherited[1]);
    EXPECT_EQ(readFile(out), "0\n1\n2\n");
}

// The client ignores and blocks signals for its own threads; a hook starts clean.
TEST_F(ClientHooksTest, HookGetsDefaultSignalsAndNoMask)
{
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &previous);
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);

    const auto out = dir.path / "status";
    executeClientHook("k", wxString::Format("grep -E '^(SigIgn|SigBlk)' /proc/self/status > '%s'", out.string()),
                      noStop);

    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGUSR2, &previous, nullptr);
    // Only the standard signals count: the C library keeps its internal real-time signals
    // ignored in the child, and a user-mode emulator keeps some of its own.
    const std::uint64_t standardSignals = (1ull << 31) - 1;
    std::istringstream lines(readFile(out));
    std::string name;
    std::string mask;
    int seen = 0;
    while (lines >> name >> mask) {
        EXPECT_EQ(std::stoull(mask, nullptr, 16) & standardSignals, 0u) << name << mask;
        ++seen;
    }
    EXPECT_EQ(seen, 2);
}

} // namespace
