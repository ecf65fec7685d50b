#include "core/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vel::core {
namespace {

TEST(DynLib, BindsWhatTheLibraryHas) {
  DynLib lib("libc.so.6");
  decltype(&::strlen) length = nullptr;
  lib.bind(length, "strlen");
  ASSERT_FALSE(lib.error()) << lib.error().message();
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
}

// A missing library or symbol is one error for every later caller, naming what is
// missing; the slots stay empty rather than pointing anywhere.
TEST(DynLib, NamesWhatIsMissing) {
  {
    DynLib lib("libvelloran-no-such-library.so.7");
    decltype(&::strlen) length = &::strlen;
    lib.bind(length, "strlen");
    EXPECT_EQ(length, nullptr);
    EXPECT_NE(lib.error().message().find("cannot load libvelloran-no-such-library.so.7"),
              std::string::npos)
        << lib.error().message();
  }
  {
    DynLib lib("libc.so.6");
    decltype(&::strlen) first = nullptr, missing = nullptr, after = nullptr;
    lib.bind(first, "strlen");
    lib.bind(missing, "velloran_no_such_symbol");
    lib.bind(after, "strlen");
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(lib.error().message(), "libc.so.6 has no velloran_no_such_symbol");
  }
}

}  // namespace
}  // namespace vel::core
