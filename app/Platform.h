#pragma once
// What the process learns about its platform before the application object exists: the
// Android variant, the paths of the control pipes, and the exit status of the process.

struct PlatformRecord {
    int isAndroid = 0;
    char requestPipe[64] = {};
    char responsePipe[64] = {};
    int exitCode = 0;
};

// The one process-wide record.
PlatformRecord& platform();

// Fills the record from uname and the file system.
void initPlatformPaths();

// The decision of initPlatformPaths, given the kernel's version text and whether
// "/data/data" is a directory.
void choosePlatformPaths(PlatformRecord& record, const char* kernelVersion, bool dataDirExists);
