// Stored secrets under the user's data protection (DPAPI).

#include <gtest/gtest.h>

#include "platform/desktop.hpp"
#include "support.hpp"

namespace quenvar {
namespace {

TEST(WindowsSecret, RoundTripsThroughDataProtection) {
  const std::string dir = "C:\\unused";  // no key file: the protection belongs to the account
  for (const std::string& plain :
       {std::string("hunter2"), std::string("\xD8\xB1\xD9\x85\xD8\xB2 \xF0\x9F\x94\x91"),
        std::string("a\0b", 3), std::string(10000, 'k')}) {
    const std::string stored = protectSecret(dir, plain);
    ASSERT_TRUE(stored.starts_with("enc1:")) << stored;
    EXPECT_EQ(stored.find(plain), std::string::npos);
    EXPECT_EQ(unprotectSecret(dir, stored), plain);
    EXPECT_NE(protectSecret(dir, plain), stored);  // protected afresh each time
    SecretKeyring ring(dir);
    EXPECT_EQ(ring.unprotect(ring.protect(plain)), plain);
  }
  EXPECT_EQ(protectSecret(dir, ""), "");
}

TEST(WindowsSecret, PlainValuesPassAndUnreadableOnesLoadEmpty) {
  const std::string dir = "C:\\unused";
  EXPECT_EQ(unprotectSecret(dir, "plain old password"), "plain old password");
  EXPECT_EQ(unprotectSecret(dir, ""), "");

  std::string stored = protectSecret(dir, "secret");
  // One changed character among the protected bytes at the end (before the padding).
  std::string tampered = stored;
  char& c = tampered[tampered.size() - 8];
  c = c == 'A' ? 'B' : 'A';
  // A value protected on Linux (AES-GCM under its key file) is protected, but not readable here.
  const std::string fromLinux = "enc1:q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJCrze8SNFZ4kA==";
  for (const std::string& bad :
       {tampered, fromLinux, std::string("enc1:"), std::string("enc1:!!not base64!!")}) {
    EXPECT_EQ(unprotectSecret(dir, bad), "") << bad;
  }
}

}  // namespace
}  // namespace quenvar
