// What a server names and says reaches the log, LIST and the client state as one line each,
// with no control character of its own: a peer can neither write a log record of its making
// nor send an escape sequence to the terminal that shows an answer. A control character
// becomes U+FFFD, and so does a byte that is not UTF-8, the rest of the name kept.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "ServedClient.h"
#include "fakeserver/DeviceMessages.h"

namespace {

const std::string kReplaced = "\xEF\xBF\xBD"; // U+FFFD
const std::string kForgedRecord = "2026-01-01 00:00:00 ERROR :forged";

struct HostileText {
    const char* name;
    std::string sent;
    std::string kept;
};

void PrintTo(const HostileText& text, std::ostream* out)
{
    *out << text.name;
}

// A control byte other than the line end, DEL, or a C1 control in UTF-8.
bool holdsControls(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f)
            return true;
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

bool hasLineStartingWith(const std::string& text, const std::string& start)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(start, 0) == 0)
            return true;
    }
    return false;
}

class ServerTextControls : public testing::TestWithParam<HostileText> {};

// The same text in a notice, a server message, a device's name and the server's name.
TEST_P(ServerTextControls, ReachTheLogAndTheAnswersAsOneLineWithoutControls)
{
    const HostileText& text = GetParam();
    fakeserver::HelloFields hello;
    hello.serial = "FAKE-X";
    hello.name = "server " + text.sent;
    ServedClient served(hello, {"address=1,vid=1d6b,pid=0104,product=device " + text.sent});
    served.startClient();
    served.sendToClient(fakeserver::buildServerNotice("notice " + text.sent));
    served.sendToClient(fakeserver::buildServerMessage("message " + text.sent));

    const std::function<std::string()> log = [&] { return served.log(); };
    const std::function<std::string()> list = [&] { return served.control("LIST"); };
    const std::function<std::string()> state = [&] { return served.control("GET CLIENT STATE"); };
    struct Place {
        const char* name;
        const std::function<std::string()>& shown;
        std::string expected;
    };
    const Place places[] = {
        {"notice", log, "INFO  :notice " + text.kept + "\n"},
        {"server message", log, "INFO  :message " + text.kept + " (127.0.0.1:"},
        {"device name in LIST", list, "--> device " + text.kept + " (fakehost.1)"},
        {"server name in LIST", list, "server " + text.kept + " (fakehost:"},
        {"device name in the client state", state, "product=\"device " + text.kept + "\""},
        {"server name in the client state", state, "serverName=\"server " + text.kept + "\""},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        EXPECT_TRUE(waitUntil([&] { return contains(place.shown(), place.expected); })) << place.shown();
    }
    const std::pair<const char*, const std::function<std::string()>&> wholes[] = {
        {"log", log}, {"LIST", list}, {"client state", state}};
    for (const auto& [name, shown] : wholes) {
        SCOPED_TRACE(name);
        const std::string whole = shown();
        EXPECT_FALSE(holdsControls(whole)) << whole;
        EXPECT_FALSE(hasLineStartingWith(whole, kForgedRecord)) << whole;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ServerTextControls,
    testing::Values(HostileText{"EscapeSequence", "red\x1b[31mtext", "red" + kReplaced + "[31mtext"},
                    HostileText{"LineEndAndForgedRecord", "line1\n" + kForgedRecord, "line1" + kReplaced + kForgedRecord},
                    HostileText{"CarriageReturn", "over\rwritten", "over" + kReplaced + "written"},
                    HostileText{"InvalidByte", "bad\xFFX", "bad" + kReplaced + "X"}),
    [](const testing::TestParamInfo<HostileText>& info) { return std::string(info.param.name); });

} // namespace
