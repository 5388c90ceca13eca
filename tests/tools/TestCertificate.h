#pragma once

#include <string>

#include "support/TempDir.h"

// A self-signed certificate for 127.0.0.1 and its key, made with openssl in a private temporary
// directory that is removed again.
class TestCertificate {
public:
    TestCertificate();

    bool ok() const { return ok_; }
    std::string certificateFile() const { return directory_.file("server.crt"); }
    std::string keyFile() const { return directory_.file("server.key"); }
    std::string directory() const { return directory_.path.string(); }

private:
    testsupport::TempDir directory_;
    bool ok_ = false;
};
