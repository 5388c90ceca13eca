#pragma once
// The client driver of this machine: presents the bound server device through Raw Gadget.
// Its driver thread is the one consumer of the driver queue.

#include <thread>

#include "qngadget/ClientDriver.h"

class LinuxClientGadget : public ClientDriver {
public:
    explicit LinuxClientGadget(ClientDriverHost& host);
    ~LinuxClientGadget() override;

    bool start() override;
    void stop() override;
    void onSetDebugLevel(wxThreadEvent& event) override;

private:
    void driverThreadRoutine();
    void handleDeviceBindAckMsg(Message message, std::uint16_t connectionId);

    std::thread driverThread;
};
