#pragma once
// The reports of the control interface, which scripts parse: HELP, LIST, DEVICE INFO,
// SERVER INFO and MANUAL HUB LIST. Main thread; the records are read under their lock.

#include <cstdint>
#include <wx/string.h>

#include "app/DeviceId.h"
#include "app/PinDisplay.h"

class ControlHost;

wxString cmdHelp(ControlHost& host);
wxString cmdList(ControlHost& host);
wxString getDeviceListText(ControlHost& host);
// The empty text when the connection or the device is not in the records.
wxString deviceInfoText(ControlHost& host, DeviceId device);
// `name` is trimmed first; the empty text when no server has that name. A hidden pin leaves
// the rendezvous line with the server's identity alone.
wxString cmdServerInfo(ControlHost& host, const wxString& name, PinDisplay pins);
// The configured servers, one per line; a hidden pin leaves a rendezvous address with the
// server's identity alone.
wxString cmdManualHubList(ControlHost& host, PinDisplay pins);
// The "/Settings/ManualHubs" text `value` as a requester may see it: rendezvous addresses
// without their pins when the pins are hidden.
wxString configuredServersText(const wxString& value, PinDisplay pins);
