// Start-up, daemon mode and shutdown of the client as a separate process.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ClientProcess.h"

namespace {

// Most tests run the simulated client; only the device-controller test runs the real one.
const std::string simClient = QNCLIENT_SIM_PATH;
const std::string realClient = QNCLIENT_PATH;
// The last line start-up writes; RunningClient waits for it.
const char* kLastStartLine = "IPC available at /tmp/qnclient";
const char* kDaemonStarted = "INFO  :Quorlan Client is running as a service";

// Splits on line ends; a last line without one is still returned, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// "YYYY-MM-DD HH:MM:SS " followed by one of the four level words.
bool isLogLine(const std::string& line)
{
    // Each 'd' must be a digit and every other character must match exactly; the 20-character
    // prefix plus a 7-character level word means lines shorter than 27 characters are rejected.
    const std::string shape = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < shape.size() + 7)
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    // Level words are padded to seven characters with the colon, as in "INFO  :" and "ERROR :".
    const std::string word = line.substr(shape.size(), 7);
    return word == "INFO  :" || word == "WARN  :" || word == "ERROR :" || word == "FATAL :";
}

// Starts the simulated client in the foreground and waits until start-up has finished.
struct RunningClient {
    RunningClient(std::vector<std::string> extra, const std::string& logPath)
        : process([&] {
              std::vector<std::string> argv{simClient};
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
          }())
    {
        // Start-up counts as finished when the line shows in either the log file or standard
        // error, since a log that cannot be opened goes to standard error; started stays false
        // when the wait times out.
        started = waitUntil([&] {
            return contains(readFile(logPath), kLastStartLine) || contains(process.err(), kLastStartLine);
        });
    }
    ClientProcess process;
    bool started = false;
};

// A daemon left running by a failed test is ended with the test.
struct DaemonGuard {
    explicit DaemonGuard(pid_t pid) : pid(pid) {}
    ~DaemonGuard()
    {
        // kill returns 0 only while the process exists; waitpid then collects it so no zombie is
        // left. Skipped once reap has collected its status.
        if (!reaped && kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
    }
    // Waits for the daemon's end; false when it has not ended in time.
    bool reap(int& status)
    {
        // WNOHANG polls without blocking; waitpid returns the pid, and fills `status`, only once
        // the daemon has ended.
        reaped = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        return reaped;
    }
    pid_t pid;
    bool reaped = false;
};

} // namespace

TEST(StartUp, HelpPrintsTheUsageAndExits0)
{
    RunResult result = runProgram({simClient, "-h"});
    EXPECT_EQ(result.status, 0);
    // Both streams are searched, since the usage text may go to either.
    const std::string usage = result.out + result.err;
    EXPECT_TRUE(contains(usage, "Quorlan Client 6.0.2, Use USB devices over a network")) << usage;
    for (const char* help : {"Display this help", "configuration file to use", "administrator mode",
                             "Issue command to running client", "Prefer IPv6/IPv4 dual-stack",
                             "Start with auto-find off",
                             "When used with argument t, redirect output to file instead of console",
                             "log file to write (\"OSEventLog\"=syslog)", "run as a daemon"})
        EXPECT_TRUE(contains(usage, help)) << help;
}

TEST(StartUp, CommandLineErrorsPrintUsageAndExit1)
{
    // An unknown short switch, -c without its file, an unknown long option and -t without a
    // command must each end with status 1 and the usage.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-x"}, {"-c"}, {"--bogus"}, {"-t"}}) {
        std::vector<std::string> argv{simClient};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult result = runProgram(argv);
        EXPECT_EQ(result.status, 1) << args[0];
        EXPECT_TRUE(contains(result.err, "Usage:")) << result.err;
    }
}

TEST(StartUp, ForegroundRunLogsInTheFixedFormatAndEndsOnSigterm)
{
    TempDir dir;
    const std::string log = dir.file("client.log");
    RunningClient client({"-e", "-c", dir.file("client.ini"), "-l", log}, log);
    ASSERT_TRUE(client.started) << client.process.err();
    client.process.signal(SIGTERM);
    EXPECT_EQ(client.process.waitExit(), 0);

    const std::vector<std::string> logged = lines(readFile(log));
    for (const std::string& line : logged)
        EXPECT_TRUE(isLogLine(line)) << line;
    ASSERT_GE(logged.size(), 4u);
    // substr(20) skips the date and time prefix, leaving the level word and message.
    EXPECT_EQ(logged[0].substr(20), "INFO  :Log Started");
    EXPECT_TRUE(contains(logged[1], "INFO  :Quorlan Client 6.0.2 starting (Compiled: ")) << logged[1];
    EXPECT_TRUE(contains(logged[2], "INFO  :Client OS is ")) << logged[2];
    EXPECT_EQ(logged[3].substr(20), "INFO  :Using config at " + dir.file("client.ini"));
    // The switch e turns auto-find off in the configuration file.
    EXPECT_TRUE(contains(readFile(dir.file("client.ini")), "AutoFind=0"));
}

TEST(StartUp, SecondSigtermDoesNotDisturbTheShutdown)
{
    TempDir dir;
    const std::string log = dir.file("client.log");
    RunningClient client({"-e", "-c", dir.file("client.ini"), "-l", log}, log);
    ASSERT_TRUE(client.started);
    client.process.signal(SIGTERM);
    client.process.signal(SIGTERM);
    EXPECT_EQ(client.process.waitExit(), 0);
}

TEST(StartUp, MemoryLogAndSystemLoggerTargetsRun)
{
    for (const std::string target : {"", "OSEventLog"}) {
        TempDir dir;
        ClientProcess process({simClient, "-e", "-c", dir.file("client.ini"), "-l", target});
        // The configuration file appearing shows that the client got far enough into start-up to
        // write it.
        ASSERT_TRUE(waitUntil([&] { return fileExists(dir.file("client.ini")); })) << target;
        process.signal(SIGTERM);
        EXPECT_EQ(process.waitExit(), 0) << target;
    }
}

TEST(StartUp, DaemonWritesPidFileThatSigtermRemoves)
{
    // The daemon's parent exits at once; the daemon itself becomes our child to reap.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir dir;
    const std::string log = dir.file("client.log");
    // -n runs the client as a daemon; the process started here is its parent, which must exit 0.
    RunResult parent = runProgram({simClient, "-n", "-e", "-c", dir.file("client.ini"), "-l", log});
    EXPECT_EQ(parent.status, 0);

    const std::string pidFile = "/run/qnclient-sim.pid";
    ASSERT_TRUE(waitUntil([&] { return contains(readFile(log), kDaemonStarted); })) << readFile(log);
    ASSERT_TRUE(fileExists(pidFile));
    const pid_t daemon = std::stoi(readFile(pidFile));
    // From here a failed assertion still ends the daemon through the guard's destructor.
    DaemonGuard guard(daemon);

    kill(daemon, SIGTERM);
    int status = -1;
    ASSERT_TRUE(guard.reap(status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // SIGTERM must remove the pid file as well as end the daemon with status 0.
    EXPECT_FALSE(fileExists(pidFile));
}

TEST(StartUp, DaemonKeepsRelativePathsOfItsFiles)
{
    // The daemon changes to "/", so relative paths are taken from where it was started.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir dir;
    // Relative paths below are taken from this test's directory.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    RunResult parent = runProgram({simClient, "-n", "-e", "-c", "client.ini", "-l", "client.log"});
    EXPECT_EQ(parent.status, 0);
    const std::string log = dir.file("client.log");
    ASSERT_TRUE(waitUntil([&] { return contains(readFile(log), kDaemonStarted); }));
    // The log names the configuration by its absolute path, though it was given as "client.ini".
    EXPECT_TRUE(contains(readFile(log), "INFO  :Using config at " + dir.file("client.ini")));
    EXPECT_TRUE(contains(readFile(dir.file("client.ini")), "AutoFind=0"));

    const pid_t daemon = std::stoi(readFile("/run/qnclient-sim.pid"));
    DaemonGuard guard(daemon);
    kill(daemon, SIGTERM);
    int status = -1;
    EXPECT_TRUE(guard.reap(status));
    // Returns to "/" so the rest of the test run does not work in this test's directory.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(StartUp, OrdinaryUserIsAskedForSudo)
{
    TempDir dir;
    // The second argument runs the client under a user id other than root, which must exit with
    // status 1 and ask for sudo.
    RunResult result = runProgram({simClient, "-e", "-c", dir.file("client.ini"), "-l", ""}, "65534");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.out, "Please run with sudo")) << result.out << result.err;
}

// This machine has no device controller. The Raw Gadget module file is put in place (in this
// test's own mount namespace) so that the check goes on to the controller instead of trying
// to build and install the module here.
TEST(StartUp, RealClientRefusesToStartWithoutADeviceController)
{
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    const std::filesystem::path modules = "/lib/modules";
    std::filesystem::create_directories(modules);
    // The tmpfs keeps the planted module file inside this test's mount namespace; uname's release
    // picks the directory the check looks in.
    ASSERT_EQ(mount("tmpfs", modules.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    const std::filesystem::path legacy =
        modules / system.release / "kernel/drivers/usb/gadget/legacy";
    std::filesystem::create_directories(legacy);
    writeFile((legacy / "raw_gadget.ko").string(), "");

    TempDir dir;
    RunResult result = runProgram({realClient, "-e", "-c", dir.file("client.ini"), "-l", dir.file("log")});
    EXPECT_EQ(result.status, 1);
    const char* reason = "Cannot open /sys/class/udc, do you have permission and USB DEVICE capabilities?";
    EXPECT_TRUE(contains(result.out, reason)) << result.out;
    // The same reason must be printed and logged behind the driver error's prefix.
    EXPECT_TRUE(contains(readFile(dir.file("log")), std::string("ERROR :Error preloading client driver, ") + reason));
    // Standard error must hold no "runtime error" report.
    EXPECT_FALSE(contains(result.err, "runtime error")) << result.err;
}

TEST(StartUp, BadConfigurationFilesDoNotStopTheClient)
{
    const struct {
        const char* name;
        const char* content; // nullptr: the path is a directory
    } cases[] = {
        {"empty", ""},
        {"malformed", "[General\nno equals sign\n=\n[]\nAutoFind=1\n\xff\xfe\x00garbage"},
        {"directory", nullptr},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string config = dir.file("client.ini");
        // A null content stands for a directory at the configuration path.
        if (c.content)
            writeFile(config, c.content);
        else
            std::filesystem::create_directory(config);
        const std::string log = dir.file("client.log");
        // Each case must still reach the end of start-up and end with status 0 on SIGTERM.
        RunningClient client({"-c", config, "-l", log}, log);
        EXPECT_TRUE(client.started) << c.name << ": " << client.process.err();
        client.process.signal(SIGTERM);
        EXPECT_EQ(client.process.waitExit(), 0) << c.name;
    }
}

TEST(StartUp, LogFileInMissingDirectoryGoesToStandardError)
{
    TempDir dir;
    const std::string log = "/tmp/no-such-dir/client.log";
    RunningClient client({"-e", "-c", dir.file("client.ini"), "-l", log}, log);
    ASSERT_TRUE(client.started) << client.process.err();
    client.process.signal(SIGTERM);
    EXPECT_EQ(client.process.waitExit(), 0);
    const std::string err = client.process.err();
    // The code in brackets is the error number from opening the file; 2 is the system's "no such
    // file or directory".
    EXPECT_TRUE(contains(err, "INFO  :The log file /tmp/no-such-dir/client.log cannot be opened (2)")) << err;
    EXPECT_TRUE(contains(err, "INFO  :Using config at ")) << err;
}
