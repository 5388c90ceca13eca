#include "qngadget/LinuxClientGadget.h"

#include <wx/log.h>

#include "qngadget/MessageTypes.h"
#include "qngadget/ProtocolMessages.h"

LinuxClientGadget::LinuxClientGadget(ClientDriverHost& host) : ClientDriver(host)
{
}

LinuxClientGadget::~LinuxClientGadget()
{
    stop();
}

bool LinuxClientGadget::start()
{
    driverThread = std::thread(&LinuxClientGadget::driverThreadRoutine, this);
    return true;
}

void LinuxClientGadget::stop()
{
    if (!driverThread.joinable())
        return;
    driverTxPut(protocol::buildHeaderOnly(MSG_DRIVER_QUIT, 0), kDriverQuitConnectionId);
    driverThread.join();
}

void LinuxClientGadget::onSetDebugLevel(wxThreadEvent&)
{
}

void LinuxClientGadget::driverThreadRoutine()
{
    for (;;) {
        DriverQueueEntry entry = driverTxBlockingTake();
        if (entry.message.empty())
            return;
        if (host.traceMessages())
            wxLogInfo("u->d:%02d %02d", entry.message.type(), entry.message.deviceAddress());
        switch (entry.message.type()) {
        case MSG_DRIVER_QUIT:
            return;
        case MSG_BIND_ACK:
            handleDeviceBindAckMsg(std::move(entry.message), entry.connectionId);
            break;
        default:
            break;
        }
    }
}

// Until this client can present devices, a bound device is handed back at once instead of
// staying bound to nobody.
void LinuxClientGadget::handleDeviceBindAckMsg(Message message, std::uint16_t connectionId)
{
    const std::uint32_t address = message.deviceAddress();
    wxLogError("Presenting USB devices is not built into this client yet; releasing device %u", address);
    handleDriverRxMsg(protocol::buildHeaderOnly(MSG_STOP_USING_DEVICE, address), connectionId);
}
