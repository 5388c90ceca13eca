#pragma once
// What the host of qnclient-sim does on its own: whenever a gadget connects, it enumerates
// the device and exercises the configuration that it set, writing one line per result to a
// report, until the device disconnects.
//
// For each interface of the configuration (in the order of its descriptors), the setting
// used is alternate setting 0, unless that has no endpoints and another has: then that one,
// chosen with SET_INTERFACE. Within the setting:
// - the first bulk OUT and the first bulk IN endpoint, if both exist: an echo check, for
//   sizes 0, 1, mps-1, mps, mps+1, 4*mps and 10000 bytes (mps: the OUT endpoint's packet
//   size): the data out, then an IN transfer of that size that must bring it back;
// - every interrupt IN endpoint: three reports (IN transfers of its packet size);
// - every isochronous IN endpoint: 20 packets;
// - every isochronous OUT endpoint: 20 packets of the endpoint's packet size, every fifth
//   of them (the 5th, 10th, ...) empty.
// When the device leaves during the exercise, the rest is left out, "exercise done" too.
//
// Report lines (hexadecimal in lower case, statuses as negative errno values, text in
// double quotes with `"` and `\` escaped by a backslash and other bytes below 0x20 as
// \xHH):
//   enumerated speed=<RawGadgetSpeed> vid=<4 hex> pid=<4 hex> configuration=<value set, 0 if none> manufacturer="<text>" product="<text>" serial="<text>"
//   enumeration failed <reason>
//   set-interface interface=<n> alternate=<n> ok | ... failed status=<status>
//   bulk-echo out=0x<2 hex> in=0x<2 hex> size=<n> ok
//   bulk-echo out=0x<2 hex> in=0x<2 hex> size=<n> failed <reason>
//       reasons: out status=<status> | in status=<status> | in length=<n> | in data differs at byte <n>
//   interrupt-in ep=0x<2 hex> report=<hex of the bytes> | ... failed status=<status>
//   iso-in ep=0x<2 hex> packets=<n> bytes=<total> | ... failed status=<status> packets=<received>
//   iso-out ep=0x<2 hex> packets=<n> ok | ... failed status=<status> packets=<sent>
//   exercise done
//   disconnected                      (the device left: its gadget file closed)

#include <fstream>
#include <string>
#include <thread>

#include "qngadget/sim/SimulatedUsbHost.h"

namespace usbsim {

class HostExercise {
public:
    // Starts at once on `host`. The report is appended to the file at reportPath, flushed
    // per line; an empty path writes none.
    HostExercise(SimulatedUsbHost& host, const std::string& reportPath);
    // Shuts the host down, which ends any exercise at once, and joins the thread.
    ~HostExercise();
    HostExercise(const HostExercise&) = delete;
    HostExercise& operator=(const HostExercise&) = delete;

private:
    void run();
    void report(const std::string& line);

    SimulatedUsbHost& host_;
    std::ofstream report_;
    std::thread thread_;
};

} // namespace usbsim
