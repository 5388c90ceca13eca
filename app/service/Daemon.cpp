/*
 * Turns the process into a daemon and keeps its pid file. becomeDaemon forks and keeps only the
 * child, then starts a new session, moves to the root directory, writes the pid file under
 * /var/run and points the standard descriptors at /dev/null. removeDaemonPidFile deletes the same
 * path, which daemonPidFilePath derives from the program name.
 */
#include "app/service/Daemon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/filename.h>

#include "app/SystemErrorText.h"
#include "app/UniqueFd.h"

namespace {

// The path is cut to this many characters. A very long name therefore loses its tail, including
// the ".pid" suffix.
constexpr std::size_t kMaxPidPath = 254;

bool isDirectory(const char* path)
{
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

void writePidFile(const wxString& programName)
{
    // Without /var/run nothing is written and nothing is printed.
    if (!isDirectory("/var/run"))
        return;
    const std::string path = daemonPidFilePath(programName).ToStdString();
    // O_TRUNC drops any earlier pid in the file, and O_CLOEXEC keeps programs run later from
    // inheriting the descriptor.
    const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        std::fprintf(stderr, "Error %d creating daemon pid file, %s", errno, systemErrorText(errno).c_str());
        return;
    }
    char text[32];
    int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    if (write(fd.get(), text, static_cast<std::size_t>(length)) != length)
        std::fprintf(stderr, "Error %d writing daemon pid file, %s", errno, systemErrorText(errno).c_str());
}

// Closed standard descriptors would be reused by the next file the client opens, and a
// stray print would then land in it.
void standardDescriptorsToDevNull()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    // If open returned 0, 1 or 2, that descriptor is duplicated onto the other two and stays in
    // place as a standard one.
    for (int standard = 0; standard <= 2; ++standard)
        dup2(fd, standard);
    if (fd > 2)
        close(fd);
}

} // namespace

wxString daemonPidFilePath(const wxString& programName)
{
    // GetFullName drops directories, so "/opt/x/client" gives "/var/run/client.pid".
    wxString path = wxString::Format("/var/run/%s.pid", wxFileName(programName).GetFullName());
    return path.Left(kMaxPidPath);
}

bool becomeDaemon(const wxString& programName)
{
    std::fflush(nullptr); // the parent must not print buffered output a second time
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", systemErrorText(errno).c_str());
        return false;
    }
    if (child > 0)
        _exit(0); // the parent leaves without running the library's clean-up

    // Files created later get at most the permissions this mask allows, whatever the starting
    // process's mask was. For example, the pid file keeps 0644.
    umask(022);
    // The new session has no controlling terminal, so closing the terminal does not reach the
    // daemon.
    if (setsid() < 0) {
        std::fprintf(stderr, "Failed to continue daemon execute, %s\n", systemErrorText(errno).c_str());
        return false;
    }
    if (chdir("/") != 0) {
        std::fprintf(stderr, "Failed to set working path in daemon, %s\n", systemErrorText(errno).c_str());
        return false;
    }
    writePidFile(programName);
    standardDescriptorsToDevNull();
    return true;
}

void removeDaemonPidFile(const wxString& programName)
{
    const std::string path = daemonPidFilePath(programName).ToStdString();
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        std::fprintf(stderr, "Error %d,  unlinking daemon pid file, %s", errno, systemErrorText(errno).c_str());
}
