#include "app/ConsoleController.h"

#include <cstdio>
#include <wx/app.h>
#include <wx/strconv.h>

#include "app/EventPayloads.h"
#include "app/Log.h"
#include "app/ThreadEvents.h"

ConsoleController::ConsoleController(const wxString& name, Application* application, bool admin)
    : Controller(name, application, admin)
{
    monitor.start();
    static const EventBinding<ConsoleController> kMessageBoxEvents[] = {
        {EVT_MESSAGE_BOX, &ConsoleController::handleDisplaySingleMessageBox},
        {EVT_MESSAGE_BOX_COALESCABLE, &ConsoleController::handleDisplayCoalescableMessageBox},
    };
    messageBoxEvents.bind(this, kMessageBoxEvents);
}

ConsoleController::~ConsoleController()
{
    stop();
}

void ConsoleController::start()
{
}

void ConsoleController::stop()
{
    messageBoxEvents.unbind();
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    logMessageBox(event);
}

// A front end may merge coalescable messages; the console logs each one.
void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    logMessageBox(event);
}

// The message boxes that a server's messages bring about are limited where they are posted,
// to one a second per connection and kind with the count of those left out, so every one
// that arrives here is logged.
void ConsoleController::logMessageBox(const wxThreadEvent& event)
{
    if (auto message = payloadOf<MessageBoxEvent>(event))
        QN_LOG_MESSAGE("%s", message->text);
}

void askQuestion(const wxString& text)
{
    QN_LOG_MESSAGE("%s -> defaulting to YES", text);
}

void responseOutputter(const wxString& text, const wxString& redirectPath, bool daemon)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    if (!redirectPath.empty()) {
        FILE* file = std::fopen(redirectPath.fn_str(), "w");
        if (file == nullptr) {
            QN_LOG_MESSAGE("%s", text);
            return;
        }
        std::fwrite(utf8.data(), 1, utf8.length(), file);
        std::fputc('\n', file);
        std::fclose(file);
        return;
    }
    if (!daemon) {
        std::fwrite(utf8.data(), 1, utf8.length(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
    }
    wxScopedCharBuffer local = text.mb_str(wxConvLibc);
    if (local.length() == 0 && !text.empty())
        local = utf8;
    std::fwrite(local.data(), 1, local.length(), stderr);
    if (!text.EndsWith("\n"))
        std::fputc('\n', stderr);
    std::fflush(stderr);
}
