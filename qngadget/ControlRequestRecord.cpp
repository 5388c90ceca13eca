#include "qngadget/ControlRequestRecord.h"

namespace {

// The host's request stays open at the host while the server has yet to answer its stage.
bool staysOpen(const transfer::SetupPacket& setup)
{
    return setup.deviceToHost() || setup.wLength == 0;
}

bool sameRequest(const transfer::SetupPacket& asked, const transfer::SetupPacket& echoed)
{
    return asked.bmRequestType == echoed.bmRequestType && asked.bRequest == echoed.bRequest &&
           asked.wValue == echoed.wValue && asked.wIndex == echoed.wIndex;
}

bool matches(const std::optional<transfer::SetupPacket>& record, const transfer::SetupPacket& echoed)
{
    return record && sameRequest(*record, echoed);
}

} // namespace

void ControlRequestRecord::asked(const transfer::SetupPacket& setup)
{
    std::lock_guard<std::mutex> guard(lock);
    open.reset();
    if (staysOpen(setup))
        open = setup;
    else
        dataRead = setup;
}

// Both records can match when they differ in wLength alone: the echoed wLength decides,
// else the host's waiting request goes first.
ControlRequestRecord::Match ControlRequestRecord::take(const transfer::SetupPacket& echoed)
{
    std::lock_guard<std::mutex> guard(lock);
    const bool openMatches = matches(open, echoed);
    const bool dataReadMatches = matches(dataRead, echoed);
    const bool dataReadFirst =
        openMatches && dataReadMatches && dataRead->wLength == echoed.wLength && open->wLength != echoed.wLength;
    if (openMatches && !dataReadFirst) {
        const Match match{Awaited::OpenRequest, *open};
        open.reset();
        return match;
    }
    if (dataReadMatches) {
        const Match match{Awaited::DataRead, *dataRead};
        dataRead.reset();
        return match;
    }
    return {};
}

void ControlRequestRecord::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    open.reset();
    dataRead.reset();
}
