// Test entry with the wxWidgets library initialised, so that tests can post and dispatch
// thread events on the global event handler.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include "app/ThreadEvents.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxInitializer initializer;
    if (!initializer.IsOk()) {
        fprintf(stderr, "cannot initialise wxWidgets\n");
        return 1;
    }
    openEventSink(wxTheApp);
    int result = RUN_ALL_TESTS();
    closeEventSink();
    return result;
}
