#pragma once
// The kernel device-event monitor: one thread that listens to the kernel's device events and
// posts the serial (ttyACM), video capture and sound capture devices that appear behind the
// kernel's virtual USB host controller, with the controller port each sits on (ids 104, 112
// and 131, each with an OSDeviceAddedPayload). The client driver matches the port with the
// remote device in use.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/StopSignal.h"
#include "app/UeventSource.h"
#include "app/VideoCaptureQuery.h"

class DeviceEventMonitor {
public:
    // What the monitor reads the machine through.
    struct Environment {
        // Called on the monitor's thread; nothing (the failure logged) ends the monitor.
        std::function<std::unique_ptr<UeventSource>()> openSource;
        std::string sysfsRoot;
        VideoCaptureQuery queryVideoCapture;
    };

    // The kernel's netlink socket, /sys and the Video4Linux devices themselves.
    static Environment kernel();

    explicit DeviceEventMonitor(Environment environment = kernel());
    // Stops the thread if it runs.
    ~DeviceEventMonitor();
    DeviceEventMonitor(const DeviceEventMonitor&) = delete;
    DeviceEventMonitor& operator=(const DeviceEventMonitor&) = delete;

    // Starts the thread unless it runs.
    void start();
    // Ends the thread's wait for events at once and joins it.
    void stop();

private:
    void linuxMonitoringThreadRoutine();
    bool awaitEvents(const UeventSource& source) const;
    void handleUevent(std::span<const char> received) const;

    Environment environment;
    StopSignal stopSignal; // ends the thread's wait on the event socket
    std::thread thread;
};
