#pragma once
// The console front end: message boxes become log lines, questions are answered yes.

#include "app/Controller.h"
#include "app/DeviceEventMonitor.h"
#include "app/ThreadEvents.h"

class ConsoleController : public Controller {
public:
    // Binds the two message-box events on the global event handler and starts the kernel
    // device-event monitor, which runs until the controller is deleted.
    ConsoleController(const wxString& name, Application* application, bool admin);
    ~ConsoleController() override;

    void start() override;
    // Unbinds the message-box events.
    void stop() override;

private:
    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);
    void logMessageBox(const wxThreadEvent& event);

    BoundEventTable<ConsoleController> messageBoxEvents;
    DeviceEventMonitor monitor;
};

// Asks a yes/no question; the console logs it and the caller goes on as for yes.
void askQuestion(const wxString& text);

// Prints a control-mode answer or a start-up message: to the file `redirectPath` when it is
// set, else to standard output, or to standard error for a daemon.
void responseOutputter(const wxString& text, const wxString& redirectPath, bool daemon);
