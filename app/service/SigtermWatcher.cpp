/*
 * Hands SIGTERM from the signal handler to a watcher thread through a process-wide pipe. install()
 * creates the pipe and handler, and start() runs the thread. The thread calls the callback once
 * for each SIGTERM byte until it reads the stop byte that stop() writes.
 */
#include "app/service/SigtermWatcher.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"

namespace {

constexpr char kSigtermByte = 'T';
constexpr char kStopByte = 'Q';

int pipeRead = -1;
int pipeWrite = -1;

void handleSigterm(int)
{
    // The handler may interrupt any code, so errno is kept across write; a byte dropped on a full
    // pipe is ignored.
    int savedErrno = errno;
    ssize_t ignored = write(pipeWrite, &kSigtermByte, 1);
    (void)ignored;
    errno = savedErrno;
}

void writeByte(char byte)
{
    while (write(pipeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
}

} // namespace

void SigtermWatcher::install()
{
    int fds[2];
    // If the pipe cannot be made, pipeRead stays -1: start() then does nothing and SIGTERM keeps
    // its default action.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pipeRead = fds[0];
    pipeWrite = fds[1];
    // A full pipe already holds a pending request; the handler must never block.
    fcntl(pipeWrite, F_SETFL, O_NONBLOCK);

    struct sigaction action {};
    action.sa_handler = handleSigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
}

void SigtermWatcher::uninstall()
{
    std::signal(SIGTERM, SIG_DFL);
    if (pipeRead < 0)
        return;
    // The action is reset first so that raise ends the process; the non-blocking read returns at
    // once on an empty pipe.
    fcntl(pipeRead, F_SETFL, O_NONBLOCK);
    char byte = 0;
    if (read(pipeRead, &byte, 1) == 1 && byte == kSigtermByte)
        raise(SIGTERM);
}

SigtermWatcher::~SigtermWatcher()
{
    stop();
}

void SigtermWatcher::start(std::function<void()> callback)
{
    if (pipeRead < 0 || thread.joinable())
        return;
    onSigterm = std::move(callback);
    if (const int error = startThread(thread, &SigtermWatcher::watchThreadRoutine, this); error != 0) {
        logThreadStartFailure("SIGTERM watcher", error);
        // Nobody would read the pipe: SIGTERM ends the process as it would without us.
        signal(SIGTERM, SIG_DFL);
    }
}

void SigtermWatcher::stop()
{
    if (!thread.joinable())
        return;
    writeByte(kStopByte);
    thread.join();
}

void SigtermWatcher::watchThreadRoutine()
{
    for (;;) {
        char byte = 0;
        ssize_t got = read(pipeRead, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file or a read error also ends the thread.
        if (got <= 0 || byte == kStopByte)
            return;
        onSigterm();
    }
}
