/*
 * Runs the client process from start to end. OnInitImpl either sends one control request and
 * exits, or refuses a second instance, optionally becomes a daemon, and then start() binds the
 * event handlers, installs the SIGTERM watcher and the log target, opens the configuration, checks
 * the kernel side and starts the IPC server, the console controller and the connection manager.
 * The device-side components are built in the constructor around the shared DeviceRecords, and
 * each gets lambdas back into this object, so the client driver is only created when one of them
 * first asks for it. Shutdown is a chain of posted events: the exit request stops the hook thread,
 * finishes power cycles and posts the first shutdown step, and the shutdown-complete handler tears
 * everything down and ends the main loop.
 */
#include "app/service/LocalApplication.h"

#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <wx/app.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include "app/ConsoleController.h"
#include "app/EventPayloads.h"
#include "app/FileCustomLog.h"
#include "app/Log.h"
#include "app/MemoryCustomLog.h"
#include "app/MessageTexts.h"
#include "app/Platform.h"
#include "app/PosixEventLog.h"
#include "app/ProductInfo.h"
#include "app/ServerKey.h"
#include "app/ThreadEvents.h"
#include "app/WorkerThreadLog.h"
#include "app/service/ClientStateDocument.h"
#include "app/service/Daemon.h"
#include "ipc/ControlClient.h"
#include "net/ConnectionManager.h"
#include "qngadget/LinuxClientGadget.h"
#include "qngadget/ProtocolHandler.h"
#include "qngadget/RawGadgetIo.h"
#include "qngadget/RawGadgetSetup.h"

namespace {

// The identity stays valid for as long as the system logger uses it.
const char kSyslogIdentity[] = "Quorlan Client";

// The kernel's virtual USB host is usable when its driver is present and its control
// files can be used.
bool isKernelSideUsable()
{
    // All four checks must pass. access() tests against the real user ID, so a non-root user who
    // has been given these files counts as usable without sudo.
    return access("/sys/bus/platform/drivers/vhci_hcd", F_OK) == 0 &&
           access("/sys/devices/platform/vhci_hcd/attach", W_OK) == 0 &&
           access("/sys/devices/platform/vhci_hcd/detach", W_OK) == 0 &&
           access("/sys/devices/platform/vhci_hcd/status", R_OK) == 0;
}

bool isPrivileged()
{
    // Effective user ID 0 counts as privileged.
    return geteuid() == 0;
}

wxString absolutePath(const wxString& path)
{
    // MakeAbsolute resolves against the current working directory, so it must run before the
    // daemon changes that directory.
    wxFileName name(path);
    name.MakeAbsolute();
    return name.GetFullPath();
}

std::int64_t steadyMilliseconds()
{
    // Steady time, unaffected by wall-clock changes; DeviceUse receives this as its clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t epochMicroseconds()
{
    // Wall-clock microseconds since the epoch; DebugMode receives this as its time source.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Members are built in declaration order (delayedActions, hookThread, deviceRecords, autoUse,
// ...), so every component finds the components it takes by reference already constructed.
LocalApplication::LocalApplication()
    : deviceRecords([this](const ConnectionState& record, const DeviceEvent& device) {
          autoUse.handleFreeDevice(record, device);
      }),
      autoUse(*this, deviceRecords, delayedActions,
              [this](const ConnectionEvent& connection) { return serverKeyOf(connection); }),
      autoUseSwitches(*this, deviceRecords, autoUse,
                      [this](const ConnectionEvent& connection) { return serverKeyOf(connection); }),
      clientHooks(*this),
      // The key of the saved passwords lives beside the configuration file, outside it.
      savedPasswords(*this, [this] { return config.path().empty() ? wxString() : config.path() + ".key"; }),
      deviceUse(DeviceUse::Context{
          *this, deviceRecords, autoUse, clientHooks, hookThread, savedPasswords,
          [this](const ConnectionEvent& connection) { return serverKeyOf(connection); },
          [this] {
              // This is the driver-ready callback of DeviceUse. It creates the driver on first
              // need and reports whether one now exists; creation can fail and leave the slot
              // empty.
              createClientDriver();
              return clientDriver.load() != nullptr;
          },
          [this] {
              // The atomic slot is loaded once, so the null check and the call use the same
              // pointer.
              const ClientDriver* driver = clientDriver.load();
              return driver != nullptr ? driver->presentedDevices() : std::vector<DeviceId>{};
          },
          [this] { return options.admin || options.daemon; },
          steadyMilliseconds}),
      deviceCommands(*this, deviceRecords, delayedActions, [this] { createClientDriver(); }),
      settingsEvents(SettingsEvents::Context{*this, deviceRecords, traceMessagesOn,
                                             [this] { return devicesPresented(); }}),
      debugMode(DebugMode::Context{
          [this] { return connectionManager ? connectionManager->connectionCount() : 0; },
          [this] { createClientDriver(); }, epochMicroseconds})
{
}

LocalApplication::~LocalApplication()
{
    // The hook thread and the action timer are stopped before any member is destroyed, so neither
    // runs work against parts that are already gone.
    hookThread.stop();
    delayedActions.stop();
    sigtermWatcher.stop();
    closeEventSink();
    // The log targets unbind from the application object, which must still exist then.
    if (activeLog != nullptr && wxLog::GetActiveTarget() == activeLog) {
        // The log target is only taken back if it is still the one installed by installLogTarget.
        // Worker relaying stops before the target is deleted, and SetActiveTarget(nullptr) hands
        // back the old target for deletion.
        stopRelayingWorkerLogs();
        wxLog::FlushActive();
        delete wxLog::SetActiveTarget(nullptr);
    }
}

bool LocalApplication::OnInitImpl()
{
    // Control mode never runs the service. It returns false, so the process ends with the exit
    // code set by runControlMode.
    if (!options.controlCommand.empty())
        return runControlMode();
    if (refuseSecondInstance())
        return false;
    // Only daemon mode leaves the terminal. On failure, failStartUp has already set exit code 1.
    if (options.daemon && !leaveTerminal())
        return false;
    return start();
}

// A control request runs no service: SIGTERM ends it as it ends any command-line tool.
bool LocalApplication::runControlMode()
{
    SigtermWatcher::uninstall();
    wxString answer;
    wxString error;
    if (sendIPCRequest(options.controlCommand, answer, error)) {
        responseOutputter(answer);
        // The answer decides the exit status. Status 2 means the request itself could not be sent
        // or answered.
        platform().exitCode = controlExitStatus(answer);
    } else {
        responseOutputter(error);
        platform().exitCode = 2;
    }
    // Always false, so the event loop is never entered in control mode.
    return false;
}

// True when another instance already runs; it has been told or the refusal printed.
bool LocalApplication::refuseSecondInstance()
{
    wxString answer;
    wxString error;
    // With no answer, no instance is listening, and start-up goes on.
    if (!sendIPCRequest("IS SERVICE", answer, error))
        return false;

    const wxString displayName = makeProductDisplayName();
    // There are three cases. A second daemon only logs. An interactive start against a running
    // service prints how to use control mode. An interactive start against another interactive
    // instance asks that instance to show itself, and the answer is ignored.
    if (options.daemon) {
        QN_LOG_ERROR("An instance of %s service is already running!", displayName);
    } else if (answer == "TRUE") {
        responseOutputter(wxString::Format(
            "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.",
            displayName, invokedAs));
    } else {
        wxString ignored;
        sendIPCRequest("SHOW", ignored, error);
    }
    return true;
}

// The daemon checks privileges and Raw Gadget while it can still print to the terminal,
// then leaves it.
bool LocalApplication::leaveTerminal()
{
    // Root is only required when the kernel side is not already usable by this user.
    if (!isKernelSideUsable() && !isPrivileged()) {
        responseOutputter("Please run with sudo");
        failStartUp();
        return false;
    }
    // Raw Gadget is bound and closed once, so its failure can still be printed before the process
    // leaves the terminal.
    if (!bindAndCloseRawGadget()) {
        const wxString reason = rawGadgetSetupError();
        responseOutputter(reason);
        QN_LOG_ERROR("Error pre-loading client driver, %s", reason);
        failStartUp();
        return false;
    }
    // The working directory becomes "/", so paths given relative to it are fixed now.
    if (!options.configPath.empty())
        options.configPath = absolutePath(options.configPath);
    if (!options.logTarget.empty() && options.logTarget != kSystemLoggerTarget)
        options.logTarget = absolutePath(options.logTarget);
    // becomeDaemon gets invokedAs; the shutdown handler passes the same name to
    // removeDaemonPidFile.
    if (!becomeDaemon(invokedAs)) {
        failStartUp();
        return false;
    }
    return true;
}

bool LocalApplication::start()
{
    // Handlers are bound first, so the exit request that the SIGTERM callback posts has a handler
    // to reach.
    bindEventHandlers(true);
    // The signal callback only writes to syslog and posts an event; the shutdown itself runs on
    // the main thread in handleAppExitRequest.
    sigtermWatcher.start([] {
        syslog(LOG_INFO, "%s", "Caught SIGTERM, shutting down client");
        postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload{});
    });
    // The log target is installed before the banner and every QN_LOG call below, so those lines
    // reach the chosen target.
    installLogTarget();
    logStartBanner();
    // The configuration is opened before applyStartSettings, which reads the language, auto-find,
    // RDP and admin settings from it.
    config.open(options.configPath, executablePath);
    applyStartSettings();
    // In daemon mode this repeats the checks already made by leaveTerminal, now with the log
    // target in place.
    if (!checkPrivilegeAndRawGadget()) {
        failStartUp();
        return false;
    }
    // The qualification flags are read once here, and buildServerKey applies them to every server
    // key from then on.
    qualifyByName = readSetting(settings::qualifyByName);
    qualifyByInterface = readSetting(settings::qualifyByInterface);
    // A failed IPC start is fatal only for the daemon; an interactive instance goes on without a
    // control interface.
    if (!startIPCServer() && options.daemon) {
        responseOutputter(wxString::Format("%s cannot be started", makeProductDisplayName()));
        failStartUp();
        return false;
    }
    // The controller is created before the connection manager exists but is only started after it.
    startConsoleController();
    startConnectionManager();
    controller->start();
    return true;
}

// The handlers come off the global event handler while it still exists: the framework
// deletes the application object only after it has forgotten it.
void LocalApplication::failStartUp()
{
    bindEventHandlers(false);
    platform().exitCode = 1;
}

void LocalApplication::bindEventHandlers(bool bind)
{
    // The device side's and the settings' components bind their own handlers.
    static const EventBinding<LocalApplication> bindings[] = {
        {EVT_APP_EXIT_REQUEST, &LocalApplication::handleAppExitRequest},
        {EVT_APP_SHUTDOWN_COMPLETE, &LocalApplication::handleAppShutdownComplete},
        {EVT_FRONT_END_142, &LocalApplication::relayFrontEndEvent},
        {EVT_FRONT_END_155, &LocalApplication::ignoreFrontEndEvent},
    };
    // Unbinding uses the same table, so one list serves both directions, and every component
    // follows the same flag.
    if (bind)
        events.bind(this, bindings);
    else
        events.unbind();
    deviceRecords.bindEventHandlers(bind);
    deviceUse.bindEventHandlers(bind);
    autoUseSwitches.bindEventHandlers(bind);
    deviceCommands.bindEventHandlers(bind);
    settingsEvents.bindEventHandlers(bind);
    debugMode.bindEventHandlers(bind);
}

void LocalApplication::installLogTarget()
{
    // There are three targets: a named file; the system logger, when it is named or in daemon
    // mode; otherwise an in-memory log.
    if (!options.logTarget.empty() && options.logTarget != kSystemLoggerTarget) {
        auto* fileLog = new FileCustomLog(options.logTarget);
        fileLog->openLogFile();
        activeLog = fileLog;
    } else if (!options.logTarget.empty() || options.daemon) {
        openlog(kSyslogIdentity, LOG_CONS, 0);
        activeLog = new PosixEventLog(platform().isAndroid != 0);
    } else {
        activeLog = new MemoryCustomLog();
    }
    // SetActiveTarget returns the previous target, which is deleted here. activeLog stays
    // installed until the destructor or shutdown flushes it.
    delete wxLog::SetActiveTarget(activeLog);
    relayWorkerLogsTo(activeLog);
}

void LocalApplication::logStartBanner()
{
    QN_LOG_MESSAGE("%s %s starting (Compiled: %s %s)", makeProductDisplayName(), kClientVersion,
                   __DATE__, __TIME__);
    if (platform().isAndroid)
        QN_LOG_MESSAGE("Android detected");
    else
        QN_LOG_MESSAGE("Client OS is %s", wxGetOsDescription());
}

void LocalApplication::applyStartSettings()
{
    // A language from the command line wins over the saved one.
    setCurrentLanguage(!options.language.empty()
                           ? options.language
                           : readSetting(settings::language));
    // Turning auto-find off on the command line is written to the settings, not only applied to
    // this run.
    if (!options.autoFind)
        writeSetting(settings::autoFind, false);
    rdpMode = readSetting(settings::rdpMode);
    if (rdpMode)
        QN_LOG_MESSAGE("RDP Mode");
    initAdminIfSet();
}

bool LocalApplication::initAdminIfSet()
{
    // The saved setting is only consulted when the command line did not ask for admin mode. Either
    // source can turn it on, and neither turns it off.
    if (!options.admin)
        options.admin = readSetting(settings::adminMode);
    if (options.admin)
        QN_LOG_MESSAGE("Administrator mode");
    return options.admin;
}

bool LocalApplication::checkPrivilegeAndRawGadget()
{
    // A privilege failure does not return at once, so the Raw Gadget check still runs and its
    // reason is printed too.
    bool allowed = true;
    if (!isKernelSideUsable() && !isPrivileged()) {
        responseOutputter("Please run with sudo");
        allowed = false;
    }
    if (!bindAndCloseRawGadget()) {
        const wxString reason = rawGadgetSetupError();
        responseOutputter(reason);
        QN_LOG_ERROR("Error preloading client driver, %s", reason);
        return false;
    }
    return allowed;
}

bool LocalApplication::startIPCServer()
{
    // The interface is only kept if it starts; after a failed start the pointer is left empty.
    controlInterface = std::make_unique<ControlInterface>(*this, standardIPCPaths(), options.daemon);
    if (!controlInterface->start()) {
        controlInterface.reset();
        return false;
    }
    QN_LOG_MESSAGE("IPC available at %s", platform().requestPipe);
    return true;
}

void LocalApplication::startConsoleController()
{
    controller = std::make_unique<ConsoleController>(options.logTarget, this, options.admin);
    if (options.daemon)
        QN_LOG_MESSAGE("%s is running as a service", makeProductDisplayName());
}

void LocalApplication::startConnectionManager()
{
    // The factory gets the driver slot, not a driver, so handlers see a driver created later and
    // see null after release. The retry delay is computed each time the lambda is called.
    connectionManager = std::make_unique<ConnectionManager>(
        this, ProtocolHandler::factory(clientDriver, [this] { return std::chrono::seconds(retryDelaySeconds(*this)); }));
}

void LocalApplication::createClientDriver()
{
    // At most one driver is held in the slot; a call while one is loaded does nothing.
    if (clientDriver.load() != nullptr)
        return;
    auto* driver = new LinuxClientGadget(*this, GadgetPlatform{openRawGadget, udcDriverName(), udcDeviceName()});
    // The driver is bound and placed in the slot before start() is called.
    driver->bindAll();
    clientDriver.store(driver);
    if (driver->start())
        return;
    // Nobody may reach the driver once it is being deleted.
    clientDriver.store(nullptr);
    delete driver;
    const wxString name = makeProductDisplayName();
    responseOutputter(wxString::Format(
        "The %s drivers could not be loaded.\n\nTry rebooting your machine and running %s again.", name, name));
}

std::size_t LocalApplication::devicesPresented() const
{
    const ClientDriver* driver = clientDriver.load();
    return driver != nullptr ? driver->devicesInUse() : 0;
}

void LocalApplication::releaseClientDriver()
{
    // exchange empties the slot in one step. A second release finds null and returns, and readers
    // of the slot no longer get this driver. Teardown order is unbind, stop, delete.
    ClientDriver* driver = clientDriver.exchange(nullptr);
    if (driver == nullptr)
        return;
    driver->unbindAll();
    driver->stop();
    delete driver;
}

void LocalApplication::handleAppExitRequest(wxThreadEvent& event)
{
    // An event without the expected payload is ignored.
    auto request = payloadOf<AppExitRequestPayload>(event);
    if (!request)
        return;
    // A second request while the first one is under way does not start the chain again.
    if (exitRequested)
        return;
    exitRequested = true;
    // No hook holds up the exit: the waiting ones are dropped, the running one ends now.
    hookThread.stop();
    // For example: with a driver, the chain begins by shutting the driver down; with no driver but
    // a connection manager, it goes straight to stopping lookups; with neither, shutdown completes
    // at once.
    ClientDriver* driver = clientDriver.load();
    // The console answers the question itself, so the exit goes on after it.
    if (request->ask && driver != nullptr && driver->devicesInUse() != 0)
        askQuestion(translate("QUIT_WHILE_USING_MSG"));
    // The device side lets go of its devices first; the connection manager then stops the
    // lookups and the connections and completes the shutdown. Ports still off in a power
    // cycle are switched on before any of that.
    const int next = driver != nullptr ? EVT_SHUTDOWN_DRIVER
                     : connectionManager ? EVT_SHUTDOWN_LOOKUPS
                                         : EVT_APP_SHUTDOWN_COMPLETE;
    // The chosen step is posted only once finishPowerCycles calls back.
    deviceCommands.finishPowerCycles([next] { postEvent(next); });
}

void LocalApplication::handleAppShutdownComplete(wxThreadEvent&)
{
    // Handlers come off first, so events posted during teardown reach no handler here.
    bindEventHandlers(false);
    if (controlInterface) {
        controlInterface->stop();
        controlInterface.reset();
    }
    sigtermWatcher.stop();
    if (controller) {
        controller->stop();
        controller.reset();
    }
    connectionManager.reset();
    // Every connection has gone, so no protocol handler can reach the driver any more.
    releaseClientDriver();
    // The action timer stops again (the destructor stops it too). The settings are flushed before
    // a requested delete-all, and the store is closed last.
    delayedActions.stop();
    config.flush();
    if (deleteConfigOnExit)
        config.deleteAll();
    config.close();
    // The pid file named after invokedAs is removed only in daemon mode, which created it.
    if (options.daemon)
        removeDaemonPidFile(invokedAs);
    // Later posts find no handler to reach; the event loop ends after this handler.
    closeEventSink();
    wxLog::FlushActive();
    // The log is flushed before the loop ends, so the final lines are written.
    wxTheApp->ExitMainLoop();
}

void LocalApplication::relayFrontEndEvent(wxThreadEvent& event)
{
    // Answers the sender with the reply event, sent from the application. A sender that is not an
    // event handler only fails the check and gets no answer.
    auto* target = wxDynamicCast(event.GetEventObject(), wxEvtHandler);
    wxCHECK_RET(target != nullptr, "front-end event without a handler to answer");
    auto* answer = new wxThreadEvent(wxEVT_THREAD, EVT_FRONT_END_143);
    answer->SetEventObject(wxTheApp);
    // QueueEvent takes ownership of the heap-allocated event.
    target->QueueEvent(answer);
}

// Bound so the event is consumed; it is deliberately left unhandled beyond that.
void LocalApplication::ignoreFrontEndEvent(wxThreadEvent&)
{
}

void LocalApplication::responseOutputter(const wxString& text) const
{
    ::responseOutputter(text, options.redirectPath, options.daemon);
}

bool LocalApplication::configWriteString(const wxString& key, const wxString& value)
{
    return config.configWriteString(key, value);
}

bool LocalApplication::configWriteBool(const wxString& key, bool value)
{
    return config.configWriteBool(key, value);
}

bool LocalApplication::configWriteInt(const wxString& key, int value, bool flush)
{
    return config.configWriteInt(key, value, flush);
}

bool LocalApplication::configLookupString(const wxString& key, wxString& value)
{
    return config.configLookupString(key, value);
}

wxString LocalApplication::configReadString(const wxString& key, const wxString& defaultValue)
{
    return config.configReadString(key, defaultValue);
}

long LocalApplication::configReadLong(const wxString& key, long defaultValue)
{
    return config.configReadLong(key, defaultValue);
}

int LocalApplication::configReadInt(const wxString& key, int defaultValue)
{
    return config.configReadInt(key, defaultValue);
}

bool LocalApplication::configReadBool(const wxString& key, bool defaultValue)
{
    return config.configReadBool(key, defaultValue);
}

bool LocalApplication::configDeleteEntry(const wxString& key)
{
    return config.configDeleteEntry(key);
}

bool LocalApplication::configDeleteGroup(const wxString& group)
{
    return config.configDeleteGroup(group);
}

bool LocalApplication::traceMessages() const
{
    // An atomic read, so threads other than the main one can ask.
    return traceMessagesOn.load();
}

ConnectionManager* LocalApplication::getConnectionManager()
{
    return connectionManager.get();
}

std::optional<DeviceDescription> LocalApplication::findDeviceDescription(DeviceId device)
{
    return deviceRecords.findDeviceDescription(device);
}

std::optional<DeviceHubDetails> LocalApplication::findDeviceDetails(DeviceId device)
{
    return deviceRecords.findDeviceDetails(device);
}

void LocalApplication::readRecords(const std::function<void(const ConnectionStates&)>& reader)
{
    // The reader only sees the records for the duration of withRecords.
    deviceRecords.withRecords([&](const ConnectionStates& records) { reader(records); });
}

wxString LocalApplication::clientStateDocument(PinDisplay pins)
{
    // The document is built inside withRecords, from the records as they stand during that call.
    return deviceRecords.withRecords([this, pins](const ConnectionStates& records) {
        return buildClientStateDocument(
            records, *this, [this](const ConnectionEvent& connection) { return serverKeyOf(connection); }, pins);
    });
}

bool LocalApplication::configReadBoolDefaultFalse(const wxString& key)
{
    return config.configReadBoolDefaultFalse(key);
}

wxString LocalApplication::getConnectionIpAsString(std::uint16_t connectionId)
{
    // Without a connection manager, both lookups give an empty string.
    return connectionManager ? connectionManager->getConnectionAddress(connectionId) : wxString();
}

wxString LocalApplication::getSslPeerInfoString(std::uint16_t connectionId)
{
    return connectionManager ? connectionManager->getPeerCertificateInfo(connectionId) : wxString();
}

wxString LocalApplication::getLogPath()
{
    return options.logTarget;
}

bool LocalApplication::hasCmdLineArg(const wxString&)
{
    // Always false: no command-line argument is reported through this interface.
    return false;
}

wxString LocalApplication::serverKeyOf(const ConnectionEvent& connection) const
{
    // The key depends on qualifyByName and qualifyByInterface as read in start().
    return buildServerKey(connection.serverName, connection.serverSerial, connection.interfaceName);
}

wxString LocalApplication::buildServerKey(const wxString& serverName, const wxString& serverSerial,
                                          const wxString& interfaceName) const
{
    return ::buildServerKey(serverName, serverSerial, interfaceName, qualifyByName,
                            qualifyByInterface);
}
