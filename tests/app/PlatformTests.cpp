/*
 * Checks that choosePlatformPaths treats a kernel version containing "android" in either case, or
 * an existing data directory, as Android. Android gets request and response pipes under
 * /data/data, and anything else gets them under /tmp; every run also expects the exit code to end
 * at zero.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "app/Platform.h"

TEST(PlatformPaths, AndroidIsDetectedFromTheKernelVersionOrTheDataDirectory)
{
    const struct {
        const char* kernelVersion;
        bool dataDirExists;
        bool android;
    } cases[] = {
        {"#1 SMP PREEMPT Debian 6.1.0", false, false},
        {"#1 SMP PREEMPT android-mainline", false, true},
        {"#1 SMP PREEMPT ANDROID", false, true},
        {"#1 SMP PREEMPT Debian 6.1.0", true, true},
        {"", false, false},
    };
    // An empty kernel version with no data directory still gets the /tmp paths.
    for (const auto& c : cases) {
        PlatformRecord record;
        record.exitCode = 7; // the whole record is reset
        choosePlatformPaths(record, c.kernelVersion, c.dataDirExists);
        // The expected flag is written as 1 or 0, so Android must store exactly 1.
        EXPECT_EQ(record.isAndroid, c.android ? 1 : 0) << c.kernelVersion;
        EXPECT_STREQ(record.requestPipe, c.android ? "/data/data/qnclient_ipc" : "/tmp/qnclient");
        EXPECT_STREQ(record.responsePipe,
                     c.android ? "/data/data/qnclient_ipc_response" : "/tmp/qnclient_response");
        EXPECT_EQ(record.exitCode, 0);
    }
}
