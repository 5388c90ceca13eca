// Raw Gadget and device-controller set-up of the real client: a recent enough kernel, root,
// the Raw Gadget module (built from the sources the client carries when the module file is
// missing, then loaded) and a device controller, ending with a trial INIT and RUN of Raw
// Gadget on that controller. What it changes on the machine stays: the controller's overlay,
// the installed and loaded module.
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <wx/time.h>

#include "app/Log.h"
#include "app/SystemErrorText.h"
#include "qngadget/RawGadgetIo.h"
#include "qngadget/RawGadgetSetup.h"
#include "qngadget/setup/ControllerDirectory.h"
#include "qngadget/setup/DriverBuildDirectory.h"
#include "qngadget/setup/DriverSources.h"
#include "qngadget/setup/KernelRelease.h"
#include "qngadget/setup/SetupCommand.h"
#include "qngadget/setup/SetupText.h"

namespace {

// The module name that the load check and modprobe use. The file it is built and installed as is
// spelled out separately, in moduleFile and in the copy out of the build directory.
constexpr const char* kModuleName = "raw_gadget";
// Each entry of this sysfs class directory names one device controller. loadUDC takes the first
// entry and reads that entry's uevent file.
constexpr const char* kControllerDirectory = "/sys/class/udc";
// A build directory is named by this prefix followed by the local time in milliseconds, so builds
// started in different milliseconds get different directories.
constexpr const char* kBuildDirectoryPrefix = "qng_";
// A controller that the overlay brings appears once its driver has probed it.
constexpr int kControllerLooksAfterOverlay = 30;
// With 30 looks 100 ms apart, the wait for a controller after loading the overlay sleeps at most
// about 3 seconds, plus the time each look takes.
constexpr auto kControllerLookInterval = std::chrono::milliseconds(100);

// The set-up keeps its state at namespace scope. lastError holds the text of the latest failure
// that called setError, and the two names are filled by loadUDC. Several failures only log, so
// lastError may still hold an older text, or none.
std::string lastError;
std::string controllerDriverName;
std::string controllerDeviceName;

void setError(const std::string& text)
{
    // Every text kept here passes through setupText first, just as the controller names do in
    // loadUDC.
    lastError = setupText(text);
}

void logOutputLines(const SetupCommandResult& result)
{
    // Each line of the command's captured output goes to the error log on its own, after the line
    // that gave the exit code.
    for (const std::string& line : result.output)
        QN_LOG_ERROR("%s", line);
}

std::string moduleDirectory(const std::string& release)
{
    // This is the module's place in the running release's module tree. ensureRawGadget refuses to
    // build when the directory is absent, because the built module is copied into it.
    return "/lib/modules/" + release + "/kernel/drivers/usb/gadget/legacy";
}

std::string moduleFile(const std::string& release)
{
    return moduleDirectory(release) + "/raw_gadget.ko";
}

bool isDirectory(const std::string& path)
{
    // The error_code overload makes a missing or unreadable path read as false instead of
    // throwing.
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

std::optional<std::string> unameRelease()
{
    utsname names;
    // On failure uname returns non-zero and sets errno. unameRelease only reports the failure as
    // nullopt, and kernelRelease is the caller that logs the errno. bindAndCloseRawGadget calls
    // unameRelease directly and turns a failure into an empty release.
    if (uname(&names) != 0)
        return std::nullopt;
    return std::string(names.release);
}

// The running kernel's release; logs why when uname cannot tell.
std::optional<std::string> kernelRelease()
{
    auto release = unameRelease();
    if (!release) {
        // errno is saved at once, before the calls that build the log line can change it.
        const int error = errno;
        QN_LOG_ERROR("Error %d calling uname, %s", error, systemErrorText(error));
    }
    return release;
}

bool isRawGadgetModuleLoaded(const std::string& name)
{
    // The pipeline's exit status is grep's, which is 0 only when the name shows up in lsmod's
    // listing.
    return runSetupCommand({"/bin/sh", "-c", "lsmod | grep " + name}).exitCode == 0;
}

bool kernelHeadersAreInstalled()
{
    const auto release = kernelRelease();
    // The headers count as installed when the include directory of the headers for this exact
    // release exists. A release that uname cannot give counts as not installed.
    return release && isDirectory("/usr/src/linux-headers-" + *release + "/include");
}

bool createTempDir(std::string& path)
{
    // makeBuildDirectory fills path with the directory it made under the temporary directory. The
    // failure line logs whatever it left there.
    const std::string prefix = kBuildDirectoryPrefix + std::to_string(wxGetLocalTimeMillis().GetValue());
    if (makeBuildDirectory(temporaryDirectory(), prefix, path))
        return true;
    QN_LOG_ERROR("Failed to make temp dir (%s) when compiling driver!", path);
    return false;
}

bool compileAndInstallRawGadget(const std::string& buildDirectory)
{
    // Every embedded source file is written into the build directory before make runs. The first
    // file that fails stops the build, with its error number logged.
    for (const DriverSourceFile& file : rawGadgetDriverSourceFiles()) {
        const int error = writeDriverSourceFile(file.name, file.data, file.size, buildDirectory);
        if (error != 0) {
            QN_LOG_ERROR("Error %d extracting raw-gadget driver", error);
            return false;
        }
    }
    // make runs with the build directory as its working directory, so it builds from the sources
    // just written there.
    const SetupCommandResult make = runSetupCommand({"make"}, buildDirectory);
    if (make.exitCode != 0) {
        QN_LOG_ERROR("Compiling the gadget driver returned an error (%ld)", static_cast<long>(make.exitCode));
        logOutputLines(make);
        return false;
    }
    const auto release = kernelRelease();
    if (!release)
        return false;
    // overwrite_existing replaces a module file already in place. The error_code overload reports
    // a failed copy instead of throwing.
    std::error_code copyError;
    std::filesystem::copy_file(buildDirectory + "/raw_gadget.ko", moduleFile(*release),
                               std::filesystem::copy_options::overwrite_existing, copyError);
    if (copyError) {
        QN_LOG_ERROR("Failed to copy raw_gadget.ko into kernel module directory");
        return false;
    }
    // depmod is run in the release's module tree after the copy, so the new module is indexed
    // before modprobe asks for it by name in loadRawGadgetModule.
    const SetupCommandResult depmod = runSetupCommand({"depmod"}, "/lib/modules/" + *release);
    if (depmod.exitCode != 0) {
        QN_LOG_ERROR("Calling depmod after compiling the gadget driver returned an error (%ld)",
                     static_cast<long>(depmod.exitCode));
        logOutputLines(depmod);
        return false;
    }
    return true;
}

// The build directory stays after a failed build, for whoever looks into why.
bool buildRawGadgetModule()
{
    // When the directory cannot be made, nothing was written, so there is nothing to leave behind.
    std::string buildDirectory;
    if (!createTempDir(buildDirectory))
        return false;
    if (!compileAndInstallRawGadget(buildDirectory)) {
        QN_LOG_MESSAGE("The files of the failed Raw Gadget driver build are left in %s", buildDirectory);
        return false;
    }
    // A directory that cannot be removed is only logged. The build and installation still count as
    // a success.
    if (!removeBuildDirectory(buildDirectory)) {
        const int error = errno;
        QN_LOG_ERROR("Error %d removing the driver build directory %s, %s", error, buildDirectory,
                     systemErrorText(error));
    }
    return true;
}

bool ensureRawGadget()
{
    // Once the module file exists for this release, nothing is built, whether or not that file
    // then loads.
    const auto release = kernelRelease();
    if (!release)
        return false;
    std::error_code ignored;
    if (std::filesystem::exists(moduleFile(*release), ignored))
        return true;
    // Without embedded sources there is nothing to build from. The error names the source package
    // that the client lacked when it was built.
    if (!rawGadgetDriverSourcesEmbedded()) {
        setError(std::string("The Raw Gadget driver sources are not built into this client, so its module cannot "
                             "be built (the client was built without ") +
                 rawGadgetDriverSourcePackage() + ")");
        QN_LOG_ERROR("%s", lastError);
        return false;
    }
    if (!kernelHeadersAreInstalled()) {
        QN_LOG_MESSAGE("Kernel headers are not installed, installing now...");
        // Whether the installation worked shows in the module directory, looked at next.
        [[maybe_unused]] const int status = std::system("apt install raspberrypi-kernel-headers");
    }
    // Without this directory there is nowhere to copy the built module, so the build is not tried
    // at all.
    if (!isDirectory(moduleDirectory(*release))) {
        QN_LOG_ERROR("Kernel headers could not be automatically installed. Please install them manually then start "
                     "the client again");
        return false;
    }
    return buildRawGadgetModule();
}

// Loading the dwc2 controller's overlay is the only way the set-up knows to bring a controller.
std::string controllerAfterOverlay()
{
    // A failed overlay is only logged. The look for a controller follows anyway, in case one
    // appears regardless.
    const SetupCommandResult overlay = runSetupCommand({"dtoverlay", "dwc2"});
    if (overlay.exitCode != 0) {
        QN_LOG_ERROR("Error %d calling dtoverlay", overlay.exitCode);
        logOutputLines(overlay);
    }
    // Each look reads the directory afresh, and the first non-empty entry ends the wait. A look
    // that cannot read the directory counts as finding no entry.
    for (int look = 0; look < kControllerLooksAfterOverlay; ++look) {
        std::string entry = firstControllerEntry(kControllerDirectory).value_or("");
        if (!entry.empty())
            return entry;
        std::this_thread::sleep_for(kControllerLookInterval);
    }
    // An empty name after every look tells loadUDC that no controller came up.
    return {};
}

bool loadUDC()
{
    // Two cases differ here. nullopt means the directory cannot be read at all, and an empty entry
    // means it holds no controller yet. Only the second case tries the overlay.
    const auto firstEntry = firstControllerEntry(kControllerDirectory);
    if (!firstEntry) {
        setError("Cannot open /sys/class/udc, do you have permission and USB DEVICE capabilities?");
        return false;
    }
    const std::string name = firstEntry->empty() ? controllerAfterOverlay() : *firstEntry;
    if (name.empty()) {
        setError("Error, USB Device (UDC) mode supported, but you do not have the UDC drivers available");
        return false;
    }
    // The device name is the controller's entry name itself, and the driver name is drawn from
    // that entry's uevent file. tryRawGadgetOnController and the accessors below read both names.
    controllerDeviceName = setupText(name);
    const std::string ueventPath = std::string(kControllerDirectory) + "/" + name + "/uevent";
    std::ifstream uevent(ueventPath);
    if (!uevent) {
        setError("Error opening " + ueventPath);
        return false;
    }
    std::ostringstream text;
    // The whole uevent file is read into one string, which driverNameFromUevent then searches.
    text << uevent.rdbuf();
    controllerDriverName = setupText(driverNameFromUevent(text.str()));
    return true;
}

void loadRawGadgetModule()
{
    // A module that is already loaded is left alone. A modprobe failure is only logged; the trial
    // open that follows shows whether Raw Gadget works.
    if (isRawGadgetModuleLoaded(kModuleName))
        return;
    const int exitCode = runSetupCommand({"modprobe", "-q", kModuleName}).exitCode;
    if (exitCode != 0)
        QN_LOG_MESSAGE("Error %d modprobing raw_gadget", exitCode);
}

// The trial asks for full speed, whatever the speed of the devices presented later.
bool tryRawGadgetOnController()
{
    // The gadget lives only for this trial. An open that fails keeps its errno in the kept error
    // text.
    const auto gadget = openRawGadget();
    if (!gadget) {
        const int error = errno;
        setError("Error " + std::to_string(error) + " pre-opening raw-gadget, " + systemErrorText(error));
        return false;
    }
    // init takes the two names that loadUDC stored, so loadUDC has to have succeeded before this
    // runs.
    if (gadget->init(controllerDriverName, controllerDeviceName, RAW_SPEED_FULL) < 0) {
        const int error = errno;
        QN_LOG_ERROR("Error %u calling preINIT on raw-gadget, %s", static_cast<unsigned>(error), systemErrorText(error));
        return false;
    }
    if (gadget->run() < 0) {
        const int error = errno;
        QN_LOG_ERROR("Error %u calling RUN on preinit raw-gadget, %s", static_cast<unsigned>(error),
                     systemErrorText(error));
        return false;
    }
    return true;
}

} // namespace

bool bindAndCloseRawGadget()
{
    // The release check comes first, before anything on the machine is changed. A release that
    // uname cannot give is checked as an empty string.
    if (!kernelReleaseSupportsRawGadget(unameRelease().value_or(""))) {
        setError("Kernel 5.1.9 or later is required to run the quorlan client in gadget mode");
        return false;
    }
    // Installing and loading the module and loading the overlay all act on the system, so a run by
    // any user but root stops here, before any of them.
    if (geteuid() != 0)
        return false;
    // A module that is already loaded skips both the file check and the build. Otherwise
    // ensureRawGadget makes sure the module file exists, building it when it does not.
    if (!isRawGadgetModuleLoaded(kModuleName) && !ensureRawGadget())
        return false;
    if (!loadUDC())
        return false;
    // This comes after loadUDC, so a controller brought up by the overlay is there when the module
    // is loaded and tried.
    loadRawGadgetModule();
    return tryRawGadgetOnController();
}

// The accessors return copies of what the latest run left. The names keep an earlier run's values
// when a later run fails before reaching loadUDC.
std::string rawGadgetSetupError()
{
    return lastError;
}

std::string udcDriverName()
{
    return controllerDriverName;
}

std::string udcDeviceName()
{
    return controllerDeviceName;
}
