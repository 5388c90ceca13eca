// Benchmark entry with the wxWidgets library initialised, since the transports log through
// wxLog from whichever thread they run on.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>

#include "app/ThreadEvents.h"

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    wxInitializer initializer;
    if (!initializer.IsOk()) {
        std::fprintf(stderr, "cannot initialise wxWidgets\n");
        return 1;
    }
    openEventSink(wxTheApp);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    closeEventSink();
    return 0;
}
