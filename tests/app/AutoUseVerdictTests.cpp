// What a failed bind does to the auto-use that selects its device: a server error is tried
// again, a saved password is sent, a refusal of the one device switches the device's own
// forms off, and every other failure the server-wide forms as well.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "app/service/AutoUseVerdict.h"

namespace {

using Form = AutoUseKeys::Form;

// Named result codes so that the table reads plainly. Like any code not handled on its own, both
// lead to switchServerOff once a form is on.
constexpr std::int32_t kInUseByAnother = 8;
constexpr std::int32_t kUnnamedFailure = 5;

// On{} value-initialises every entry to false, so only the forms listed end up true.
AutoUseKeys::On onFor(std::initializer_list<Form> forms)
{
    AutoUseKeys::On on{};
    for (const Form form : forms)
        on[form] = true;
    return on;
}

// name is printed when a row fails. The row holds the bind result, the forms that are on, whether
// a password is saved, and the expected verdict.
struct Case {
    const char* name;
    std::int32_t result;
    AutoUseKeys::On on;
    bool passwordSaved;
    AutoUseVerdict verdict;
};

} // namespace

TEST(AutoUseVerdict, ByResultAndTheFormsOn)
{
    const auto deviceOnly = onFor({AutoUseKeys::device});
    const auto allOnly = onFor({AutoUseKeys::all});
    // The rows follow one rule. With no form on, every result is kept. A server error is retried.
    // A password request or refusal is kept when a password is saved, because the saved one is
    // sent, and otherwise switches the server forms off. kNotAuthorised switches only the device
    // forms off, whatever is saved. Any other code switches the server forms off.
    const Case cases[] = {
        {"NothingOnKeepsAServerError", kServerError, {}, false, AutoUseVerdict::keep},
        {"NothingOnKeepsARefusal", kNotAuthorised, {}, false, AutoUseVerdict::keep},
        {"NothingOnKeepsAPasswordRequest", kPasswordRequired, {}, false, AutoUseVerdict::keep},
        {"NothingOnKeepsABusyDevice", kInUseByAnother, {}, true, AutoUseVerdict::keep},
        {"ServerErrorIsRetried", kServerError, deviceOnly, false, AutoUseVerdict::retry},
        {"ServerErrorIsRetriedWithAPasswordSaved", kServerError, allOnly, true, AutoUseVerdict::retry},
        {"SavedPasswordIsSent", kPasswordRequired, deviceOnly, true, AutoUseVerdict::keep},
        {"SavedPasswordRefusedIsSentAgain", kPasswordRefused, allOnly, true, AutoUseVerdict::keep},
        {"PasswordWithoutOneSaved", kPasswordRequired, deviceOnly, false, AutoUseVerdict::switchServerOff},
        {"RefusedPasswordWithoutOneSaved", kPasswordRefused, allOnly, false, AutoUseVerdict::switchServerOff},
        {"RefusedDevice", kNotAuthorised, allOnly, false, AutoUseVerdict::switchDeviceOff},
        {"RefusedDeviceWhateverIsSaved", kNotAuthorised, deviceOnly, true, AutoUseVerdict::switchDeviceOff},
        {"BusyDevice", kInUseByAnother, deviceOnly, true, AutoUseVerdict::switchServerOff},
        {"FailureWithoutText", kUnnamedFailure, onFor({AutoUseKeys::server}), false, AutoUseVerdict::switchServerOff},
        {"EveryFormOn", kServerError, onFor({AutoUseKeys::devicePort, AutoUseKeys::device, AutoUseKeys::port,
                                             AutoUseKeys::server, AutoUseKeys::all}),
         false, AutoUseVerdict::retry},
    };
    for (const Case& c : cases)
        EXPECT_EQ(judgeAutoUse(c.result, c.on, c.passwordSaved), c.verdict) << c.name;
}

// Whichever single form selects the device, it counts as auto-used.
TEST(AutoUseVerdict, AnySingleFormMakesTheDeviceAutoUsed)
{
    for (std::size_t form = 0; form < AutoUseKeys::formCount; ++form) {
        // Casting the index to Form assumes the forms are numbered 0 up to formCount - 1.
        const auto on = onFor({static_cast<Form>(form)});
        EXPECT_EQ(judgeAutoUse(kServerError, on, false), AutoUseVerdict::retry) << "form " << form;
        EXPECT_EQ(judgeAutoUse(kInUseByAnother, on, false), AutoUseVerdict::switchServerOff) << "form " << form;
    }
}

TEST(AutoUseVerdict, FormsSwitchedOff)
{
    // Copies whatever range formsSwitchedOff returns into a vector, so both content and order can
    // be compared with EXPECT_EQ.
    const auto formsOf = [](AutoUseVerdict verdict) {
        const auto forms = formsSwitchedOff(verdict);
        return std::vector<Form>(forms.begin(), forms.end());
    };
    EXPECT_TRUE(formsOf(AutoUseVerdict::keep).empty());
    EXPECT_TRUE(formsOf(AutoUseVerdict::retry).empty());
    // A refused device switches off only the forms that name the device or its port, and leaves
    // server and all on.
    EXPECT_EQ(formsOf(AutoUseVerdict::switchDeviceOff),
              (std::vector<Form>{AutoUseKeys::devicePort, AutoUseKeys::device, AutoUseKeys::port}));
    EXPECT_EQ(formsOf(AutoUseVerdict::switchServerOff),
              (std::vector<Form>{AutoUseKeys::devicePort, AutoUseKeys::device, AutoUseKeys::port,
                                 AutoUseKeys::server, AutoUseKeys::all}));
}
