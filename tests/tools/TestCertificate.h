#pragma once

#include <string>

// A self-signed certificate for 127.0.0.1 and its key, made with openssl in a private temporary
// directory that is removed again.
class TestCertificate {
public:
    TestCertificate();
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    bool ok() const { return ok_; }
    std::string certificateFile() const { return directory_ + "/server.crt"; }
    std::string keyFile() const { return directory_ + "/server.key"; }
    std::string directory() const { return directory_; }

private:
    std::string directory_;
    bool ok_ = false;
};
