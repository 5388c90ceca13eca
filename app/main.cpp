// Process entry of the client.
#include <cstdlib>
#include <ctime>
#include <wx/app.h>
#include <wx/init.h>

#include "app/LocaleText.h"
#include "app/Platform.h"
#include "app/service/ConsoleApplication.h"

int main(int argc, char** argv)
{
    wxSetAssertHandler(logAssertFailure);
    // Before the library reads the arguments, which are in the environment's character set.
    useEnvironmentCharacterSet();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    initPlatformPaths();
    enableApplicationCreation();
    wxApp::SetInitializerFunction(createApplication);
    wxEntry(argc, argv);
    return platform().exitCode;
}
