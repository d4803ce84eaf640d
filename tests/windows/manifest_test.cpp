// The program's manifest, linked into this test executable as into the program.

#include <gtest/gtest.h>

#include <cstdio>

#include "support.hpp"

namespace quenvar {
namespace {

TEST(ProgramManifest, MakesUTF8TheProcessCodePage) {
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
  // The log file is opened by the C library with a UTF-8 name.
  test::ScratchDir scratch;
  const std::string name = scratch.path() + "\\\xD9\x84\xD8\xA7\xDA\xAF.log";
  std::FILE* f = std::fopen(name.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_NE(GetFileAttributesW(win::widen(name).c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace quenvar
