#pragma once
// The bare gadget's endpoint 0: answers the host's enumeration from memory, enables the two
// isochronous endpoints when the host selects setting 1 and streams on them (FloorStream)
// until the host leaves that setting, resets or disconnects the device, or takes the
// configuration away. One stream is the whole run.

#include <cstdint>
#include <memory>
#include <string>

#include "baregadget/FloorStream.h"
#include "qngadget/RawGadgetIo.h"

namespace baregadget {

class BareGadget {
public:
    BareGadget(RawGadgetIo& io, std::uint8_t interval);
    ~BareGadget();
    BareGadget(const BareGadget&) = delete;
    BareGadget& operator=(const BareGadget&) = delete;

    // Takes events until the stream has ended; the stream's counts (FloorStream::lines()),
    // or "" with `error` set when Raw Gadget failed first.
    std::string serveOneStream(std::string& error);

private:
    enum class Answer { Answered, Refused, Failed };

    bool handleControl(const RawGadgetEvent& event, std::string& error);
    Answer answerStandard(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                          std::uint16_t length, std::string& error);
    Answer answerIn(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length,
                    std::string& error);
    int writeData(const std::uint8_t* data, std::size_t size, std::uint16_t length);
    Answer acknowledge(std::string& error);
    bool startStream(std::string& error);
    void endStream();

    RawGadgetIo& io;
    const std::uint8_t interval;
    std::uint8_t configuration = 0;
    std::uint8_t alternate = 0;
    int inHandle = -1;
    int outHandle = -1;
    std::unique_ptr<FloorStream> stream;
    std::string counts;
};

} // namespace baregadget
