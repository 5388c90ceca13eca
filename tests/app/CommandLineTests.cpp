/*
 * Checks that the declared command-line switches end up in StartOptions. It covers the defaults
 * with no arguments, every short switch, the double-dash long forms and the Android configuration
 * default. It also checks that help and bad switches stop parsing before anything is stored.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/service/CommandLine.h"

namespace {

struct Parsed {
    int result;
    StartOptions options;
};

// A program name is put first because wxCmdLineParser takes argv[0] as the program, not as an
// option. args is taken by value, so this insert never changes the caller's list.
Parsed parse(std::vector<const char*> args, bool isAndroid = false)
{
    args.insert(args.begin(), "qnclient");
    wxCmdLineParser parser(static_cast<int>(args.size()), const_cast<char**>(args.data()));
    declareCommandLine(parser);
    // Parse(false) parses without printing usage. It returns 0 on success, -1 for help and a
    // positive count on errors. Options are stored only on success, so a failed parse leaves a
    // value-initialised StartOptions.
    Parsed parsed{parser.Parse(false), {}};
    if (parsed.result == 0)
        storeCommandLine(parser, isAndroid, parsed.options);
    return parsed;
}

} // namespace

TEST(CommandLine, DefaultsWithoutOptions)
{
    Parsed parsed = parse({});
    ASSERT_EQ(parsed.result, 0);
    const StartOptions& options = parsed.options;
    EXPECT_EQ(options.logTarget, "OSEventLog");
    EXPECT_EQ(options.configPath, "");
    EXPECT_EQ(options.controlCommand, "");
    EXPECT_TRUE(options.autoFind);
    EXPECT_FALSE(options.admin || options.daemon || options.preferIPv6 || options.traceMessages);
}

TEST(CommandLine, EveryOptionIsStored)
{
    Parsed parsed = parse({"-c", "my.ini", "-a", "-t", "USE,host.1", "-p", "-q", "de-de", "-e",
                           "-r", "out.txt", "-l", "client.log", "-m", "-n"});
    ASSERT_EQ(parsed.result, 0);
    const StartOptions& options = parsed.options;
    EXPECT_EQ(options.configPath, "my.ini");
    EXPECT_EQ(options.controlCommand, "USE,host.1");
    // The language value is stored upper-cased: "de-de" becomes "DE-DE".
    EXPECT_EQ(options.language, "DE-DE");
    EXPECT_EQ(options.redirectPath, "out.txt");
    EXPECT_EQ(options.logTarget, "client.log");
    EXPECT_FALSE(options.autoFind);
    EXPECT_TRUE(options.admin && options.preferIPv6 && options.traceMessages && options.daemon);
}

TEST(CommandLine, LongFormsNeedTwoDashes)
{
    Parsed parsed = parse({"--config=long.ini", "--daemon", "--autofind-off", "--log", ""});
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.options.configPath, "long.ini");
    EXPECT_TRUE(parsed.options.daemon);
    EXPECT_FALSE(parsed.options.autoFind);
    EXPECT_EQ(parsed.options.logTarget, ""); // an empty log target selects the memory log
}

TEST(CommandLine, AndroidDefaultConfigurationFile)
{
    // With isAndroid set and no -c, a fixed path is filled in; an explicit -c overrides it.
    EXPECT_EQ(parse({}, true).options.configPath, "/data/data/qnclient.ini");
    EXPECT_EQ(parse({"-c", "/etc/x.ini"}, true).options.configPath, "/etc/x.ini");
}

TEST(CommandLine, HelpAndErrorsEndParsing)
{
    EXPECT_EQ(parse({"-h"}).result, -1);
    // Each case fails in its own way: an unknown short switch, -c without its value, a slash form
    // that is not taken as a switch, and an unknown long switch.
    for (auto bad : std::vector<std::vector<const char*>>{{"-x"}, {"-c"}, {"/c", "x"}, {"--nope"}})
        EXPECT_GT(parse(bad).result, 0) << bad[0];
}
