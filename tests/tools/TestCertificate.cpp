#include "TestCertificate.h"

#include <cstdlib>

TestCertificate::TestCertificate()
{
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                                " -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                keyFile() + " -out " + certificateFile() + " >/dev/null 2>&1";
    ok_ = std::system(command.c_str()) == 0;
}
