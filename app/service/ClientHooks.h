#pragma once
// Client hooks: shell commands configured under "/Events/" that run before and after this
// client binds or releases a device. Each point has three key forms, most specific first:
// the device at its address on its server, the device by vendor and product id, the server.

#include <array>
#include <chrono>
#include <wx/string.h>

#include "app/EventPayloads.h"

class Application;

// How long a hook may run. Then it is stopped with every process of its group.
inline constexpr std::chrono::seconds kHookDeadline{10};

// Runs `command` through "/bin/sh -c" with default signal handling and no blocked signals,
// in a process group of its own, waits for it at most kHookDeadline and logs the outcome
// under `key`. Returns the wait status, as system() does (that of the killed shell after the
// deadline), or -1 when no shell could be run.
int executeClientHook(const wxString& key, const wxString& command);

class ClientHooks {
public:
    enum class Point { beforeBind, afterBind, beforeUnbind, afterUnbind };

    explicit ClientHooks(Application& application);

    // Before a bind every configured form runs, in look-up order; at the other points only
    // the first configured one. `serverKey` names the device's server.
    void run(Point point, const wxString& serverKey, const DeviceEvent& device);

    // The key forms of a point in look-up order.
    static std::array<wxString, 3> hookKeys(Point point, const wxString& serverKey, const DeviceEvent& device);

private:
    Application& application;
};
