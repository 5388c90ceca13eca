#include "app/ConfigStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <wx/filename.h>
#include <wx/fileconf.h>
#include <wx/debug.h>

#include "app/Log.h"
#include "app/SystemErrorText.h"
#include "app/UniqueFd.h"

namespace {

constexpr long localAndGlobalFiles = wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE;
const char* const sharedName = "qnui";

// "~" is expanded and "." and ".." are resolved, but environment variables are not: the
// path is taken as the user wrote it.
wxString absoluteConfigPath(const wxString& configPathOption)
{
    wxFileName name(configPathOption);
    name.MakeAbsolute();
    return name.GetFullPath();
}

// The parser asserts on a line with an empty entry name; in a file that users edit, that is
// damaged input (the line is dropped), not a fault of the program.
class UserFileParse {
public:
    UserFileParse() : previous(wxSetAssertHandler(nullptr)) {}
    ~UserFileParse() { wxSetAssertHandler(previous); }
    UserFileParse(const UserFileParse&) = delete;
    UserFileParse& operator=(const UserFileParse&) = delete;

private:
    wxAssertHandler_t previous;
};

// The error number of reading the whole of an existing file; 0 when it reads or is absent.
int readErrorOf(const wxString& path)
{
    const UniqueFd fd(::open(path.fn_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    char buffer[4096];
    ssize_t count;
    while ((count = read(fd.get(), buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
    }
    return count < 0 ? errno : 0;
}

std::unique_ptr<wxFileConfig> makeConfig(const wxString& appName, const wxString& localFile,
                                         const wxString& globalFile, long style)
{
    UserFileParse parse;
    // wxConvAuto: the encoding follows a byte-order mark, else UTF-8.
    auto config = std::make_unique<wxFileConfig>(appName, wxEmptyString, localFile, globalFile, style,
                                                 wxConvAuto());
    // The file holds saved passwords, the rendezvous pin and hook commands run as root.
    config->SetUmask(0077);
    // Values are data: a "$" in a password or a hook command stays as written.
    config->SetExpandEnvVars(false);
    return config;
}

} // namespace

ConfigStore::ConfigStore() = default;

ConfigStore::~ConfigStore()
{
    close();
}

wxString ConfigStore::open(const wxString& configPathOption, const wxString& executablePath)
{
    std::lock_guard lock(configLock);
    config.reset();
    if (!configPathOption.empty()) {
        configPath = absoluteConfigPath(configPathOption);
        if (isReadable(configPath))
            config = makeConfig(wxEmptyString, configPath, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
        QN_LOG_MESSAGE("Using config at %s", configPath);
        return configPath;
    }
    const wxFileName executable(executablePath);
    const wxFileName sharedFile(executable.GetPath(), sharedName, "ini");
    if (sharedFile.FileExists()) {
        // The shared file is only read; the per-user file named after the executable
        // overrides it and takes every write.
        configPath = sharedFile.GetFullPath();
        if (isReadable(wxFileConfig::GetLocalFileName(executable.GetName())))
            config = makeConfig(executable.GetName(), wxEmptyString, configPath, localAndGlobalFiles);
        QN_LOG_MESSAGE("Found config in executable path, using %s", configPath);
        return configPath;
    }
    configPath = wxFileConfig::GetLocalFileName(sharedName);
    if (isReadable(configPath))
        config = makeConfig(sharedName, wxEmptyString, wxEmptyString, localAndGlobalFiles);
    QN_LOG_MESSAGE("Using config at %s", configPath);
    return configPath;
}

// A writable file that exists but cannot be read would be replaced, settings, saved
// passwords and hooks lost, by the next write. Such a file is left alone: the store then
// gives the defaults and every write fails.
bool ConfigStore::isReadable(const wxString& writablePath)
{
    const int error = readErrorOf(writablePath);
    if (error == 0)
        return true;
    QN_LOG_ERROR("Cannot read config at %s (%s); settings will not be saved", writablePath, systemErrorText(error));
    return false;
}

void ConfigStore::close()
{
    std::lock_guard lock(configLock);
    if (config) {
        config->Flush();
        config.reset();
    }
}

wxString ConfigStore::path() const
{
    std::lock_guard lock(configLock);
    return configPath;
}

bool ConfigStore::configWriteString(const wxString& key, const wxString& value)
{
    std::lock_guard lock(configLock);
    return config && config->Write(key, value) && config->Flush();
}

bool ConfigStore::configWriteBool(const wxString& key, bool value)
{
    std::lock_guard lock(configLock);
    return config && config->Write(key, value) && config->Flush();
}

bool ConfigStore::configWriteInt(const wxString& key, int value, bool flush)
{
    std::lock_guard lock(configLock);
    return config && config->Write(key, value) && (!flush || config->Flush());
}

bool ConfigStore::lookupStringLocked(const wxString& key, wxString& value) const
{
    return config && config->Read(key, &value);
}

bool ConfigStore::lookupLongLocked(const wxString& key, long& value) const
{
    return config && config->Read(key, &value);
}

bool ConfigStore::configLookupString(const wxString& key, wxString& value)
{
    std::lock_guard lock(configLock);
    wxString stored;
    if (!lookupStringLocked(key, stored))
        return false;
    value = stored;
    return true;
}

wxString ConfigStore::configReadString(const wxString& key, const wxString& defaultValue)
{
    std::lock_guard lock(configLock);
    wxString stored;
    return lookupStringLocked(key, stored) ? stored : defaultValue;
}

long ConfigStore::configReadLong(const wxString& key, long defaultValue)
{
    std::lock_guard lock(configLock);
    long stored = 0;
    return lookupLongLocked(key, stored) ? stored : defaultValue;
}

int ConfigStore::configReadInt(const wxString& key, int defaultValue)
{
    std::lock_guard lock(configLock);
    long stored = 0;
    if (!lookupLongLocked(key, stored) || stored < INT_MIN || stored > INT_MAX)
        return defaultValue;
    return static_cast<int>(stored);
}

bool ConfigStore::configReadBool(const wxString& key, bool defaultValue)
{
    std::lock_guard lock(configLock);
    long stored = 0;
    return lookupLongLocked(key, stored) ? stored != 0 : defaultValue;
}

bool ConfigStore::configReadBoolDefaultFalse(const wxString& key)
{
    return configReadBool(key, false);
}

bool ConfigStore::configDeleteEntry(const wxString& key)
{
    std::lock_guard lock(configLock);
    return config && config->DeleteEntry(key, true);
}

bool ConfigStore::configDeleteGroup(const wxString& group)
{
    std::lock_guard lock(configLock);
    return config && config->DeleteGroup(group) && config->Flush();
}

bool ConfigStore::flush()
{
    std::lock_guard lock(configLock);
    return config && config->Flush();
}

bool ConfigStore::deleteAll()
{
    std::lock_guard lock(configLock);
    // Deleting reads the shared base file again.
    UserFileParse parse;
    return config && config->DeleteAll();
}
