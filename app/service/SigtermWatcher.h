#pragma once
// Turns SIGTERM into an exit request on normal thread context. The signal handler only
// writes a byte into a pipe; a watcher thread reads it and acts.

#include <functional>
#include <thread>

class SigtermWatcher {
public:
    // Installs the handler for SIGTERM. A signal that arrives before start() waits in the
    // pipe. Call once per process.
    static void install();
    // Gives SIGTERM back its default action, for a process that runs no service (control
    // mode): a SIGTERM that came meanwhile ends the process now.
    static void uninstall();

    ~SigtermWatcher();

    // Starts the watcher thread; `onSigterm` runs on it for every SIGTERM. Without a thread
    // (logged) SIGTERM ends the process at once.
    void start(std::function<void()> onSigterm);
    // Ends and joins the watcher thread.
    void stop();

private:
    void watchThreadRoutine();

    std::function<void()> onSigterm;
    std::thread thread;
};
