#include "app/WholeBuffer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/UniqueFd.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using testsupport::waitUntil;

std::atomic<int> signalsCaught{0};

void countSignal(int)
{
    ++signalsCaught;
}

// A thread of the test whose blocked calls the test cuts short with SIGUSR1 (no SA_RESTART):
// such a call ends with the bytes moved so far, or with EINTR when none were. Joined when it
// goes; when the test failed before the thread ended, `unblock` first ends its call.
class InterruptibleThread {
public:
    InterruptibleThread(std::function<void()> body, std::function<void()> unblock) : unblock(std::move(unblock))
    {
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous);
        thread = std::thread([this, body = std::move(body)] {
            tid = gettid();
            body();
        });
    }
    ~InterruptibleThread()
    {
        if (thread.joinable())
            unblock();
        join();
        sigaction(SIGUSR1, &previous, nullptr);
    }

    // Waits until the thread sleeps in a call, signals it, and returns once the handler ran.
    bool interruptWhenBlocked()
    {
        if (!waitUntil([this] { return isSleeping(); }))
            return false;
        const int before = signalsCaught;
        pthread_kill(thread.native_handle(), SIGUSR1);
        return waitUntil([&] { return signalsCaught > before; });
    }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }

private:
    // The state letter of /proc/<pid>/task/<tid>/stat, after the name in parentheses.
    bool isSleeping() const
    {
        const std::string stat =
            testsupport::readFile("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        const std::size_t nameEnd = stat.rfind(')');
        return tid != 0 && nameEnd != std::string::npos && stat.compare(nameEnd, 3, ") S") == 0;
    }

    const std::function<void()> unblock;
    struct sigaction previous {};
    std::atomic<pid_t> tid{0};
    std::thread thread;
};

// The client ignores SIGPIPE, so that a write to a pipe without reader fails with EPIPE.
class IgnoredSigpipe {
public:
    IgnoredSigpipe() : previous(std::signal(SIGPIPE, SIG_IGN)) {}
    ~IgnoredSigpipe() { std::signal(SIGPIPE, previous); }

private:
    void (*const previous)(int);
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;

    Pipe()
    {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        read = UniqueFd(ends[0]);
        write = UniqueFd(ends[1]);
    }
    int queued() const
    {
        int bytes = 0;
        ioctl(read.get(), FIONREAD, &bytes);
        return bytes;
    }
};

std::vector<std::uint8_t> pattern(std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = std::uint8_t(i * 7 + i / 251);
    return bytes;
}

// The writer fills the pipe and blocks. A signal then ends its write with a short count; it
// writes on from the first byte not yet written, blocks again, and the next signal ends that
// write with EINTR, after which it writes on as well.
TEST(WholeBufferTest, AWriteGoesOnAfterShortWritesAndSignals)
{
    Pipe pipe;
    const std::size_t capacity = std::size_t(fcntl(pipe.write.get(), F_GETPIPE_SZ));
    constexpr int kRounds = 6;
    const std::vector<std::uint8_t> sent = pattern(kRounds * capacity);
    int result = -1;
    const IgnoredSigpipe noSigpipe;
    InterruptibleThread writer([&] { result = writeWholeBuffer(pipe.write.get(), sent.data(), sent.size()); },
                               [&] { pipe.read.reset(); });

    std::vector<std::uint8_t> received(sent.size());
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(waitUntil([&] { return std::size_t(pipe.queued()) == capacity; })) << round;
        if (round + 1 < kRounds) {
            ASSERT_TRUE(writer.interruptWhenBlocked()) << round;
            ASSERT_TRUE(writer.interruptWhenBlocked()) << round;
        }
        ASSERT_EQ(readWholeBuffer(pipe.read.get(), received.data() + round * capacity, capacity), 0) << round;
    }
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(received, sent);
}

// The reader gets a piece at a time, each read shorter than what is left, and before each
// piece a signal ends its waiting read with EINTR.
TEST(WholeBufferTest, AReadGoesOnAfterShortReadsAndSignals)
{
    Pipe pipe;
    constexpr std::size_t kPiece = 1000;
    constexpr int kPieces = 5;
    const std::vector<std::uint8_t> sent = pattern(kPieces * kPiece);
    std::vector<std::uint8_t> received(sent.size());
    int result = -1;
    InterruptibleThread reader([&] { result = readWholeBuffer(pipe.read.get(), received.data(), received.size()); },
                               [&] { pipe.write.reset(); });

    for (int piece = 0; piece < kPieces; ++piece) {
        ASSERT_TRUE(reader.interruptWhenBlocked()) << piece;
        ASSERT_EQ(writeWholeBuffer(pipe.write.get(), sent.data() + piece * kPiece, kPiece), 0) << piece;
    }
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(received, sent);
}

TEST(WholeBufferTest, AFailureGivesTheErrorNumber)
{
    const IgnoredSigpipe noSigpipe;
    const testsupport::TempDir directory;
    const std::string threeBytes = directory.file("three");
    testsupport::writeFile(threeBytes, "abc");
    std::uint8_t buffer[8] = {};

    const struct {
        const char* what;
        std::function<int()> transfer;
        int error;
    } cases[] = {
        {"write to a pipe whose reader has gone",
         [&] {
             Pipe pipe;
             pipe.read.reset();
             return writeWholeBuffer(pipe.write.get(), "x", 1);
         },
         EPIPE},
        {"write to a full device",
         [&] {
             const UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
             return writeWholeBuffer(full.get(), buffer, sizeof buffer);
         },
         ENOSPC},
        {"read past the end of a file",
         [&] {
             const UniqueFd file(open(threeBytes.c_str(), O_RDONLY | O_CLOEXEC));
             return readWholeBuffer(file.get(), buffer, 4);
         },
         ENODATA},
        {"read all of a file",
         [&] {
             const UniqueFd file(open(threeBytes.c_str(), O_RDONLY | O_CLOEXEC));
             return readWholeBuffer(file.get(), buffer, 3);
         },
         0},
        {"read on a descriptor open for writing only",
         [&] {
             const UniqueFd file(open(threeBytes.c_str(), O_WRONLY | O_CLOEXEC));
             return readWholeBuffer(file.get(), buffer, 1);
         },
         EBADF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.transfer(), c.error) << c.what;
}

} // namespace
