#include "net/ManualLookupService.h"

#include <wx/app.h>
#include <wx/tokenzr.h>

#include "app/AddressText.h"
#include "app/Application.h"
#include "app/SerializablePayloads.h"
#include "app/ServerList.h"
#include "app/ServerOwners.h"
#include "app/SystemErrorText.h"
#include "app/ThreadEvents.h"
#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"
#include "net/TCPTransport.h"

namespace {

constexpr auto kFirstStartDelay = std::chrono::seconds(1);

wxArrayString splitList(const wxString& list)
{
    return wxStringTokenize(list, ",", wxTOKEN_RET_EMPTY_ALL);
}

bool readDecimal(const wxString& text, long& value)
{
    return !text.empty() && text.ToLong(&value, 10);
}

// A "host:port" entry, whose port is a decimal number; false for anything else.
bool parseEntry(const wxString& entry, wxString& host, std::int32_t& port)
{
    const ServerList::HostPort parts = ServerList::splitAtLastColon(entry);
    long value = 0;
    if (!parts.hasPort || !readDecimal(parts.port, value))
        return false;
    host = parts.host;
    port = static_cast<std::int32_t>(value);
    return true;
}

} // namespace

ManualLookupService::ManualLookupService(Application* application)
    : LookupService(application, lookupName::manual, "Manually specify servers")
{
    static const EventBinding<ManualLookupService> kEvents[] = {
        {EVT_MANUAL_HUB_ADD, &ManualLookupService::handleManualHubAdd},
        {EVT_MANUAL_LOOKUP_RETRY, &ManualLookupService::handleManualLookupRetry},
        {EVT_MANUAL_HUB_REMOVE, &ManualLookupService::handleManualHubRemove},
    };
    manualEvents.bind(this, kEvents);
    // Without the thread the first start comes at once instead of a second later.
    if (const int error = startThread(delayedStart, &ManualLookupService::delayedStartThreadRoutine, this)) {
        logThreadStartFailure(getName() + " lookup's delayed start", error);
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
    const ServerOwners owners = ServerOwners::read(*application);
    for (const wxString& token : ServerList::read(*application).entries()) {
        if (token.empty() || isTuvoriAddress(token))
            continue;
        wxString host;
        std::int32_t port = 0;
        if (parseEntry(token, host, port))
            announce(host, port, token, owners.addedBy(token).has_value());
    }
}

// The entry is the server's label.
void ManualLookupService::announce(const wxString& host, std::int32_t port, const wxString& entry,
                                   bool addedByUser)
{
    const bool tls = isSSLPort(port, application->readSetting(settings::sslPort));
    auto transport = std::make_unique<TCPTransport>(application, host, port, tls);
    if (addedByUser)
        transport->lookUpAs(LookupShare::ordinaryUser);
    notifyFound(std::move(transport), entry);
}

// A server already in the list is neither stored nor announced again; entries are compared
// whole, so "a:1" is not taken for part of "xa:17". A full list stays as it is: the control
// command has refused the add already (and recorded who asked for it), unless another add
// came between.
void ManualLookupService::handleManualHubAdd(wxThreadEvent& event)
{
    event.Skip();
    auto server = payloadOf<HostPortPayload>(event);
    if (!server)
        return;
    const wxString entry = ServerList::serverEntry(server->host, server->port);
    ServerList list = ServerList::read(*application);
    if (list.contains(entry) || list.isFull())
        return;
    list.add(entry);
    list.write(*application);
    announce(server->host, server->port, entry, ServerOwners::read(*application).addedBy(entry).has_value());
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
    const wxString entry = ServerList::serverEntry(server->host, server->port);
    ServerList list = ServerList::read(*application);
    if (list.remove(entry))
        list.write(*application);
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
