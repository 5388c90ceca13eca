#include "ipc/IPCFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Until the final mode is set, only this process may use a new object.
constexpr mode_t kPrivatePipeMode = 0600;
constexpr mode_t kPrivateDirectoryMode = 0700;

// True when `fd` is of the file type `type` and owned by this process; otherwise errno
// says that something else took the path.
bool isOwnObject(int fd, mode_t type)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return false;
    if ((status.st_mode & S_IFMT) != type || status.st_uid != geteuid()) {
        errno = EEXIST;
        return false;
    }
    return true;
}

void removeStaleDirectory(const std::string& path, const std::string& staleEntry)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return;
    if (!S_ISDIR(status.st_mode)) {
        unlink(path.c_str());
        return;
    }
    UniqueFd directory(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory)
        unlinkat(directory.get(), staleEntry.c_str(), 0);
    rmdir(path.c_str());
}

} // namespace

bool createNamedPipe(const std::string& path, mode_t mode)
{
    unlink(path.c_str());
    if (mkfifo(path.c_str(), kPrivatePipeMode) != 0)
        return false;
    // A read-only open of a named pipe never waits for a writer when it does not block.
    UniqueFd pipe(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    return pipe && isOwnObject(pipe.get(), S_IFIFO) && fchmod(pipe.get(), mode) == 0;
}

UniqueFd createOwnDirectory(const std::string& path, mode_t mode, const std::string& staleEntry)
{
    removeStaleDirectory(path, staleEntry);
    if (mkdir(path.c_str(), kPrivateDirectoryMode) != 0)
        return UniqueFd();
    UniqueFd directory(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory || !isOwnObject(directory.get(), S_IFDIR) || fchmod(directory.get(), mode) != 0)
        return UniqueFd();
    return directory;
}
