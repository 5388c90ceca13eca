#pragma once

#include <string>
#include <string_view>

namespace fakeserver {

// What a client sends instead of a device password: the MD5 digest of the password's UTF-8
// bytes as 32 lowercase hexadecimal characters.
std::string passwordDigest(std::string_view password);

}  // namespace fakeserver
