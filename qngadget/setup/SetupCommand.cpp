/*
 * Runs a system command without a shell. It resolves the program name against fixed directories
 * and spawns the program with its standard output on a close-on-exec pipe. It then reads that pipe
 * to end of file, splits the text into lines and reaps the child for its exit code. The parent's
 * write end must be closed before reading, or the read never sees end of file. Reading must finish
 * before waiting, or a child that fills the pipe would never exit.
 */
#include "qngadget/setup/SetupCommand.h"

#include "app/FreshSignalAttributes.h"
#include "app/UniqueFd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

// The set-up runs as root: its programs come from the directories that only root can change.
constexpr const char* kProgramDirectories[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                               "/usr/bin", "/sbin", "/bin"};

std::string programPath(const std::string& name)
{
    // A name that contains a slash is used as given, whether relative or absolute.
    if (name.find('/') != std::string::npos)
        return name;
    for (const char* directory : kProgramDirectories) {
        std::string candidate = std::string(directory) + "/" + name;
        // The first executable match in the listed order wins; no match gives an empty path, which
        // the caller treats as a failed start.
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Owns the spawn attributes and file actions that give the child a fresh program's signal
// set-up, the pipe as its standard output and its working directory.
class SpawnSettings {
public:
    SpawnSettings(int outputPipe, const std::string& workingDirectory)
    {
        posix_spawn_file_actions_init(&actions);
        // The descriptor that dup2 makes has no close-on-exec flag, so the child keeps its
        // standard output while the pipe's original descriptors close at exec.
        posix_spawn_file_actions_adddup2(&actions, outputPipe, STDOUT_FILENO);
        // An empty directory leaves the child in the parent's working directory.
        if (!workingDirectory.empty())
            posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    }
    ~SpawnSettings()
    {
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    FreshSignalAttributes attributes;
    posix_spawn_file_actions_t actions;
};

pid_t spawn(const std::string& path, const std::vector<std::string>& arguments, int outputPipe,
            const std::string& workingDirectory)
{
    // posix_spawn takes non-const pointers; they point into the caller's strings, which outlive
    // the call.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnSettings settings(outputPipe, workingDirectory);
    pid_t child = -1;
    // posix_spawn reports failure through its return value, which is turned into -1 for the
    // caller.
    if (posix_spawn(&child, path.c_str(), &settings.actions, settings.attributes.get(), argv.data(), environ) != 0)
        return -1;
    return child;
}

std::vector<std::string> readLines(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; any other error ends the reading with the
        // text gathered so far.
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line without '\n' is kept, and a trailing '\n' adds no empty entry. For example,
    // "a\n\nb\n" gives {"a", "", "b"}.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

int waitForExit(pid_t child)
{
    int status = 0;
    // Retries on EINTR so that a signal does not lose the child's status.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child ended by a signal, or otherwise not exited normally, counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

SetupCommandResult runSetupCommand(const std::vector<std::string>& arguments, const std::string& workingDirectory)
{
    SetupCommandResult result;
    const std::string path = arguments.empty() ? std::string() : programPath(arguments.front());
    int fds[2];
    // A program that is not found, or a failed pipe, leaves exitCode at -1 with no output.
    if (path.empty() || pipe2(fds, O_CLOEXEC) != 0)
        return result;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    const pid_t child = spawn(path, arguments, writeEnd.get(), workingDirectory);
    writeEnd.reset(); // with only the child's copy left open, the reading ends with its output
    if (child >= 0)
        result.output = readLines(readEnd.get());
    // Closes the read end before reaping the child.
    readEnd.reset();
    if (child >= 0)
        result.exitCode = waitForExit(child);
    return result;
}
