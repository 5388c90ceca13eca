#pragma once
// The console program: the event-loop library's application, which is also the global
// event handler of every thread event, joined with the application object.

#include <wx/app.h>

#include "app/service/LocalApplication.h"

class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    ConsoleApplication();

    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;
};

// Called by the library's entry to build the application object; null before the process
// entry has enabled it.
wxAppConsole* createApplication();
void enableApplicationCreation();

// The library's assertion handler: the report goes to the system logger and to standard
// error, and the program goes on.
void logAssertFailure(const wxString& file, int line, const wxString& function,
                      const wxString& condition, const wxString& message);
