# Writes the kernel's Raw Gadget driver source and its user-space header, taken from the
# kernel source package TARBALL, as byte arrays into the C++ file OUTPUT, and what the result
# depends on into the make-style DEPFILE. Without the package the arrays are empty and the
# flag rawGadgetKernelSourcesEmbedded is false: the client builds, but cannot build the module.

# Sets RESULT to the definitions of SYMBOL, the bytes of FILE (none when FILE is empty), and
# SYMBOL_size.
function(byte_array symbol file result)
    set(bytes "")
    set(size 0)
    if(file)
        file(READ ${file} hex HEX)
        string(LENGTH "${hex}" hex_length)
        math(EXPR size "${hex_length} / 2")
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
        string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
    endif()
    # An array cannot be empty: a trailing 0 that the size leaves out.
    string(CONCAT text
        "extern const unsigned char ${symbol}[];\nextern const std::size_t ${symbol}_size;\n"
        "const unsigned char ${symbol}[] = {\n${bytes}0x00};\nconst std::size_t ${symbol}_size = ${size};\n")
    set(${result} "${text}" PARENT_SCOPE)
endfunction()

function(depfile_path path result)
    string(REPLACE " " "\\ " escaped "${path}")
    set(${result} "${escaped}" PARENT_SCOPE)
endfunction()

# The package's members sit below a directory named like the package ("linux-source-6.1").
get_filename_component(package_name "${TARBALL}" NAME)
string(REGEX REPLACE "\\.tar(\\.[^.]+)?$" "" top "${package_name}")
set(source_member ${top}/drivers/usb/gadget/legacy/raw_gadget.c)
set(header_member ${top}/include/uapi/linux/usb/raw_gadget.h)

set(scratch ${OUTPUT}.extract)
set(source_file "")
set(header_file "")
set(embedded false)
if(EXISTS "${TARBALL}" AND NOT IS_DIRECTORY "${TARBALL}")
    file(REMOVE_RECURSE ${scratch})
    file(ARCHIVE_EXTRACT INPUT "${TARBALL}" DESTINATION ${scratch} PATTERNS ${source_member} ${header_member})
    set(source_file ${scratch}/${source_member})
    set(header_file ${scratch}/${header_member})
    if(NOT EXISTS ${source_file} OR NOT EXISTS ${header_file})
        message(FATAL_ERROR "${TARBALL} holds no ${source_member} and ${header_member}; "
                            "set QN_KERNEL_SOURCE_TARBALL to a Linux kernel source package")
    endif()
    set(embedded true)
    depfile_path("${TARBALL}" dependency)
else()
    message(STATUS "No kernel source package ${TARBALL}: the client cannot build the Raw Gadget module")
    # Installing the package later changes its directory, which makes the build look again.
    get_filename_component(package_directory "${TARBALL}" DIRECTORY)
    set(dependency "")
    if(IS_DIRECTORY "${package_directory}")
        depfile_path("${package_directory}" dependency)
    endif()
endif()

byte_array(rawGadgetKernelSource "${source_file}" source_array)
byte_array(rawGadgetKernelHeader "${header_file}" header_array)
file(REMOVE_RECURSE ${scratch})

string(REPLACE "\\" "\\\\" package_literal "${TARBALL}")
string(REPLACE "\"" "\\\"" package_literal "${package_literal}")
file(WRITE ${OUTPUT}
    "// Generated from ${TARBALL}; do not edit.\n#include <cstddef>\n"
    "extern const bool rawGadgetKernelSourcesEmbedded;\nconst bool rawGadgetKernelSourcesEmbedded = ${embedded};\n"
    "extern const char rawGadgetKernelSourcePackage[];\n"
    "const char rawGadgetKernelSourcePackage[] = \"${package_literal}\";\n"
    "${source_array}" "${header_array}")
depfile_path("${OUTPUT}" target)
file(WRITE ${DEPFILE} "${target}: ${dependency}\n")
