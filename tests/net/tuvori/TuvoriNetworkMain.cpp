// Entry of the rendezvous service's tests over real sockets: each test process gets a
// network namespace of its own, and the wxWidgets library for the service's events.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include "NetworkNamespace.h"
#include "app/ThreadEvents.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!testing::GTEST_FLAG(list_tests) && !enterNetworkNamespace())
        return 1;
    wxInitializer initializer;
    if (!initializer.IsOk()) {
        fprintf(stderr, "cannot initialise wxWidgets\n");
        return 1;
    }
    openEventSink(wxTheApp);
    const int result = RUN_ALL_TESTS();
    closeEventSink();
    return result;
}
