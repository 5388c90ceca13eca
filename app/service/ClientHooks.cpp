#include "app/service/ClientHooks.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "app/Application.h"
#include "app/FreshSignalAttributes.h"
#include "app/LocaleText.h"
#include "app/Log.h"
#include "app/StopSignal.h"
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

// How the wait for a hook's shell ended.
struct ShellWait {
    enum Outcome { ended, overran, stopped } outcome;
    int status; // once ended: the wait status, or -1 when the shell cannot be waited for
};

// Waits for `child` until `deadline` or a stop.
ShellWait waitForShell(pid_t child, std::chrono::steady_clock::time_point deadline, const StopSignal& stop)
{
    // Becomes readable when the child ends. A kernel without process descriptors (before
    // 5.3) gets a look every 50 ms instead.
    const UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    constexpr std::chrono::milliseconds kLook{50};
    for (;;) {
        int status = 0;
        const pid_t reaped = waitpid(child, &status, WNOHANG);
        if (reaped == child)
            return {ShellWait::ended, status};
        if (reaped < 0 && errno != EINTR)
            return {ShellWait::ended, -1};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return {ShellWait::overran, -1};
        if (stop.waitUntil(ended.get(), POLLIN, ended ? deadline : std::min(deadline, now + kLook)) ==
            StopSignal::Wait::Stopped)
            return {ShellWait::stopped, -1};
    }
}

// Ends the whole process group of a hook that ran out of time or was stopped, and reaps its
// shell. The group cannot be taken by another process meanwhile: the shell, its leader, is
// not reaped yet.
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

// Spawn actions that leave the child only descriptors 0, 1 and 2. The client's others (the
// event loop's wake-up pipe and epoll instance, its sockets) are none of a hook's business,
// and a process that a hook leaves behind must not hold them or read from them.
class OnlyStandardDescriptors {
public:
    OnlyStandardDescriptors()
    {
        posix_spawn_file_actions_init(&actions);
        usable = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
    }
    ~OnlyStandardDescriptors() { posix_spawn_file_actions_destroy(&actions); }
    OnlyStandardDescriptors(const OnlyStandardDescriptors&) = delete;
    OnlyStandardDescriptors& operator=(const OnlyStandardDescriptors&) = delete;

    // Nothing when the actions could not be set up: no hook runs with the client's descriptors.
    const posix_spawn_file_actions_t* get() const { return usable ? &actions : nullptr; }

private:
    posix_spawn_file_actions_t actions;
    bool usable = false;
};

// The hook gets the signal set-up of a freshly started program, not the client's own, and a
// process group of its own, so that a hook that overruns ends with everything it started.
int spawnShell(const wxString& key, const char* command, const StopSignal& stop)
{
    char shellName[] = "sh";
    char option[] = "-c";
    char* const arguments[] = {shellName, option, const_cast<char*>(command), nullptr};
    pid_t child = -1;
    const FreshSignalAttributes attributes(true);
    const OnlyStandardDescriptors descriptors;
    if (descriptors.get() == nullptr)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + kHookDeadline;
    if (posix_spawn(&child, "/bin/sh", descriptors.get(), attributes.get(), arguments, environ) != 0)
        return -1;
    const ShellWait wait = waitForShell(child, deadline, stop);
    switch (wait.outcome) {
    case ShellWait::ended:
        return wait.status;
    case ShellWait::overran:
        QN_LOG_WARNING("Hook %s did not end within %d seconds; it was stopped", key, int(kHookDeadline.count()));
        break;
    case ShellWait::stopped:
        QN_LOG_WARNING("Hook %s was stopped as the client exits", key);
        break;
    }
    return killHook(child);
}

} // namespace

int executeClientHook(const wxString& key, const wxString& command, const StopSignal& stop, bool logOutcome)
{
    const int status = spawnShell(key, textToLocaleBytes(command).c_str(), stop);
    // Key and command are user texts: they go into the line as they are, never as a format.
    if (logOutcome)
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

std::vector<ClientHooks::Hook> ClientHooks::configured(Point point, const wxString& serverKey,
                                                     const DeviceEvent& device)
{
    std::vector<Hook> hooks;
    for (const wxString& key : hookKeys(point, serverKey, device)) {
        wxString command;
        if (!application.configLookupString(key, command))
            continue;
        hooks.push_back({key, command});
        if (point != Point::beforeBind)
            break;
    }
    return hooks;
}
