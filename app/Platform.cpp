/*
 * Decides whether the process runs on Android and which control-pipe paths it uses, and stores the
 * result in the record returned by platform(). choosePlatformPaths makes the decision from its
 * arguments alone. initPlatformPaths supplies the kernel version and the /data/data check.
 */
#include "app/Platform.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "app/SystemErrorText.h"

namespace {
void setPath(char (&field)[64], const char* path)
{
    // snprintf cuts a longer path to 63 characters and always terminates it.
    std::snprintf(field, sizeof field, "%s", path);
}

bool isDirectory(const char* path)
{
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}
} // namespace

PlatformRecord& platform()
{
    static PlatformRecord record;
    return record;
}

void choosePlatformPaths(PlatformRecord& record, const char* kernelVersion, bool dataDirExists)
{
    // Resets the whole record, exitCode included.
    record = PlatformRecord{};
    setPath(record.requestPipe, "/tmp/qnclient");
    setPath(record.responsePipe, "/tmp/qnclient_response");

    std::string version = kernelVersion ? kernelVersion : "";
    for (char& c : version)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Either test selects Android: the version text contains "android" in any letter case, or
    // /data/data is a directory.
    if (version.find("ANDROID") == std::string::npos && !dataDirExists)
        return;

    record.isAndroid = 1;
    setPath(record.requestPipe, "/data/data/qnclient_ipc");
    setPath(record.responsePipe, "/data/data/qnclient_ipc_response");
}

void initPlatformPaths()
{
    struct utsname names {};
    if (uname(&names) != 0) {
        int error = errno;
        // When uname fails, an empty version and a false directory flag give the non-Android
        // paths.
        choosePlatformPaths(platform(), "", false);
        std::fprintf(stderr, "Warning, error %d (%s) calling uname, using platform defaults", error,
                     systemErrorText(error).c_str());
        return;
    }
    choosePlatformPaths(platform(), names.version, isDirectory("/data/data"));
}
