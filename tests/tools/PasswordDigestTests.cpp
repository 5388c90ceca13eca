/*
 * Checks passwordDigest against the well-known MD5 values of the empty string and "abc", and
 * against a password with a non-ASCII character hashed as its UTF-8 bytes.
 */
#include "fakeserver/PasswordDigest.h"

#include <gtest/gtest.h>

namespace {

TEST(FakeServerPasswordDigest, IsTheLowercaseHexMd5OfTheUtf8Bytes)
{
    EXPECT_EQ(fakeserver::passwordDigest(""), "d47674ac2c7e54972b55dccb0338e717");
    EXPECT_EQ(fakeserver::passwordDigest("abc"), "9098b617171e5464c43a69093fed6963");
    EXPECT_EQ(fakeserver::passwordDigest("p\xc3\xa4sswort"), "829231a25ea630a873ff38106241c563");
}

}  // namespace
