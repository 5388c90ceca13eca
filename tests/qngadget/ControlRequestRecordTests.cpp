// Which server answers endpoint 0 acts on: only the one that a request of the host awaits,
// once.
#include <gtest/gtest.h>

#include <vector>

#include "qngadget/ControlRequestRecord.h"

namespace {

using Awaited = ControlRequestRecord::Awaited;
using transfer::SetupPacket;

const SetupPacket kDeviceDescriptor{0x80, 6, 0x0100, 0, 18};
const SetupPacket kConfigurationDescriptor{0x80, 6, 0x0200, 0, 9};
const SetupPacket kSetConfigurationOne{0x00, 9, 1, 0, 0};
const SetupPacket kSetConfigurationSeven{0x00, 9, 7, 0, 0};
const SetupPacket kVendorOutWithData{0x40, 0x42, 0, 0, 4};
const SetupPacket kVendorOutWithoutData{0x40, 0x42, 0, 0, 0};

// Takes the packet by value and changes only wLength, so the shared constants stay as they are;
// the cases use it for an echo that differs from its request in length alone (0xffff against 18)
// and for a second vendor request that asks 8 bytes instead of 4.
SetupPacket withLength(SetupPacket setup, std::uint16_t length)
{
    setup.wLength = length;
    return setup;
}

// One action against the record in a case. The fields expected and askedLength are read only for
// an Answer, and askedLength is the wLength of the asked request that take should report, not of
// the echo.
struct Step {
    enum class Kind { Ask, Answer, Clear };
    Kind kind;
    SetupPacket setup{};
    Awaited expected = Awaited::None;
    std::uint16_t askedLength = 0; // of the matched request
};

// Records the host's request; expected and askedLength keep their defaults, which an Ask never
// reads.
Step ask(const SetupPacket& setup)
{
    return {Step::Kind::Ask, setup};
}

// An echo handed to take, with the Awaited the record should report for it; askedLength defaults
// to 0, which is what a request without a data stage asked.
Step answer(const SetupPacket& echoed, Awaited expected, std::uint16_t askedLength = 0)
{
    return {Step::Kind::Answer, echoed, expected, askedLength};
}

// Drops whatever the record still awaits; its setup is left empty because Clear reads no packet.
Step clear()
{
    return {Step::Kind::Clear};
}

// A named sequence of steps, run against a record of its own so no case sees what an earlier one
// asked.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

} // namespace

TEST(ControlRequestRecord, AnAnswerIsTakenOnlyForTheRequestThatAwaitsIt)
{
    // Besides a duplicate echo, the cases below show that an echo is matched to a recorded request
    // even when its wLength differs (0xffff against 18), and that the match then reports the
    // recorded length. A read vendor request stays awaited after a descriptor request follows it,
    // while a second vendor request replaces it.
    const Case cases[] = {
        {"an answer nobody asked for", {answer(kDeviceDescriptor, Awaited::None)}},
        {"the open request's answer, then its duplicate",
         {ask(kDeviceDescriptor), answer(kDeviceDescriptor, Awaited::OpenRequest, 18),
          answer(kDeviceDescriptor, Awaited::None)}},
        {"a SET_CONFIGURATION echo while another request is open",
         {ask(kDeviceDescriptor), answer(kSetConfigurationOne, Awaited::None),
          answer(kDeviceDescriptor, Awaited::OpenRequest, 18)}},
        {"a configuration other than the one asked for",
         {ask(kSetConfigurationOne), answer(kSetConfigurationSeven, Awaited::None),
          answer(kSetConfigurationOne, Awaited::OpenRequest, 0)}},
        {"an echo of another wLength answers the host's own request",
         {ask(kDeviceDescriptor), answer(withLength(kDeviceDescriptor, 0xffff), Awaited::OpenRequest, 18)}},
        {"a request whose data stage was read, answered once",
         {ask(kVendorOutWithData), answer(kVendorOutWithData, Awaited::DataRead, 4),
          answer(kVendorOutWithData, Awaited::None)}},
        {"the host's next request ends the open one",
         {ask(kDeviceDescriptor), ask(kConfigurationDescriptor), answer(kDeviceDescriptor, Awaited::None),
          answer(kConfigurationDescriptor, Awaited::OpenRequest, 9)}},
        {"a request with data stage ends the open one too",
         {ask(kDeviceDescriptor), ask(kVendorOutWithData), answer(kDeviceDescriptor, Awaited::None),
          answer(kVendorOutWithData, Awaited::DataRead, 4)}},
        {"a request that stays open leaves the read one awaited",
         {ask(kVendorOutWithData), ask(kDeviceDescriptor), answer(kVendorOutWithData, Awaited::DataRead, 4),
          answer(kDeviceDescriptor, Awaited::OpenRequest, 18)}},
        {"the next request with data stage replaces the read one",
         {ask(withLength(kVendorOutWithData, 8)), ask(kVendorOutWithData),
          answer(kVendorOutWithData, Awaited::DataRead, 4), answer(kVendorOutWithData, Awaited::None)}},
        {"two records apart by wLength alone: the echoed wLength tells them apart",
         {ask(kVendorOutWithData), ask(kVendorOutWithoutData), answer(kVendorOutWithData, Awaited::DataRead, 4),
          answer(kVendorOutWithoutData, Awaited::OpenRequest, 0)}},
        {"nothing is awaited once cleared",
         {ask(kVendorOutWithData), ask(kDeviceDescriptor), clear(), answer(kDeviceDescriptor, Awaited::None),
          answer(kVendorOutWithData, Awaited::None)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlRequestRecord record;
        int index = 0;
        for (const Step& step : c.steps) {
            // The step's index goes into the trace, so a failed expectation names both the case
            // and the step within it.
            SCOPED_TRACE(index++);
            switch (step.kind) {
            case Step::Kind::Ask:
                record.asked(step.setup);
                break;
            case Step::Kind::Clear:
                record.clear();
                break;
            case Step::Kind::Answer: {
                // take consumes what it matches: a second echo of the same request returns
                // Awaited::None, as the duplicate cases expect.
                const ControlRequestRecord::Match match = record.take(step.setup);
                EXPECT_EQ(match.awaited, step.expected);
                // Without a match, asked carries no request, so only the Awaited value is checked.
                if (step.expected != Awaited::None) {
                    EXPECT_EQ(match.asked.bRequest, step.setup.bRequest);
                    // The length comes from the recorded request, not from the echo: an echo with
                    // wLength 0xffff still reports 18.
                    EXPECT_EQ(match.asked.wLength, step.askedLength);
                }
                break;
            }
            }
        }
    }
}
