/*
 * Checks the table of driver source files: the names and their order, the fixed Makefile text, and
 * whether the two kernel files hold the installed source package's contents. The last two tests
 * skip each other's case, depending on whether the package was embedded in the build.
 */
#include "qngadget/setup/DriverSources.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

// The data is not null-terminated, so the length comes from size.
std::string text(const DriverSourceFile& file)
{
    return std::string(reinterpret_cast<const char*>(file.data), file.size);
}

TEST(DriverSources, WrittenInOrderWithOurMakefile)
{
    const auto files = rawGadgetDriverSourceFiles();
    EXPECT_STREQ(files[0].name, "raw_gadget.c");
    EXPECT_STREQ(files[1].name, "raw_gadget.h");
    EXPECT_STREQ(files[2].name, "Makefile");
    // Make takes a recipe line only after a tab.
    EXPECT_EQ(text(files[2]), "obj-m := raw_gadget.o\n"
                              "\n"
                              "all:\n"
                              "\t$(MAKE) -C /lib/modules/$(shell uname -r)/build M=$(CURDIR) modules\n");
}

TEST(DriverSources, KernelDriverFromTheInstalledSourcePackage)
{
    // The skip depends on the package being on this machine, not on the build.
    if (!std::filesystem::exists(rawGadgetDriverSourcePackage()))
        GTEST_SKIP() << "no kernel source package " << rawGadgetDriverSourcePackage();
    ASSERT_TRUE(rawGadgetDriverSourcesEmbedded());
    const auto files = rawGadgetDriverSourceFiles();
    const std::string source = text(files[0]);
    const std::string header = text(files[1]);
    // Sizes are only lower bounds; the content is checked by markers it must contain.
    EXPECT_GT(source.size(), 20000u);
    EXPECT_EQ(source.rfind("// SPDX-License-Identifier: GPL-2.0", 0), 0u);
    EXPECT_NE(source.find("#include <uapi/linux/usb/raw_gadget.h>"), std::string::npos);
    EXPECT_NE(source.find("MODULE_LICENSE(\"GPL\");"), std::string::npos);
    EXPECT_NE(source.find("USB_RAW_IOCTL_EP0_STALL"), std::string::npos);
    EXPECT_EQ(source.back(), '\n');
    EXPECT_GT(header.size(), 4000u);
    EXPECT_NE(header.find("#define USB_RAW_IOCTL_INIT"), std::string::npos);
    EXPECT_NE(header.find("struct usb_raw_init {"), std::string::npos);
    EXPECT_EQ(header.back(), '\n');
}

TEST(DriverSources, WithoutThePackageTheKernelFilesAreEmpty)
{
    // Whether the package was embedded, not whether it exists now, decides this case.
    if (rawGadgetDriverSourcesEmbedded())
        GTEST_SKIP() << "built with " << rawGadgetDriverSourcePackage();
    const auto files = rawGadgetDriverSourceFiles();
    // The names stay in the table, but the kernel files have no bytes.
    EXPECT_EQ(files[0].size, 0u);
    EXPECT_EQ(files[1].size, 0u);
}

} // namespace
