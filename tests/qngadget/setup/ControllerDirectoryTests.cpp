#include "qngadget/setup/ControllerDirectory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

class ControllerDirectoryTest : public testing::Test {
protected:
    // The entries that are no controller: a dot directory, a plain file, a link to a file
    // and a link to nothing.
    void addNonControllers()
    {
        fs::create_directory(udc.file(".hidden"));
        std::ofstream(udc.file("plain")) << "USB_UDC_NAME=plain\n";
        fs::create_symlink(udc.file("plain"), udc.file("link-to-file"));
        fs::create_symlink(udc.file("missing"), udc.file("dangling"));
    }

    testsupport::TempDir udc;
    testsupport::TempDir devices;
};

TEST_F(ControllerDirectoryTest, MissingDirectoryHasNoAnswer)
{
    EXPECT_EQ(firstControllerEntry(udc.file("absent")), std::nullopt);
    EXPECT_EQ(firstControllerEntry(udc.file("absent/deeper")), std::nullopt);
}

TEST_F(ControllerDirectoryTest, OnlyNonControllersGiveNoEntry)
{
    EXPECT_EQ(firstControllerEntry(udc.path), "");
    addNonControllers();
    EXPECT_EQ(firstControllerEntry(udc.path), "");
}

TEST_F(ControllerDirectoryTest, DirectoryEntryIsTheController)
{
    addNonControllers();
    fs::create_directory(udc.file("dummy_udc.0"));
    EXPECT_EQ(firstControllerEntry(udc.path), "dummy_udc.0");
}

// The kernel lists each controller as a link into the device tree.
TEST_F(ControllerDirectoryTest, LinkToDirectoryIsTheController)
{
    addNonControllers();
    fs::create_directory(devices.file("fe980000.usb"));
    fs::create_symlink(devices.file("fe980000.usb"), udc.file("fe980000.usb"));
    EXPECT_EQ(firstControllerEntry(udc.path), "fe980000.usb");
}

TEST(UeventDriverName, SecondPieceOfTheTrimmedText)
{
    const struct {
        const char* uevent;
        const char* driverName;
    } cases[] = {
        {"USB_UDC_NAME=dummy_udc\n", "dummy_udc"},
        {"USB_UDC_NAME=fe980000.usb", "fe980000.usb"},
        {"  \tUSB_UDC_NAME=dummy_udc \n\n", "dummy_udc"},
        {"a=b=c", "b"},
        {"a==c", ""},
        {"a=", ""},
        {"=b", "b"},
        {"USB_UDC_NAME dummy_udc\n", ""},
        {"", ""},
        {" \n\t ", ""},
        // A bound controller's second line does not belong to the name.
        {"USB_UDC_NAME=dummy_udc\nUSB_UDC_DRIVER=g1\n", "dummy_udc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(driverNameFromUevent(c.uevent), c.driverName) << testing::PrintToString(std::string(c.uevent));
}

} // namespace
