/*
 * Parses control requests and runs them through a table of commands. dispatch trims the request,
 * splits it at commas into an upper-cased command word and up to three arguments, and looks for
 * the row of kCommands whose word equals that command. For an unprivileged requester it then
 * applies the row's privilege test. It calls the row's handler with a Call that bundles the host,
 * the waiters, the parsed request, the privilege flag and the caller's waiter slot. Most handlers
 * post an event and answer OK. Reports and configuration reads answer with text. USE, STOP USING
 * and LIST REVERSE also fill the waiter slot so the caller can await the later outcome.
 */
#include "ipc/CommandDispatcher.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <vector>
#include <wx/arrstr.h>
#include <wx/confbase.h>
#include <wx/log.h>

#include "app/AddressText.h"
#include "app/CommaSplit.h"
#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/PinDisplay.h"
#include "app/ProductInfo.h"
#include "app/SerializablePayloads.h"
#include "app/ServerList.h"
#include "app/ThreadEvents.h"
#include "ipc/AnswerTexts.h"
#include "ipc/ControlHost.h"
#include "ipc/DeviceAddressText.h"
#include "ipc/EventRequest.h"
#include "ipc/Waiters.h"

namespace {

// The answers that scripts compare; every other answer is a report or a stored value.
constexpr const char* kOk = "OK";
constexpr const char* kTrue = "TRUE";
constexpr const char* kFalse = "FALSE";
constexpr const char* kFailed = "FAILED";
constexpr const char* kInvalidAddress = "ERROR: Invalid address";
// STOP USING and DEVICE INFO have always answered in this spelling; scripts rely on both.
constexpr const char* kInvalidAddressLower = "ERROR: invalid address";
constexpr const char* kSpecifyReverseClient = "ERROR: Specify <server serial>,<client[:port]>";
constexpr const char* kPermissionDenied = "ERROR: Permission denied";
// Formatted with the request as delivered, untrimmed, so the requester sees exactly what was
// received.
constexpr const char* kUnknownRequest = "ERROR: Unknown IPC request \"%s\"";

// Keys whose values only a privileged requester may read: saved device passwords, the
// client's own rendezvous identity and pin, and the entries that the saved passwords belong
// to. Those hold no password, but tell which devices have one saved and which passwords
// belong to no entry yet, and so go to the first configured entry that asks.
constexpr const char* kSecretKeys[] = {settings::presavedPasswords.path, settings::tuvoriId.path,
                                       settings::tuvoriPin.path, settings::presavedPasswordEntries.path};
// A custom event text beginning so (in any case) stores a hook command that the service runs.
constexpr const char* kHookTextStart = "ONCLIENT";
constexpr const char* kClearEveryAutoUse = "*";
// Where a server connects back to this client when the user names no port.
constexpr std::int32_t kReverseClientPort = 7573;

// Only these four count as blanks; other whitespace characters stay part of the text.
bool isRequestBlank(wxUniChar c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// For example "  USE\t\r\n" gives "USE", and a text made only of blanks gives the empty text.
wxString trimmed(const wxString& text)
{
    size_t begin = 0;
    size_t end = text.length();
    while (begin < end && isRequestBlank(text[begin]))
        ++begin;
    while (end > begin && isRequestBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Everything behind the `count`-th comma, or the empty text when there are fewer commas.
wxString textAfterCommas(const wxString& text, int count)
{
    // Used instead of a parsed argument where a value may itself hold commas. For example, with
    // count 2, "CONFIG_WRITE_STRING,/a/b,x,y" gives "x,y".
    size_t position = 0;
    for (int i = 0; i < count; ++i) {
        const size_t comma = text.find(',', position);
        if (comma == wxString::npos)
            return wxString();
        position = comma + 1;
    }
    return text.substr(position);
}

// The decimal number at the start of the text (after blanks, with an optional sign), 0 when
// there is none; what follows the digits is ignored and values beyond the range saturate.
long long leadingNumber(const wxString& text)
{
    // For example "12abc" gives 12, " -3" gives -3 and "abc" gives 0.
    return std::wcstoll(text.wc_str(), nullptr, 10);
}

std::int32_t leadingInt32(const wxString& text)
{
    // Out-of-range values are pinned to the 32-bit limits, so "99999999999" gives 2147483647
    // rather than wrapping.
    const long long value = leadingNumber(text);
    return static_cast<std::int32_t>(std::clamp<long long>(value, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()));
}

bool isTrueText(const wxString& text)
{
    // Only "1" or "true" in any case count as true; "yes", "on" or the empty text are false.
    return text == "1" || text.IsSameAs("TRUE", false);
}

wxString yesNo(bool value)
{
    return value ? kTrue : kFalse;
}

// The configuration resolves the group part of a key ("..", ".", repeated slashes, a path
// relative to its root group) and ignores case; the entry name after the last slash is
// taken as it is. A key is compared in that same resolved form.
wxArrayString resolvedKey(const wxString& key)
{
    wxString name;
    // The entry name after the last slash is kept apart so that the path resolution leaves it
    // untouched.
    const wxString group = key.BeforeLast('/', &name);
    wxArrayString parts;
    {
        wxLogNull quiet; // the configuration warns about a stray ".." itself
        // The leading slash makes wxSplitPath resolve the group from the root, so "Settings/./X"
        // and "/Settings//X" both give the parts "Settings", "X".
        wxSplitPath(parts, "/" + group);
    }
    parts.push_back(name);
    return parts;
}

// Whether `key` names the setting at `path`, as the configuration resolves keys.
bool isKey(const wxString& key, const char* path)
{
    const wxArrayString parts = resolvedKey(key);
    const wxArrayString pathParts = resolvedKey(path);
    // A different number of parts already means a different key; otherwise every part must match
    // ignoring case.
    bool same = parts.size() == pathParts.size();
    for (size_t i = 0; same && i < parts.size(); ++i)
        same = parts[i].IsSameAs(pathParts[i], false);
    return same;
}

bool isSecretKey(const wxString& key)
{
    // A key counts as secret if it resolves to any one of the listed paths.
    return std::any_of(std::begin(kSecretKeys), std::end(kSecretKeys),
                       [&](const char* secret) { return isKey(key, secret); });
}

struct Request {
    // Kept untrimmed; the unknown-request answer and CUSTOM COMMAND use it.
    wxString text; // as delivered
    // CONFIG_* commands and EVT take their trailing values from this trimmed form.
    wxString trimmed;
    wxString command;
    // Tokens after the third argument are dropped, so handlers that need commas inside a value
    // read the raw text instead.
    wxString arguments[3];

    // Argument 1, 2 or 3.
    const wxString& argument(int number) const { return arguments[number - 1]; }
};

Request parseRequest(const wxString& text)
{
    Request request;
    request.text = text;
    request.trimmed = trimmed(text);
    // Only the command word is trimmed and upper-cased; the arguments keep their blanks. For
    // example "use, x" gives the command "USE" and the first argument " x".
    const std::vector<wxString> tokens = splitAtCommas(request.trimmed);
    if (!tokens.empty())
        request.command = trimmed(tokens[0]).Upper();
    for (size_t i = 1; i < tokens.size() && i <= 3; ++i)
        request.arguments[i - 1] = tokens[i];
    return request;
}

// Everything a command's handler may touch.
struct Call {
    ControlHost& host;
    Waiters& waiters;
    const Request& request;
    const bool privileged;
    // A reference to the caller's pointer, so a handler that registers a waiter hands it back
    // through dispatch.
    ListenFor*& waiter;

    Application& application() { return host.application(); }
    const wxString& argument(int number) const { return request.argument(number); }
    // The first argument as a device address.
    std::optional<DeviceId> deviceArgument() { return parseDeviceAddress(argument(1), host); }
    // Servers' rendezvous pins are for privileged requesters only.
    PinDisplay pins() const { return privileged ? PinDisplay::shown : PinDisplay::hidden; }
};

using Handler = wxString (*)(Call&);
using PrivilegeTest = bool (*)(const Request&);

// Makes a row demand privilege whatever its arguments are.
bool always(const Request&)
{
    return true;
}

bool forSecretKey(const Request& request)
{
    // Lets unprivileged requesters read ordinary keys while the secret ones are refused.
    return isSecretKey(request.argument(1));
}

bool forHookText(const Request& request)
{
    // The check ignores case, so "onclient ..." in argument 2 is refused just like "ONCLIENT ...".
    return request.argument(2).Upper().StartsWith(kHookTextStart);
}

StringPayload stringPayload(const wxString& text)
{
    StringPayload payload;
    payload.string = text;
    return payload;
}

HostPortPayload hostPort(const wxString& host, std::int32_t port)
{
    HostPortPayload payload;
    payload.host = host;
    payload.port = port;
    return payload;
}

// invalidAnswer lets each command keep its own spelling of the address error.
wxString postForDevice(Call& call, int eventId, const char* invalidAnswer)
{
    const std::optional<DeviceId> device = call.deviceArgument();
    if (!device)
        return invalidAnswer;
    postPayloadEvent(eventId, QualifiedAddressPayload(*device));
    return kOk;
}

wxString postForDeviceWithText(Call& call, int eventId)
{
    const std::optional<DeviceId> device = call.deviceArgument();
    if (!device)
        return kInvalidAddress;
    postPayloadEvent(eventId, AddressConnIdStringPayload(*device, call.argument(2)));
    return kOk;
}

wxString postPlain(int eventId)
{
    postEvent(eventId);
    return kOk;
}

wxString use(Call& call)
{
    const std::optional<DeviceId> device = call.deviceArgument();
    if (!device)
        return kInvalidAddress;
    // The waiter is registered even though the first answer is OK; the caller can then wait until
    // this client holds the device.
    call.waiter = call.waiters.addListenFor(*device, ListenFor::kInUseByThisClient);
    const wxString& password = call.argument(2);
    // An empty password selects the plain use request; any other text is sent together with the
    // address.
    if (password.empty())
        postPayloadEvent(EVT_REQUEST_USE_DEVICE, QualifiedAddressPayload(*device));
    else
        postPayloadEvent(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(*device, password));
    return kOk;
}

wxString exitClient(Call&)
{
    AppExitRequestPayload payload;
    payload.ask = false;
    postPayloadEvent(EVT_APP_EXIT_REQUEST, payload);
    return kOk;
}

wxString stopUsing(Call& call)
{
    const std::optional<DeviceId> device = call.deviceArgument();
    if (!device)
        return kInvalidAddressLower;
    // The waiter watches for the device's release.
    call.waiter = call.waiters.addListenFor(*device, ListenFor::kReleased);
    postPayloadEvent(EVT_REQUEST_STOP_USING_DEVICE, QualifiedAddressPayload(*device));
    return kOk;
}

wxString stopUsingAll(Call& call)
{
    // Argument 1 is passed on as given, possibly empty.
    postPayloadEvent(EVT_STOP_USING_ALL, stringPayload(call.argument(1)));
    return kOk;
}

wxString deviceInfo(Call& call)
{
    const std::optional<DeviceId> device = call.deviceArgument();
    if (!device)
        return kInvalidAddressLower;
    return deviceInfoText(call.host, *device);
}

enum class Wish { none, on, off };

// Both lookup events flip the stored setting, so a wish posts only when it differs from it.
wxString switchLookup(Call& call, const settings::BoolSetting& setting, int eventId, Wish wish)
{
    if (wish != Wish::none) {
        const bool isOn = call.application().readSetting(setting);
        if (isOn == (wish == Wish::on))
            return kOk;
    }
    return postPlain(eventId);
}

wxString customCommand(Call& call)
{
    // Takes the delivered, untrimmed text after the first comma, so commas and blanks inside the
    // command reach the event unchanged.
    postPayloadEvent(EVT_CUSTOM_COMMAND, stringPayload(textAfterCommas(call.request.text, 1)));
    return kOk;
}

wxString autoUseHub(Call& call)
{
    postTextEvent(EVT_TOGGLE_AUTO_USE_HUB, trimmed(call.argument(1)));
    return kOk;
}

wxString clearAutoUse(Call&)
{
    ClearAutoUsePayload payload;
    payload.text = kClearEveryAutoUse;
    postPayloadEvent(EVT_CLEAR_AUTO_USE, payload);
    return kOk;
}

enum class HubChange { add, remove };

// A full list refuses only an entry that it does not hold yet: adding that changes nothing.
bool refusesAdd(Call& call, HubChange change, const wxString& entry)
{
    // Removal is never refused. For example, with the list full, adding an entry already present
    // passes, while adding a new one is refused.
    if (change != HubChange::add)
        return false;
    const ServerList list = ServerList::read(call.application());
    return list.isFull() && !list.contains(entry);
}

wxString tooManyServers()
{
    return wxString::Format("FAILED: Too many configured servers (at most %d)",
                            static_cast<int>(ServerList::kMaxEntries));
}

wxString changeHub(Call& call, HubChange change, int tuvoriEventId, int manualEventId)
{
    // Rendezvous addresses are posted whole; any other text must parse as a server host and port.
    const wxString address = trimmed(call.argument(1));
    if (isTuvoriAddress(address)) {
        if (refusesAdd(call, change, address))
            return tooManyServers();
        postPayloadEvent(tuvoriEventId, stringPayload(address));
        return kOk;
    }
    wxString host;
    std::int32_t port = 0;
    if (!parseServerAddress(address, host, port))
        return kInvalidAddress;
    // The fullness check uses the same entry form as the stored list, so an entry already present
    // is recognised.
    if (refusesAdd(call, change, ServerList::serverEntry(host, port)))
        return tooManyServers();
    HostPortPayload server = hostPort(host, port);
    // Marks adds from unprivileged requesters so the list can tell them apart; removals and
    // privileged adds are never marked.
    server.addedByOrdinaryUser = change == HubChange::add && !call.privileged;
    postPayloadEvent(manualEventId, server);
    return kOk;
}

// Entries are stored as "host:port" or as rendezvous addresses; an entry without a port
// text removes port 0.
wxString removeAllHubs(Call& call)
{
    // The list is read once, and one remove event is posted for each entry it holds at that
    // moment.
    for (const wxString& entry : ServerList::read(call.application()).entries()) {
        if (isTuvoriAddress(entry)) {
            postPayloadEvent(EVT_TUVORI_HUB_REMOVE, stringPayload(entry));
            continue;
        }
        const ServerList::HostPort parts = ServerList::splitAtLastColon(entry);
        // For example "myhost:5500" removes myhost port 5500, and a port text that is not a number
        // gives port 0.
        postPayloadEvent(EVT_MANUAL_HUB_REMOVE, hostPort(parts.host, parts.hasPort ? leadingInt32(parts.port) : 0));
    }
    return kOk;
}

wxString changeReverseClient(Call& call, int eventId)
{
    const wxString& serial = call.argument(1);
    const wxString& client = call.argument(2);
    // Both the server serial and the client are required; an empty first or second argument
    // returns the usage error.
    if (serial.empty() || client.empty())
        return kSpecifyReverseClient;
    ReversePayload payload;
    payload.serverSerial = serial;
    const size_t colon = client.rfind(':');
    if (colon == wxString::npos) {
        payload.clientHost = client;
        payload.clientPort = kReverseClientPort;
    } else {
        payload.clientHost = client.substr(0, colon);
        payload.clientPort = leadingInt32(client.substr(colon + 1));
    }
    postPayloadEvent(eventId, payload);
    return kOk;
}

// The first answer is empty: the server's list arrives through the waiter.
wxString listReverse(Call& call)
{
    const wxString& serial = call.argument(1);
    postPayloadEvent(EVT_LIST_REVERSE_CLIENTS, stringPayload(serial));
    // The waiter is registered after the request event is posted; the empty first answer tells the
    // caller to wait for the list.
    call.waiter = call.waiters.addListReverse(serial);
    return wxString();
}

wxString renameServer(Call& call)
{
    const wxString& hostAndPort = call.argument(1);
    // The hostname ends at the first colon, while the port is read after the last one. For example
    // "srv:5500" gives "srv" and 5500; text with no colon is read as a number whole, so "srv"
    // gives port 0.
    const size_t firstColon = hostAndPort.find(':');
    const size_t lastColon = hostAndPort.rfind(':');
    RenameServerByHostnamePortEvent payload;
    payload.hostname = firstColon == wxString::npos ? hostAndPort : hostAndPort.substr(0, firstColon);
    payload.port = leadingNumber(lastColon == wxString::npos ? hostAndPort : hostAndPort.substr(lastColon + 1));
    payload.newName = call.argument(2);
    postPayloadEvent(EVT_RENAME_SERVER_BY_HOST_PORT, payload);
    return kOk;
}

// A write the configuration could not store is not reported as done.
wxString writeOutcome(bool written)
{
    return written ? kOk : kFailed;
}

wxString configWriteString(Call& call)
{
    // The value is everything after the second comma of the trimmed request, so a value like "x,y"
    // is stored whole.
    return writeOutcome(call.application().configWriteString(call.argument(1), textAfterCommas(call.request.trimmed, 2)));
}

wxString configWriteBool(Call& call)
{
    return writeOutcome(call.application().configWriteBool(call.argument(1), isTrueText(call.argument(2))));
}

wxString configWriteInt(Call& call)
{
    // The third argument is read as a boolean and passed through.
    return writeOutcome(call.application().configWriteInt(call.argument(1), leadingInt32(call.argument(2)),
                                                          isTrueText(call.argument(3))));
}

// The configured servers' rendezvous pins are for privileged requesters only.
wxString configReadString(Call& call)
{
    // The default is everything after the second comma, as in the write.
    const wxString value =
        call.application().configReadString(call.argument(1), textAfterCommas(call.request.trimmed, 2));
    // Only a key that resolves to the configured servers' path is filtered, and then pins are
    // hidden for unprivileged requesters.
    return isKey(call.argument(1), settings::manualHubs.path) ? configuredServersText(value, call.pins()) : value;
}

wxString configReadLong(Call& call)
{
    const long value = call.application().configReadLong(call.argument(1), leadingNumber(call.argument(2)));
    // Keeps the low 32 bits read as a signed number; for example 4294967297 is answered as "1".
    return wxString::Format("%d", static_cast<int>(static_cast<std::uint32_t>(value)));
}

wxString configReadBool(Call& call)
{
    return yesNo(call.application().configReadBool(call.argument(1), isTrueText(call.argument(2))));
}

std::uint16_t connectionIdArgument(const Call& call)
{
    // Narrowed to 16 bits, so 65537 becomes 1 and -1 becomes 65535.
    return static_cast<std::uint16_t>(leadingNumber(call.argument(1)));
}

wxString deleteConfigOnExit(Call& call)
{
    // Only records the request on the host; nothing is deleted while the client keeps running.
    call.host.setDeleteConfigOnExit();
    return kOk;
}

struct Command {
    const char* word;
    Handler handler;
    // Consulted only for unprivileged requesters; privileged ones run every row.
    PrivilegeTest needsPrivilege; // null: anyone may run it
};

// In compare order: the first word equal to the request's command selects the row.
const Command kCommands[] = {
    {"USE", use, nullptr},
    {"EXIT", exitClient, nullptr},
    {"STOP USING", stopUsing, nullptr},
    {"STOP USING ALL", stopUsingAll, nullptr},
    {"STOP USING ALL LOCAL", [](Call&) { return postPlain(EVT_STOP_USING_ALL_LOCAL); }, nullptr},
    {"DEVICE RENAME", [](Call& call) { return postForDeviceWithText(call, EVT_DEVICE_RENAME); }, nullptr},
    {"DEVICE INFO", deviceInfo, nullptr},
    {"LIST", [](Call& call) { return cmdList(call.host); }, nullptr},
    {"GET CLIENT STATE", [](Call& call) { return call.host.clientStateDocument(call.pins()); }, nullptr},
    {"HELP", [](Call& call) { return cmdHelp(call.host); }, nullptr},
    {"IS SERVICE", [](Call& call) { return yesNo(call.host.isService()); }, nullptr},
    {"SHOW", [](Call&) { return postPlain(EVT_SHOW_WINDOW); }, nullptr},
    {"AUTOFIND", [](Call&) { return postPlain(EVT_TOGGLE_AUTO_FIND); }, nullptr},
    {"CLEAR LOG", [](Call&) { return postPlain(EVT_CLEAR_LOG); }, nullptr},
    {"REVERSE", [](Call& call) { return switchLookup(call, settings::reverseLookup, EVT_SET_REVERSE_LOOKUP, Wish::none); },
     nullptr},
    {"REVERSE ON", [](Call& call) { return switchLookup(call, settings::reverseLookup, EVT_SET_REVERSE_LOOKUP, Wish::on); },
     nullptr},
    {"REVERSE OFF",
     [](Call& call) { return switchLookup(call, settings::reverseLookup, EVT_SET_REVERSE_LOOKUP, Wish::off); }, nullptr},
    {"SSLREVERSE",
     [](Call& call) { return switchLookup(call, settings::sslReverseLookup, EVT_SET_SSL_REVERSE_LOOKUP, Wish::none); },
     nullptr},
    {"SSLREVERSE ON",
     [](Call& call) { return switchLookup(call, settings::sslReverseLookup, EVT_SET_SSL_REVERSE_LOOKUP, Wish::on); },
     nullptr},
    {"SSLREVERSE OFF",
     [](Call& call) { return switchLookup(call, settings::sslReverseLookup, EVT_SET_SSL_REVERSE_LOOKUP, Wish::off); },
     nullptr},
    {"GET LOG PATH", [](Call& call) { return call.application().getLogPath(); }, nullptr},
    {"CUSTOM COMMAND", customCommand, nullptr},
    {"AUTO USE ALL", [](Call&) { return postPlain(EVT_TOGGLE_AUTO_USE_ALL); }, nullptr},
    {"AUTO USE HUB", autoUseHub, nullptr},
    {"AUTO USE PORT", [](Call& call) { return postForDevice(call, EVT_TOGGLE_AUTO_USE_PORT, kInvalidAddress); },
     nullptr},
    {"AUTO USE DEVICE", [](Call& call) { return postForDevice(call, EVT_TOGGLE_AUTO_USE_DEVICE, kInvalidAddress); },
     nullptr},
    {"AUTO USE DEVICE PORT",
     [](Call& call) { return postForDevice(call, EVT_TOGGLE_AUTO_USE_DEVICE_PORT, kInvalidAddress); }, nullptr},
    {"AUTO USE CLEAR ALL", clearAutoUse, nullptr},
    {"MANUAL HUB ADD",
     [](Call& call) { return changeHub(call, HubChange::add, EVT_TUVORI_HUB_ADD, EVT_MANUAL_HUB_ADD); }, nullptr},
    {"MANUAL HUB REMOVE",
     [](Call& call) { return changeHub(call, HubChange::remove, EVT_TUVORI_HUB_REMOVE, EVT_MANUAL_HUB_REMOVE); },
     nullptr},
    {"MANUAL HUB REMOVE ALL", removeAllHubs, nullptr},
    {"MANUAL HUB LIST", [](Call& call) { return cmdManualHubList(call.host, call.pins()); }, nullptr},
    {"ADD REVERSE", [](Call& call) { return changeReverseClient(call, EVT_ADD_REVERSE_CLIENT); }, nullptr},
    {"REMOVE REVERSE", [](Call& call) { return changeReverseClient(call, EVT_REMOVE_REVERSE_CLIENT); }, nullptr},
    {"LIST REVERSE", listReverse, nullptr},
    {"CUSTOM EVENT", [](Call& call) { return postForDeviceWithText(call, EVT_CUSTOM_EVENT); }, forHookText},
    {"SERVER INFO", [](Call& call) { return cmdServerInfo(call.host, call.argument(1), call.pins()); }, nullptr},
    {"SERVER RENAME", renameServer, nullptr},
    {"VERSION", [](Call&) { return wxString(kClientVersion); }, nullptr},
    {"CONFIG_WRITE_STRING", configWriteString, always},
    {"CONFIG_WRITE_BOOL", configWriteBool, always},
    {"CONFIG_WRITE_INT", configWriteInt, always},
    {"CONFIG_READ_STRING", configReadString, forSecretKey},
    {"CONFIG_READ_LONG", configReadLong, forSecretKey},
    {"CONFIG_READ_INT", configReadLong, forSecretKey},
    {"CONFIG_READ_BOOL", configReadBool, forSecretKey},
    {"EVT", [](Call& call) { return processEventRequest(textAfterCommas(call.request.trimmed, 1)); }, always},
    {"GET_CONNECTION_IP_AS_STRING",
     [](Call& call) { return call.application().getConnectionIpAsString(connectionIdArgument(call)); }, nullptr},
    {"GET_SSL_PEER_INFO_STRING",
     [](Call& call) { return call.application().getSslPeerInfoString(connectionIdArgument(call)); }, nullptr},
    {"DELETE_CONFIG_ON_EXIT", deleteConfigOnExit, always},
    {"HAS CMDLINE ARG", [](Call& call) { return yesNo(call.application().hasCmdLineArg(call.argument(1))); },
     nullptr},
};

const Command* findCommand(const wxString& command)
{
    for (const Command& row : kCommands) {
        // The comparison is exact and case-sensitive against the upper-cased command, so "stop
        // using all" selects "STOP USING ALL" and never the shorter "STOP USING".
        if (command == row.word)
            return &row;
    }
    return nullptr;
}

} // namespace

// Keeps references, so the host and the waiters must outlive the dispatcher.
CommandDispatcher::CommandDispatcher(ControlHost& host, Waiters& waiters) : host(host), waiters(waiters) {}

wxString CommandDispatcher::dispatch(const wxString& requestText, bool privileged, ListenFor*& waiter)
{
    const Request request = parseRequest(requestText);
    const Command* command = findCommand(request.command);
    // An unknown command answers at once and leaves the waiter untouched.
    if (command == nullptr)
        return wxString::Format(kUnknownRequest, request.text);
    // For example, CONFIG_READ_STRING of an ordinary key passes for anyone, while the same command
    // on the saved-passwords key answers permission denied unless the requester is privileged.
    if (command->needsPrivilege != nullptr && !privileged && command->needsPrivilege(request))
        return kPermissionDenied;
    // The Call refers to the local request and lives only for this handler call.
    Call call{host, waiters, request, privileged, waiter};
    return command->handler(call);
}
