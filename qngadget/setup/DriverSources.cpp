/*
 * Exposes the driver files linked into the client as byte arrays, together with a makefile for an
 * external module. They come as a fixed list of name, pointer and size triples in the order they
 * are written out. Whether the arrays were filled is a separate flag.
 */
#include "qngadget/setup/DriverSources.h"

#include <string_view>

// Written by the build from the kernel source package (cmake/EmbedRawGadgetSources.cmake).
extern const bool rawGadgetKernelSourcesEmbedded;
// Each byte array's length comes from its own size variable rather than from a terminator.
extern const char rawGadgetKernelSourcePackage[];
extern const unsigned char rawGadgetKernelSource[];
extern const std::size_t rawGadgetKernelSource_size;
extern const unsigned char rawGadgetKernelHeader[];
extern const std::size_t rawGadgetKernelHeader_size;

namespace {

// Builds raw_gadget.o against the build tree of the running kernel.
constexpr std::string_view kMakefile = "obj-m := raw_gadget.o\n"
                                       "\n"
                                       "all:\n"
                                       "\t$(MAKE) -C /lib/modules/$(shell uname -r)/build M=$(CURDIR) modules\n";

} // namespace

bool rawGadgetDriverSourcesEmbedded()
{
    return rawGadgetKernelSourcesEmbedded;
}

const char* rawGadgetDriverSourcePackage()
{
    return rawGadgetKernelSourcePackage;
}

std::array<DriverSourceFile, 3> rawGadgetDriverSourceFiles()
{
    // The makefile's bytes are the string view's characters; size() leaves out the terminating
    // NUL, so the written file has none.
    return {{{"raw_gadget.c", rawGadgetKernelSource, rawGadgetKernelSource_size},
             {"raw_gadget.h", rawGadgetKernelHeader, rawGadgetKernelHeader_size},
             {"Makefile", reinterpret_cast<const unsigned char*>(kMakefile.data()), kMakefile.size()}}};
}
