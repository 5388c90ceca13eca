#pragma once
// The client driver of this machine: presents one bound server device at a time to the
// USB host on the other side of the device controller, through Raw Gadget.
//
// Threads: the driver thread (the one consumer of the driver queue: binding, release and
// every server reply), while a device is presented the endpoint-0 thread (the host's
// requests) and endpoint 0's answer thread (EndpointZeroAnswers.h), one thread per
// enabled data endpoint, and the task thread for work that the endpoint-0 thread hands
// off. stop() ends and joins all of them.
//
// Locks, in this order: presentationLock (the presented device: the Raw Gadget file, the
// bind copy, the endpoint-0 threads) before endpointsMutex (the enabled endpoints) before
// an isochronous OUT endpoint's lock of its held packets before the lock of the requests
// sent (SentRequests) before the client driver's own locks. Nothing is called under the
// lock of the requests sent. The record of the host's control requests has a lock of its
// own, taken alone; the answer thread takes no lock of the gadget.
//
// The driver thread never waits for a message that a server has yet to send, so the
// replies that wait in the driver queue on their connections' budgets (ClientDriver.h)
// cannot hold up the thread that frees them. What the driver thread waits for ends without
// any further message: the locks above and the device map's are held only for work that
// itself waits for no message; stopping a presentation joins the endpoint-0 and endpoint
// threads, which their stop flags and the wake-up signal end wherever they wait (in Raw
// Gadget, on their queues, for the task thread); Raw Gadget's requests on the driver
// thread (the open, the configuration) wait for the kernel alone, as endpoint 0's answers,
// which wait for the host, go to the answer thread; and what goes to a server is
// queued on its connection without waiting. The only thread that waits on a budget is a
// connection's receive thread, and nothing waits for a receive thread but its connection's
// teardown, which closes the budget first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/MessageTable.h"
#include "qngadget/ActiveEndpoint.h"
#include "qngadget/ClientDriver.h"
#include "qngadget/ControlRequestRecord.h"
#include "qngadget/DescriptorWalk.h"
#include "qngadget/EndpointZeroAnswers.h"
#include "qngadget/GadgetPlatform.h"
#include "qngadget/GadgetTasks.h"
#include "qngadget/RawGadgetIo.h"
#include "qngadget/SentRequests.h"
#include "qngadget/TransferMessages.h"

class LinuxClientGadget : public ClientDriver {
public:
    LinuxClientGadget(ClientDriverHost& host, GadgetPlatform platform);
    ~LinuxClientGadget() override;

    bool start() override;
    void stop() override;
    void onSetDebugLevel(wxThreadEvent& event) override;

private:
    // --- Driver thread and presentation (LinuxClientGadget.cpp) ---
    void driverTxBlockingTake();
    using DriverEntry = void (LinuxClientGadget::*)(Message message, std::uint16_t connectionId);
    using DriverTable = MessageTable<DriverEntry>;
    static const DriverTable& driverTable();
    void handleDriverMessage(DriverQueueEntry entry);
    void handleDeviceBindAckMsg(Message message, std::uint16_t connectionId);
    void handleUnbindDeviceMsg(Message message, std::uint16_t connectionId);
    void handleForgetConnectionMsg(Message message, std::uint16_t connectionId);
    void replyToPresentedDevice(Message message, std::uint16_t connectionId);
    bool openAndRun(std::uint8_t speedByte);
    void releaseDevice(DeviceId device);
    void releasePresentedDevice();
    void stopPresentation(std::uint64_t presentation);
    void askServerToRelease(DeviceId device);
    void giveBack(DeviceId device);
    bool presenting() const { return !boundDevice.empty(); }
    usbdesc::DescriptorBlock descriptorBlock() const;

    // --- Endpoint 0 and configuration (GadgetEndpointZero.cpp) ---
    void ep0ThreadRoutine();
    void handleRawControlEvent(const RawGadgetEvent& event);
    void sendHeldIsoPackets(const transfer::SetupPacket& setup);
    void handleRawConnectEvent();
    void handleRawResetEvent(std::uint64_t presentation);
    void handleRawDisconnectEvent(std::uint64_t presentation);
    void startStopGadget();
    // Under presentationLock.
    using ReplyEntry = void (LinuxClientGadget::*)(Message message);
    using ReplyTable = MessageTable<ReplyEntry>;
    static const ReplyTable& replyTable();
    void translateToUDC(Message message);
    void handleClearHaltAck(Message message);
    void handleIsoAck(Message message);
    void handleBulkIntAck(Message message);
    void handleCtrlAck(Message message);
    void handleUnknownReply(Message message);
    void answerDeviceToHost(const transfer::ControlReply& reply, std::uint16_t asked);
    void answerEndedRequest(const transfer::ControlReply& reply);
    void finishStatusStage(const transfer::ControlReply& reply);
    // False when the change failed and the presentation ends.
    bool applyControlChange(const transfer::SetupPacket& setup);
    bool handleSetConfigurationAck(std::uint16_t value);
    bool handleSetInterfaceAck(std::uint8_t interface, std::uint8_t alternate);
    bool enableInterface(const usbdesc::Configuration& configuration, const usbdesc::Interface& interface);
    std::uint32_t nextEndpointTag(std::uint32_t handle);
    void shutdownAllEndpoints();
    void retireEndpoint(ActiveEndpoint& endpoint);
    // Hands a reply to its endpoint under endpointsMutex, with the request it answers; a reply
    // that answers nothing outstanding is dropped, and so is one that answers a request of
    // an endpoint that has been shut down.
    template <typename Reply, typename Handle>
    void toEndpoint(const std::optional<Reply>& reply, SentRequests::Kind kind, Handle handle);

    const GadgetPlatform platform;
    std::thread driverThread;
    // The driver thread's lines about what servers send, each kind at most once a second;
    // what was left out is counted when a connection goes.
    LogRateLimit unaskedBindAcks{"Bind acknowledgements not asked for", wxLOG_Warning};
    LogRateLimit unknownReplies{"Unhandled replies of the device presented", wxLOG_Error};
    LogRateLimit unaskedReplies{"Replies nobody asked for", wxLOG_Warning};
    LogRateLimit unaskedControlAnswers{"Control answers that no request awaits", wxLOG_Warning};

    mutable std::mutex presentationLock;
    std::unique_ptr<RawGadgetIo> rawGadget;  // open while a device is presented
    Message boundDevice;                     // copy of the bind acknowledgement
    DeviceId presentedDevice;                // the device that boundDevice binds
    std::uint64_t presentationCount = 0;     // names each presentation for the tasks
    std::chrono::microseconds intervalUnit{0}; // what the endpoints' bInterval counts
    std::atomic<bool> ep0StopRequested{false};
    std::atomic<bool> ep0Ended{false};
    std::thread ep0Thread;
    // Endpoint 0's answers to the host, while a device is presented.
    std::unique_ptr<EndpointZeroAnswers> ep0Answers;
    // The host's control requests whose answers are awaited.
    ControlRequestRecord controlRequests;
    std::uint8_t currentConfiguration = 0;
    std::uint32_t endpointsEnabled = 0; // numbers the endpoints' tags

    std::mutex endpointsMutex;
    std::map<std::uint32_t, std::shared_ptr<ActiveEndpoint>> endpoints; // by tag
    // What the endpoints, those shut down included, have asked of the server.
    SentRequests sentRequests;

    GadgetTasks tasks;
};
