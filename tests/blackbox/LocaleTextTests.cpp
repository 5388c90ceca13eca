// Texts that cross the client's character set: a server's notices and messages are logged
// as they were sent, and a hook whose command names a path outside ASCII runs, under the
// plain C locale and under a UTF-8 one alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "ServedClient.h"
#include "fakeserver/DeviceMessages.h"

namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";
const std::string kAccent = "\xC3\xA9";

// Sets an environment variable, or removes it, for one test, and puts it back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name(name)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (saved)
            setenv(name, saved->c_str(), 1);
        else
            unsetenv(name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name;
    std::optional<std::string> saved;
};

TEST(LocaleTexts, ServerTextsAreLoggedAsSentAndHooksRunUnderEveryLocale)
{
    for (const char* language : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(language);
        const ScopedVariable all("LC_ALL", std::nullopt);
        const ScopedVariable characters("LC_CTYPE", std::nullopt);
        const ScopedVariable lang("LANG", std::string(language));
        TempDir paths;
        const std::string touched = paths.file("f" + kAccent + kEmoji);
        ServedClient served("FAKE-L", {"address=1,vid=1d6b,pid=0104,product=Loopback"});
        served.startClient("[Events]\nonClientBeforeBind.FAKE-L=touch '" + touched + "'\n");

        // One byte that is no UTF-8 becomes U+FFFD.
        served.sendToClient(fakeserver::buildServerNotice("Notice f" + kAccent + kEmoji + " \xFF end"));
        served.sendToClient(fakeserver::buildServerMessage("Message f" + kAccent + kEmoji));
        EXPECT_TRUE(waitUntil([&] { return contains(served.log(), "Notice f" + kAccent + kEmoji + " \xEF\xBF\xBD end"); }))
            << served.log();
        EXPECT_TRUE(waitUntil([&] { return contains(served.log(), "Message f" + kAccent + kEmoji + " (127.0.0.1:"); }))
            << served.log();

        EXPECT_TRUE(waitUntil([&] { return contains(served.control("LIST"), "Loopback (fakehost.1)"); }));
        EXPECT_EQ(served.control("USE,fakehost.1"), "OK") << served.log();
        EXPECT_TRUE(fileExists(touched)) << served.log();
        EXPECT_TRUE(contains(served.log(), touched + "'\" returned 0")) << served.log();
    }
}

} // namespace
