#include "app/service/ClientHooks.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <wx/strconv.h>

#include "app/Application.h"
#include "app/FreshSignalAttributes.h"
#include "app/Log.h"
#include "app/UniqueFd.h"

extern char** environ;

namespace {

const char* pointName(ClientHooks::Point point)
{
    switch (point) {
    case ClientHooks::Point::beforeBind:
        return "onClientBeforeBind";
    case ClientHooks::Point::afterBind:
        return "onClientAfterBind";
    case ClientHooks::Point::beforeUnbind:
        return "onClientBeforeUnbind";
    case ClientHooks::Point::afterUnbind:
        break;
    }
    return "onClientAfterUnbind";
}

// Waits for `child` until `deadline`. Nothing when it still runs then; -1 when it cannot be
// waited for.
std::optional<int> waitForChild(pid_t child, std::chrono::steady_clock::time_point deadline)
{
    // Becomes readable when the child ends. A kernel without process descriptors (before
    // 5.3) gets a look every 50 ms instead.
    const UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    constexpr int kLookMilliseconds = 50;
    for (;;) {
        int status = 0;
        const pid_t reaped = waitpid(child, &status, WNOHANG);
        if (reaped == child)
            return status;
        if (reaped < 0 && errno != EINTR)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        const int timeout = ended ? int(left.count()) : std::min(int(left.count()), kLookMilliseconds);
        pollfd readable{ended.get(), POLLIN, 0};
        poll(&readable, ended ? 1 : 0, timeout);
    }
}

// Ends the whole process group of a hook that ran out of time and reaps its shell. The group
// cannot be taken by another process meanwhile: the shell, its leader, is not reaped yet.
int killHook(pid_t child)
{
    kill(-child, SIGKILL);
    int status = -1;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// The hook gets the signal set-up of a freshly started program, not the client's own, and a
// process group of its own, so that a hook that overruns ends with everything it started.
int spawnShell(const wxString& key, const char* command)
{
    char shellName[] = "sh";
    char option[] = "-c";
    char* const arguments[] = {shellName, option, const_cast<char*>(command), nullptr};
    pid_t child = -1;
    const FreshSignalAttributes attributes(true);
    const auto deadline = std::chrono::steady_clock::now() + kHookDeadline;
    const int spawned = posix_spawn(&child, "/bin/sh", nullptr, attributes.get(), arguments, environ);
    if (spawned != 0)
        return -1;
    if (const std::optional<int> status = waitForChild(child, deadline))
        return *status;
    QN_LOG_WARNING("Hook %s did not end within %d seconds; it was stopped", key, int(kHookDeadline.count()));
    return killHook(child);
}

} // namespace

int executeClientHook(const wxString& key, const wxString& command)
{
    const wxCharBuffer converted = command.mb_str(wxConvLibc);
    const bool convertible = converted.data() != nullptr && (converted.length() != 0 || command.empty());
    const int status = convertible ? spawnShell(key, converted.data()) : -1;
    // Key and command are user texts: they go into the line as they are, never as a format.
    QN_LOG_MESSAGE("%s", "Executed " + key + " \"" + command + "\" returned " + wxString::Format("%d", status));
    return status;
}

ClientHooks::ClientHooks(Application& application) : application(application) {}

std::array<wxString, 3> ClientHooks::hookKeys(Point point, const wxString& serverKey, const DeviceEvent& device)
{
    const wxString hook = pointName(point);
    return {settingKey(settings::clientHookDeviceOnPort, hook, unsigned(device.idVendor), unsigned(device.idProduct),
                       unsigned(device.address), serverKey),
            settingKey(settings::clientHookDevice, hook, unsigned(device.idVendor), unsigned(device.idProduct)),
            settingKey(settings::clientHookServer, hook, serverKey)};
}

void ClientHooks::run(Point point, const wxString& serverKey, const DeviceEvent& device)
{
    for (const wxString& key : hookKeys(point, serverKey, device)) {
        wxString command;
        if (!application.configLookupString(key, command))
            continue;
        executeClientHook(key, command);
        if (point != Point::beforeBind)
            return;
    }
}
