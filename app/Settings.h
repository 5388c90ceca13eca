#pragma once
// The one list of the client's settings: each setting's name in code, its key in the
// configuration file, the form in which its readers take it, and the default they use. Code
// names a setting by its row (settings::autoFind), never by a key text of its own, so that a
// misspelt setting does not compile; Application reads and writes a row (readSetting,
// writeSetting, lookupSetting).
//
// Forms: Bool, Int, Long and Text are read with their default. A Flag holds "1" or "0" and is
// absent until first switched. A Format is a key with "%" fields, completed by settingKey:
// "%s" of an "/AutoShare/" key is the server part of buildServerKey, then the product id and
// the vendor id ("%d.%d") and the device address ("%u") in decimal; a client-hook key starts
// with the hook point's name, then the vendor id and the product id in four-digit lower-case
// hexadecimal, the device address and the server part. A Group is the path that holds keys
// named by the user or deleted whole.

#include <wx/string.h>

namespace settings {

struct Absent {};
inline constexpr Absent absent{};

struct BoolSetting {
    const char* path;
    bool defaultValue;
};
struct IntSetting {
    const char* path;
    int defaultValue;
};
struct LongSetting {
    const char* path;
    long defaultValue;
};
struct TextSetting {
    const char* path;
    const char* defaultValue;
};
struct FlagSetting {
    const char* path;
    Absent defaultValue;
};
struct FormatSetting {
    const char* path;
    Absent defaultValue;
};
struct GroupSetting {
    const char* path;
    Absent defaultValue;
};

// The deployment names its rendezvous server in "/Transport/TuvoriHostname".
inline constexpr const char* kDefaultRendezvousHost = "rendezvous.invalid";

// name, key, form, default at the readers
#define QN_SETTINGS_TABLE(ROW)                                                                    \
    ROW(autoFind, "/General/AutoFind", Bool, true)                                                \
    ROW(autoFindMulticastResponse, "/General/AutoFindMulticastResponse", Bool, false)             \
    ROW(bonjourLookupTimeout, "/General/BonjourLookupTimeout", Long, 4)                           \
    ROW(autoRefreshLookupPeriod, "/General/AutoRefreshLookupPeriod", Long, 30)                    \
    ROW(reverseLookup, "/General/ReverseLookup", Bool, false)                                     \
    ROW(sslReverseLookup, "/General/SSLReverseLookup", Bool, false)                               \
    ROW(reverseLookupPort, "/General/ReverseLookupPort", Long, 7573)                              \
    ROW(sslReverseLookupPort, "/General/SSLReverseLookupPort", Long, 7572)                        \
    ROW(sslPort, "/General/SSLPort", Text, "7574")                                                \
    ROW(sslCaFile, "/General/SSLCAFile", Text, "")                                                \
    ROW(sslClientCert, "/General/SSLClientCert", Text, "")                                        \
    ROW(clientId, "/General/ClientId", Text, "")                                                  \
    ROW(language, "/General/Language", Text, "EN-US")                                             \
    ROW(adminMode, "/General/AdminMode", Bool, true)                                              \
    ROW(rdpMode, "/General/RDPMode", Bool, false)                                                 \
    ROW(qualifyByName, "/General/QualifyByName", Bool, false)                                     \
    ROW(qualifyByInterface, "/General/QualifyByInterface", Bool, false)                           \
    ROW(qualifyNicknameByAddress, "/General/QualifyNicknameByAddress", Bool, false)               \
    ROW(qualifyNicknameBySerial, "/General/QualifyNicknameBySerial", Bool, true)                  \
    ROW(autoUseDelaySec, "/General/AutoUseDelaySec", Text, "0")                                   \
    ROW(retryAutoUseDelaySec, "/General/RetryAutoUseDelaySec", Text, "2")                         \
    ROW(presavedPasswords, "/General/PresavedPasswords", Text, "")                                \
    ROW(presavedPasswordEntries, "/General/PresavedPasswordEntries", Text, "")                    \
    ROW(manualHubs, "/Settings/ManualHubs", Text, "")                                             \
    ROW(compressionLimit, "/Transport/CompressionLimit", Int, 384)                                \
    ROW(pingInterval, "/Transport/PingInterval", Int, 3)                                          \
    ROW(pingTimeout, "/Transport/PingTimeout", Int, 10)                                           \
    ROW(tuvoriHostname, "/Transport/TuvoriHostname", Text, kDefaultRendezvousHost)                \
    ROW(tuvoriPort, "/Transport/TuvoriPort", Text, "443")                                         \
    ROW(tuvoriId, "/Transport/TuvoriId", Text, "")                                                \
    ROW(tuvoriPin, "/Transport/TuvoriPin", Text, "")                                              \
    ROW(autoShareAll, "/AutoShare/All", Flag, absent)                                             \
    ROW(autoShareServer, "/AutoShare/%s", Format, absent)                                         \
    ROW(autoShareDeviceOnPort, "/AutoShare/%s.%d.%d.%u", Format, absent)                          \
    ROW(autoShareDevice, "/AutoShare/%s.%d.%d", Format, absent)                                   \
    ROW(autoSharePort, "/AutoShare/%s.%u", Format, absent)                                        \
    ROW(autoShareGroup, "/AutoShare", Group, absent)                                              \
    ROW(clientHookDeviceOnPort, "/Events/%s.%04x.%04x.%u.%s", Format, absent)                     \
    ROW(clientHookDevice, "/Events/%s.%04x.%04x", Format, absent)                                 \
    ROW(clientHookServer, "/Events/%s.%s", Format, absent)                                        \
    ROW(clientHookGroup, "/Events", Group, absent)

#define QN_SETTING_CONSTANT(name, path, form, defaultValue) \
    inline constexpr form##Setting name{path, defaultValue};
QN_SETTINGS_TABLE(QN_SETTING_CONSTANT)
#undef QN_SETTING_CONSTANT

} // namespace settings

// A key of a Format row with its fields filled in.
template <typename... Fields>
wxString settingKey(const settings::FormatSetting& format, Fields... fields)
{
    return wxString::Format(format.path, fields...);
}

// The key of an entry in a Group row.
inline wxString settingKey(const settings::GroupSetting& group, const wxString& entry)
{
    return wxString(group.path) + "/" + entry;
}
