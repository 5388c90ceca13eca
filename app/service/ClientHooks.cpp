#include "app/service/ClientHooks.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <wx/log.h>
#include <wx/strconv.h>

#include "app/Application.h"
#include "app/FreshSignalAttributes.h"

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

// The hook gets the signal set-up of a freshly started program, not the client's own.
int spawnShell(const char* command)
{
    char shellName[] = "sh";
    char option[] = "-c";
    char* const arguments[] = {shellName, option, const_cast<char*>(command), nullptr};
    pid_t child = -1;
    const FreshSignalAttributes attributes;
    const int spawned = posix_spawn(&child, "/bin/sh", nullptr, attributes.get(), arguments, environ);
    if (spawned != 0)
        return -1;

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

} // namespace

int executeClientHook(const wxString& key, const wxString& command)
{
    const wxCharBuffer converted = command.mb_str(wxConvLibc);
    const bool convertible = converted.data() != nullptr && (converted.length() != 0 || command.empty());
    const int status = convertible ? spawnShell(converted.data()) : -1;
    // Key and command are user texts: they go into the line as they are, never as a format.
    wxLogMessage("%s", "Executed " + key + " \"" + command + "\" returned " + wxString::Format("%d", status));
    return status;
}

ClientHooks::ClientHooks(Application& application) : application(application) {}

std::array<wxString, 3> ClientHooks::hookKeys(Point point, const wxString& serverKey, const DeviceEvent& device)
{
    const wxString prefix = wxString("/Events/") + pointName(point);
    return {wxString::Format("%s.%04x.%04x.%u.%s", prefix, unsigned(device.idVendor),
                             unsigned(device.idProduct), unsigned(device.address), serverKey),
            wxString::Format("%s.%04x.%04x", prefix, unsigned(device.idVendor), unsigned(device.idProduct)),
            wxString::Format("%s.%s", prefix, serverKey)};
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
