/*
 * Checks how the text of a release manifest becomes a version and a list of files, and how one
 * file is then chosen by the end of its name. Each test feeds literal text to parseManifest, and
 * two pass the result on to pickFile. The tests share no state.
 */
#include "cherry/manifest.h"

#include <gtest/gtest.h>

#include "cherry/messages.h"

namespace vel::cherry {
namespace {

TEST(ManifestTest, QuotedVersionAndTheFileForThisProcessor) {
  // Values appear bare, in single quotes and in double quotes, and must come out without them. The
  // path and releaseDate lines end the list and add no file.
  auto m = parseManifest(
      "version: '1.5.3'\n"
      "files:\n"
      "  - url: Cherry-Studio-1.5.3-mac-arm64.zip\n"
      "    sha512: QUJD\n"
      "    size: 100\n"
      "  - url: \"Cherry-Studio-1.5.3-mac-x64.zip\"\n"
      "    sha512: 'REVG=='\n"
      "    size: 200\n"
      "path: Cherry-Studio-1.5.3-mac-arm64.zip\n"
      "releaseDate: '2026-11-20T08:00:00.000Z'\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.5.3");
  ASSERT_EQ(m->files.size(), 2u);
  const ManifestFile* f = pickFile(*m, "-mac-x64.zip");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->url, "Cherry-Studio-1.5.3-mac-x64.zip");
  EXPECT_EQ(f->sum, "REVG==");
  EXPECT_EQ(f->size, 200);
}

TEST(ManifestTest, PickingAFile) {
  struct Case {
    const char* name;
    const char* files;
    const char* want;  // nullptr: none usable
  };
  // Each fragment is appended directly after the "files:" line, so its indentation is part of the
  // input.
  const Case cases[] = {
      {"full addresses are not used",
       "  - url: https://elsewhere.test/a-mac-x64.zip\n    sha512: QQ==\n", nullptr},
      {"the later of two wins",
       "  - url: old-mac-x64.zip\n    sha512: QQ==\n  - url: new-mac-x64.zip\n    sha512: Qg==\n",
       "new-mac-x64.zip"},
      {"other processors are skipped", "  - url: a-mac-arm64.zip\n    sha512: QQ==\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseManifest(std::string("version: 2.0.0\nfiles:\n") + c.files);
    ASSERT_TRUE(m) << m.error().message();
    const ManifestFile* f = pickFile(*m, "-mac-x64.zip");
    if (!c.want) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->url, c.want);
    }
  }
}

TEST(ManifestTest, FieldsAndBlocks) {
  // Line endings are mixed, and the version comes after the files. The size "lots" is not a number
  // and counts as 0; were blockMapSize mistaken for size, a.zip would get 12.
  auto m = parseManifest(
      "files:\r\n"
      "  - url: a.zip\r\n"
      "    size: lots\r\n"
      "    blockMapSize: 12\r\n"
      "  - url: c.zip\r\n"
      "    size: -5\r\n"
      "other: x\n"
      "  - url: b.zip\n"  // after another top-level line: not a file
      "version: 3\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "3");
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].url, "a.zip");
  EXPECT_EQ(m->files[0].size, 0);
  EXPECT_EQ(m->files[0].sum, "");
  // A negative size is no size, as one that does not read.
  EXPECT_EQ(m->files[1].url, "c.zip");
  EXPECT_EQ(m->files[1].size, 0);
}

// In turn: no file list, no version, a list without entries, and empty text. All four give the
// same message.
TEST(ManifestTest, RefusesWithoutVersionOrFiles) {
  const char* cases[] = {
      "version: 1.0.0\npath: x.zip\n",
      "files:\n  - url: a.zip\n",
      "version: 1.0.0\nfiles:\n",
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto m = parseManifest(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), msg::kBadManifest);
  }
}

}  // namespace
}  // namespace vel::cherry
