#pragma once
// The front end of the client: what a graphical front end would show, the console writes
// to the log or prints. Start-up creates one, calls start once, and shutdown calls stop
// before deleting it.

#include <wx/event.h>
#include <wx/string.h>

class Application;

class Controller : public wxEvtHandler {
public:
    Controller(const wxString& name, Application* application, bool admin)
        : name(name), application(application), admin(admin)
    {
    }
    ~Controller() override = default;

    virtual void start() = 0;
    virtual void stop() = 0;

protected:
    wxString name;
    Application* application;
    int admin;
};
