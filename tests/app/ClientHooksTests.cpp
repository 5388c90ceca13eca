#include "app/service/ClientHooks.h"

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "support/WaitUntil.h"

using namespace devicetest;

namespace {

class ClientHooksTest : public testing::Test {
protected:
    wxString journalCommand(const char* word) const
    {
        return wxString::Format("echo %s >> '%s'", word, journal.string());
    }

    TempDir dir;
    std::filesystem::path journal = dir.path / "journal";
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
            application.values[keys[form]] = journalCommand(words[form]);
    }
    hooks.run(ClientHooks::Point::beforeBind, "X", device);
    EXPECT_EQ(readFile(journal), "specific\ndevice\nserver\n");

    std::filesystem::remove(journal);
    hooks.run(ClientHooks::Point::afterBind, "X", device);
    EXPECT_EQ(readFile(journal), "specific\n");

    // Only the later forms configured: the first of them runs.
    std::filesystem::remove(journal);
    application.values.erase(ClientHooks::hookKeys(ClientHooks::Point::afterUnbind, "X", device)[0]);
    hooks.run(ClientHooks::Point::afterUnbind, "X", device);
    EXPECT_EQ(readFile(journal), "device\n");
}

TEST_F(ClientHooksTest, EmptyCommandCountsAsConfigured)
{
    const auto keys = ClientHooks::hookKeys(ClientHooks::Point::beforeUnbind, "X", device);
    application.values[keys[0]] = "";
    application.values[keys[1]] = journalCommand("second");
    CapturedLog log;
    hooks.run(ClientHooks::Point::beforeUnbind, "X", device);
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_TRUE(log.contains("Executed " + keys[0] + " \"\" returned 0"));
}

TEST_F(ClientHooksTest, PercentSignsRunAndAreLoggedUnchanged)
{
    const wxString command = wxString::Format("printf '%%s|%%d\\n' a 5 > '%s'", (dir.path / "out").string());
    CapturedLog log;
    EXPECT_EQ(executeClientHook("/Events/onClient%s", command), 0);
    EXPECT_EQ(readFile(dir.path / "out"), "a|5\n");
    EXPECT_TRUE(log.contains(wxLOG_Message, "Executed /Events/onClient%s \"" + command + "\" returned 0"));
}

TEST_F(ClientHooksTest, ReturnsTheWaitStatus)
{
    CapturedLog log;
    const int status = executeClientHook("k", "exit 3");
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

// A hook that does not end is stopped at the deadline, with what it started in its group.
TEST_F(ClientHooksTest, OverrunningHookIsStoppedWithItsProcessGroup)
{
    const auto pidFile = dir.path / "child";
    const wxString command = wxString::Format("sleep 60 & echo $! > '%s'; wait", pidFile.string());
    CapturedLog log;
    const auto start = std::chrono::steady_clock::now();
    const int status = executeClientHook("/Events/onClientBeforeBind.X", command);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_GE(took, kHookDeadline - std::chrono::milliseconds(100));
    EXPECT_LT(took, kHookDeadline + std::chrono::seconds(3));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(log.contains(wxLOG_Warning, "Hook /Events/onClientBeforeBind.X did not end within 10 seconds; "
                                            "it was stopped"));
    EXPECT_TRUE(log.contains(wxLOG_Message, wxString::Format("Executed /Events/onClientBeforeBind.X \"%s\" returned %d",
                                                             command, status)));

    const pid_t child = std::stoi(readFile(pidFile));
    EXPECT_TRUE(testsupport::waitUntil([&] { return ended(child); }, std::chrono::seconds(5)));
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
    executeClientHook("k", wxString::Format("grep -E '^(SigIgn|SigBlk)' /proc/self/status > '%s'", out.string()));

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
