#pragma once
// Client hooks: shell commands configured under "/Events/" that run before and after this
// client binds or releases a device. Each point has three key forms, most specific first:
// the device at its address on its server, the device by vendor and product id, the server.

#include <array>
#include <chrono>
#include <vector>
#include <wx/string.h>

#include "app/EventPayloads.h"

class Application;
class StopSignal;

// How long a hook may run. Then it is stopped with every process of its group.
inline constexpr std::chrono::seconds kHookDeadline{10};

// Runs `command` through "/bin/sh -c" with default signal handling, no blocked signals and
// none of the client's descriptors but 0, 1 and 2, in a process group of its own, waits for
// it at most kHookDeadline and logs the outcome under `key`. Once `stop` is stopped the hook
// is stopped at once, with its group. Returns the wait status, as system() does (that of the
// killed shell after the deadline or a stop), or -1 when no shell could be run. The outcome
// line is left out when `logOutcome` is false.
int executeClientHook(const wxString& key, const wxString& command, const StopSignal& stop, bool logOutcome = true);

class ClientHooks {
public:
    enum class Point { beforeBind, afterBind, beforeUnbind, afterUnbind };

    // One configured hook: its key and its command.
    struct Hook {
        wxString key;
        wxString command;
    };

    explicit ClientHooks(Application& application);

    // The hooks to run at `point` for the device on the server that `serverKey` names, in
    // the order they run: before a bind every configured form, at the other points only the
    // first configured one.
    std::vector<Hook> configured(Point point, const wxString& serverKey, const DeviceEvent& device);

    // The key forms of a point in look-up order.
    static std::array<wxString, 3> hookKeys(Point point, const wxString& serverKey, const DeviceEvent& device);

private:
    Application& application;
};
