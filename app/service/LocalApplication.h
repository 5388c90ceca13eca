#pragma once
// The application object: the process's start-up, its event handlers and its shutdown,
// and the Application services that every subsystem reaches.

#include <atomic>
#include <memory>
#include <wx/event.h>
#include <wx/log.h>

#include "app/ThreadEvents.h"
#include "app/ActionTimer.h"
#include "app/Application.h"
#include "app/ConfigStore.h"
#include "app/Controller.h"
#include "app/service/AutoUse.h"
#include "app/service/AutoUseSwitches.h"
#include "app/service/ClientHooks.h"
#include "app/service/CommandLine.h"
#include "app/service/DebugMode.h"
#include "app/service/DeviceCommands.h"
#include "app/service/DeviceRecords.h"
#include "app/service/DeviceUse.h"
#include "app/service/HookThread.h"
#include "app/service/SavedPasswords.h"
#include "app/service/SettingsEvents.h"
#include "app/service/SigtermWatcher.h"
#include "ipc/ControlHost.h"
#include "ipc/ControlInterface.h"
#include "qngadget/ClientDriver.h"
#include "qngadget/ClientDriverHost.h"

class ConnectionManager;

class LocalApplication : public Application, public ClientDriverHost, public ControlHost {
public:
    LocalApplication();
    ~LocalApplication() override;

    // The whole start-up after the command line has been parsed: control mode, the
    // single-instance check, daemon mode, then start(). False ends the process before the
    // event loop with the status in the platform record.
    bool OnInitImpl();

    // Application
    bool configWriteString(const wxString& key, const wxString& value) override;
    bool configWriteBool(const wxString& key, bool value) override;
    bool configWriteInt(const wxString& key, int value, bool flush) override;
    bool configLookupString(const wxString& key, wxString& value) override;
    wxString configReadString(const wxString& key, const wxString& defaultValue) override;
    long configReadLong(const wxString& key, long defaultValue) override;
    int configReadInt(const wxString& key, int defaultValue) override;
    bool configReadBool(const wxString& key, bool defaultValue) override;
    bool configDeleteEntry(const wxString& key) override;
    bool configDeleteGroup(const wxString& group) override;
    wxString getConnectionIpAsString(std::uint16_t connectionId) override;
    wxString getSslPeerInfoString(std::uint16_t connectionId) override;
    wxString getLogPath() override;
    bool hasCmdLineArg(const wxString& name) override;

    // ClientDriverHost
    bool traceMessages() const override;
    ConnectionManager* getConnectionManager() override;
    std::optional<DeviceDescription> findDeviceDescription(DeviceId device) override;
    std::optional<DeviceHubDetails> findDeviceDetails(DeviceId device) override;

    // ControlHost
    Application& application() override { return *this; }
    void readRecords(const std::function<void(const ConnectionStates&)>& reader) override;
    wxString serverKey(const ConnectionEvent& connection) override { return serverKeyOf(connection); }
    bool isService() const override { return options.daemon; }
    bool autoFindDefault() const override { return options.autoFind; }
    bool preferIPv6() const override { return options.preferIPv6; }
    wxString programName() const override { return invokedAs; }
    void setDeleteConfigOnExit() override { deleteConfigOnExit = true; }
    wxString clientStateDocument(PinDisplay pins) override;

    bool configReadBoolDefaultFalse(const wxString& key);
    wxString buildServerKey(const wxString& serverName, const wxString& serverSerial,
                            const wxString& interfaceName) const;

    // Prints an answer or a start-up message where the command line says.
    void responseOutputter(const wxString& text) const;

protected:
    // The command line as parsed by the event-loop library, filled by the console
    // application before OnInitImpl runs.
    StartOptions options;
    // The program as it was invoked (the first argument).
    wxString invokedAs;
    wxString executablePath;

private:
    bool runControlMode();
    bool refuseSecondInstance();
    bool leaveTerminal();
    bool start();
    void bindEventHandlers(bool bind);
    void installLogTarget();
    void logStartBanner();
    void applyStartSettings();
    bool initAdminIfSet();
    bool checkPrivilegeAndRawGadget();
    bool startIPCServer();
    void startConsoleController();
    void startConnectionManager();
    void failStartUp();
    // Main thread: builds and starts the client driver unless there is one.
    void createClientDriver();
    void releaseClientDriver();
    // How many devices the client driver presents; 0 without a driver.
    std::size_t devicesPresented() const;
    wxString serverKeyOf(const ConnectionEvent& connection) const;

    void handleAppExitRequest(wxThreadEvent& event);
    void handleAppShutdownComplete(wxThreadEvent& event);
    void relayFrontEndEvent(wxThreadEvent& event);
    void ignoreFrontEndEvent(wxThreadEvent& event);

    bool qualifyByName = false;
    bool qualifyByInterface = false;
    bool deleteConfigOnExit = false;
    bool rdpMode = false;
    bool exitRequested = false;
    BoundEventTable<LocalApplication> events;

    ConfigStore config;
    std::unique_ptr<ControlInterface> controlInterface;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<ConnectionManager> connectionManager;
    // Created on first need; the connections' protocol handlers reach it through this slot.
    ClientDriverSlot clientDriver{nullptr};
    std::atomic<bool> traceMessagesOn{false};
    wxLog* activeLog = nullptr;
    SigtermWatcher sigtermWatcher;

    // The device side of the application: the timer of its delayed actions, the hook thread
    // and the records first, as the others use them. The two threads are stopped before the
    // others go.
    ActionTimer delayedActions;
    HookThread hookThread;
    DeviceRecords deviceRecords;
    AutoUse autoUse;
    AutoUseSwitches autoUseSwitches;
    ClientHooks clientHooks;
    SavedPasswords savedPasswords;
    DeviceUse deviceUse;
    DeviceCommands deviceCommands;
    SettingsEvents settingsEvents;
    DebugMode debugMode;
};
