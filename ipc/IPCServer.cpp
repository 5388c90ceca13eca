/*
 * Common base of the control servers: it keeps the paths, processor and stop notice. Its stop ends
 * the channel threads' waits and then gives the notice once.
 */
#include "ipc/IPCServer.h"

#include <utility>

#include "app/Platform.h"
#include "ipc/IPCPaths.h"

IPCPaths standardIPCPaths()
{
    return IPCPaths{platform().requestPipe, platform().responsePipe, kIpcSocketDirectory,
                    kIpcSocketPath};
}

IPCServer::IPCServer(IPCPaths paths, RequestProcessor processor, bool isService, StopNotice onStopping)
    : isService(isService), paths(std::move(paths)), processor(std::move(processor)),
      onStopping(std::move(onStopping))
{
}

IPCServer::~IPCServer() = default;

void IPCServer::stop()
{
    stopSignal.stop();
    // call_once gives one notice even when stop runs again, as from the control interface and then
    // the server's destructor.
    std::call_once(stopNoticeGiven, [this] {
        if (onStopping)
            onStopping();
    });
}
