/*
 * Makes a uniquely named build directory, writes each driver file into it without following or
 * replacing existing entries, and removes it with everything inside afterwards. Failures come back
 * as false with errno set, or as an error code.
 */
#include "qngadget/setup/DriverBuildDirectory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/WholeBuffer.h"

std::string temporaryDirectory()
{
    for (const char* variable : {"TMPDIR", "TMP", "TEMP"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0')
            return value;
    }
    return "/tmp";
}

bool makeBuildDirectory(const std::string& parent, const std::string& prefix, std::string& path)
{
    const bool separated = !parent.empty() && parent.back() == '/';
    // Avoids a doubled slash, so both "/tmp" and "/tmp/" with prefix "rg" give "/tmp/rgXXXXXX".
    path = parent + (separated ? "" : "/") + prefix + "XXXXXX";
    // mkdtemp rewrites the six X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> pattern(path.begin(), path.end());
    pattern.push_back('\0');
    if (mkdtemp(pattern.data()) == nullptr)
        return false;
    path = pattern.data();
    return true;
}

int writeDriverSourceFile(const char* name, const unsigned char* data, std::size_t length, const std::string& directory)
{
    const std::string path = directory + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    int error = writeWholeBuffer(fd, data, length);
    // A close error is reported only when the write succeeded, so the first failure is the one
    // returned.
    if (close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

bool removeBuildDirectory(const std::string& path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        errno = error.value();
    return !error;
}
