#include "net/ManualLookupService.h"

#include <wx/app.h>
#include <wx/log.h>
#include <wx/tokenzr.h>

#include "app/AddressText.h"
#include "app/Application.h"
#include "app/SerializablePayloads.h"
#include "app/SystemErrorText.h"
#include "app/ThreadEvents.h"
#include "app/ThreadStart.h"
#include "net/TCPTransport.h"

namespace {

constexpr const char* kManualHubsKey = "/Settings/ManualHubs";
constexpr const char* kSslPortKey = "/General/SSLPort";
constexpr const char* kDefaultSslPorts = "7574";
constexpr auto kFirstStartDelay = std::chrono::seconds(1);

wxArrayString splitList(const wxString& list)
{
    return wxStringTokenize(list, ",", wxTOKEN_RET_EMPTY_ALL);
}

bool readDecimal(const wxString& text, long& value)
{
    return !text.empty() && text.ToLong(&value, 10);
}

// A "host:port" entry: the port follows the last colon, so a bracketed IPv6 host keeps its
// brackets. False for anything else.
bool parseEntry(const wxString& entry, wxString& host, std::int32_t& port)
{
    const int colon = entry.Find(':', true);
    if (colon == wxNOT_FOUND)
        return false;
    long value = 0;
    if (!readDecimal(entry.Mid(colon + 1), value))
        return false;
    host = entry.Left(colon);
    port = static_cast<std::int32_t>(value);
    return true;
}

wxString entryFor(const wxString& host, std::int32_t port)
{
    return wxString::Format("%s:%d", host, port).Lower();
}

} // namespace

ManualLookupService::ManualLookupService(Application* application)
    : LookupService(application, "Manual", "Manually specify servers")
{
    static const EventBinding<ManualLookupService> kEvents[] = {
        {EVT_MANUAL_HUB_ADD, &ManualLookupService::handleManualHubAdd},
        {EVT_MANUAL_LOOKUP_RETRY, &ManualLookupService::handleManualLookupRetry},
        {EVT_MANUAL_HUB_REMOVE, &ManualLookupService::handleManualHubRemove},
    };
    manualEvents.bind(this, kEvents);
    // Without the thread the first start comes at once instead of a second later.
    if (const int error = startThread(delayedStart, &ManualLookupService::delayedStartThreadRoutine, this)) {
        wxLogError("Cannot start the delayed start of the %s lookup, error %d (%s)", getName(), error,
                   systemErrorText(error));
        postEvent(EVT_MANUAL_LOOKUP_RETRY);
    }
}

ManualLookupService::~ManualLookupService()
{
    endDelayedStart();
}

void ManualLookupService::unbindEvents()
{
    endDelayedStart();
    LookupService::unbindEvents();
    manualEvents.unbind();
}

void ManualLookupService::start()
{
    connectManualHubs();
}

void ManualLookupService::stop()
{
}

void ManualLookupService::refresh()
{
    connectManualHubs();
}

bool ManualLookupService::isSSLPort(std::int32_t port, const wxString& portList)
{
    for (const wxString& token : splitList(portList)) {
        long value = 0;
        if (readDecimal(token, value) && value == port)
            return true;
    }
    return false;
}

// Every entry is announced again each time; the connection manager drops the servers it
// already has.
void ManualLookupService::connectManualHubs()
{
    for (const wxString& token : splitList(application->configReadString(kManualHubsKey, ""))) {
        if (token.empty() || isTuvoriAddress(token))
            continue;
        wxString host;
        std::int32_t port = 0;
        if (parseEntry(token, host, port))
            announce(host, port, token);
    }
}

void ManualLookupService::announce(const wxString& host, std::int32_t port, const wxString& label)
{
    const bool tls = isSSLPort(port, application->configReadString(kSslPortKey, kDefaultSslPorts));
    notifyFound(std::make_unique<TCPTransport>(application, host, port, tls), label);
}

// A server already in the list is neither stored nor announced again; entries are compared
// whole, so "a:1" is not taken for part of "xa:17".
void ManualLookupService::handleManualHubAdd(wxThreadEvent& event)
{
    event.Skip();
    auto server = payloadOf<HostPortPayload>(event);
    if (!server)
        return;
    const wxString entry = entryFor(server->host, server->port);
    wxString list = application->configReadString(kManualHubsKey, "");
    if (splitList(list).Index(entry) != wxNOT_FOUND)
        return;
    list = list.empty() ? entry : list + "," + entry;
    application->configWriteString(kManualHubsKey, list);
    announce(server->host, server->port, entry);
}

void ManualLookupService::handleManualLookupRetry(wxThreadEvent& event)
{
    event.Skip();
    start();
}

void ManualLookupService::handleManualHubRemove(wxThreadEvent& event)
{
    event.Skip();
    auto server = payloadOf<HostPortPayload>(event);
    if (!server)
        return;
    const wxString entry = entryFor(server->host, server->port);
    bool removed = false;
    wxString kept;
    for (const wxString& token : splitList(application->configReadString(kManualHubsKey, ""))) {
        if (token == entry) {
            removed = true;
            continue;
        }
        if (token.empty())
            continue;
        kept += kept.empty() ? token : "," + token;
    }
    if (removed)
        application->configWriteString(kManualHubsKey, kept);
}

// The first start waits a second after start-up, so that the rest of the client is up.
void ManualLookupService::delayedStartThreadRoutine()
{
    if (!delay.waitFor(kFirstStartDelay))
        postEvent(EVT_MANUAL_LOOKUP_RETRY);
}

void ManualLookupService::endDelayedStart()
{
    delay.stop();
    if (delayedStart.joinable())
        delayedStart.join();
}
