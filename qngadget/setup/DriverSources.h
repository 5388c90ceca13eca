#pragma once
// The files from which the set-up builds the Raw Gadget kernel module on a machine that lacks
// it: the kernel's driver source and its user-space header, taken from the kernel source
// package when the client is built, and the makefile of an external module.

#include <array>
#include <cstddef>

struct DriverSourceFile {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};

// Whether the kernel's files were built into this client; without them no module can be built.
bool rawGadgetDriverSourcesEmbedded();

// The kernel source package the files were taken from, or were looked for in.
const char* rawGadgetDriverSourcePackage();

// raw_gadget.c, raw_gadget.h and Makefile, in the order they are written out.
std::array<DriverSourceFile, 3> rawGadgetDriverSourceFiles();
