#pragma once
// The device address of the control interface, as the device lists print it and the
// commands read it: "<host name>.<address>", the host name being that of the device's
// connection, or one decimal number holding connection id (bits 32 to 47) and address (low
// 32 bits) for a connection without a usable host name.
//
// The text form lives with the control interface rather than beside DeviceId: it names a
// connection by its server's host name, which only the connection records know.

#include <cstdint>
#include <optional>
#include <wx/string.h>

#include "app/DeviceId.h"
#include "app/EventPayloads.h"

class ControlHost;

// Callers may hold the records' lock.
wxString deviceAddressText(const ConnectionEvent& connection, std::uint32_t address);

// Reads the records under their lock for a host name, matched ignoring case; the first
// record in the map's order that matches gives the connection. Nothing for a text that is
// no device address or names no server.
std::optional<DeviceId> parseDeviceAddress(const wxString& text, ControlHost& host);
