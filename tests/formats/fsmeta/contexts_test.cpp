// file_contexts lookups follow Android's precedence: plain paths before patterns, the last
// matching line of each kind first, file-type fields restricting a line.
#include <gtest/gtest.h>

#include "formats/fsmeta/contexts.h"
#include "formats/io/error.h"

using brelvane::FormatError;
using brelvane::fsmeta::FileContexts;
using brelvane::fsmeta::FileKind;

namespace {

// The order of these lines is part of the tests: the plain line for sh stands before patterns that
// also match it, and the two plain lines for exact stand around one. Moving a line can change an
// expected label. The raw string keeps the backslash in \.so as the pattern needs it.
const char* kContexts = R"(# comment
/system(/.*)?                  u:object_r:system_file:s0
/system/bin/sh          --     u:object_r:shell_exec:s0
/system/bin(/.*)?              u:object_r:bin_early:s0
/system/bin/.*                 u:object_r:bin_late:s0
/system/bin/exact              u:object_r:exact_early:s0
/system/bin/ex.ct              u:object_r:pattern_late:s0
/system/bin/exact              u:object_r:exact_late:s0
/system/lib(64)?/.*\.so        u:object_r:system_lib_file:s0
/system/dironly(/.*)?   -d     u:object_r:dir_label:s0
/system/links/.*        -l     u:object_r:link_label:s0
/system/dev/null        -c     u:object_r:null_device:s0
/system/none(/.*)?             <<none>>
/system/a|/vendor/b            u:object_r:alternation:s0
/system/opt?ional              u:object_r:optional:s0
)";

struct Case {
  const char* path;
  FileKind kind;
  const char* want;  // nullptr: no line matches
};

// Many rows show what is left when the closest line does not apply. /system/dironly is a directory
// and gets dir_label, but the file f below it is barred by -d and falls back to the first line's
// system_file. libc.sox does the same, because the pattern ending in \.so must match up to the end
// of the path.
TEST(FileContexts, PrecedenceTable) {
  FileContexts fc = FileContexts::parse("file_contexts", kContexts);
  const Case cases[] = {
      {"/system", FileKind::Directory, "u:object_r:system_file:s0"},
      {"/system/app/x.apk", FileKind::Regular, "u:object_r:system_file:s0"},
      // A later pattern wins over an earlier one.
      {"/system/bin/ls", FileKind::Regular, "u:object_r:bin_late:s0"},
      // A plain path beats later patterns; "--" limits it to regular files, so a symlink
      // of that name falls to the patterns.
      {"/system/bin/sh", FileKind::Regular, "u:object_r:shell_exec:s0"},
      {"/system/bin/sh", FileKind::Symlink, "u:object_r:bin_late:s0"},
      // A plain path wins over any pattern, even a later one; the last plain line wins.
      {"/system/bin/exact", FileKind::Regular, "u:object_r:exact_late:s0"},
      {"/system/bin/exbct", FileKind::Regular, "u:object_r:pattern_late:s0"},
      {"/system/lib/libc.so", FileKind::Regular, "u:object_r:system_lib_file:s0"},
      {"/system/lib64/libc.so", FileKind::Regular, "u:object_r:system_lib_file:s0"},
      {"/system/lib/libc.sox", FileKind::Regular, "u:object_r:system_file:s0"},
      {"/system/dironly", FileKind::Directory, "u:object_r:dir_label:s0"},
      {"/system/dironly/f", FileKind::Regular, "u:object_r:system_file:s0"},
      {"/system/links/l", FileKind::Symlink, "u:object_r:link_label:s0"},
      {"/system/links/l", FileKind::Regular, "u:object_r:system_file:s0"},
      {"/system/dev/null", FileKind::CharDevice, "u:object_r:null_device:s0"},
      {"/system/dev/null", FileKind::BlockDevice, "u:object_r:system_file:s0"},
      {"/system/none/x", FileKind::Regular, ""},
      // Patterns are anchored at both ends.
      {"/vendor/system/x", FileKind::Regular, nullptr},
      {"/systemx", FileKind::Regular, nullptr},
      {"/vendor/b", FileKind::Regular, "u:object_r:alternation:s0"},
      {"/system/opional", FileKind::Regular, "u:object_r:optional:s0"},
      {"/system/optional", FileKind::Regular, "u:object_r:optional:s0"},
  };
  // The kind is passed along with the path because the same path can get another label as another
  // kind.
  for (const Case& c : cases) {
    auto got = fc.lookup(c.path, c.kind);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.path;
    } else {
      // Stops the test before an empty result is dereferenced below.
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, c.want) << c.path << " kind " << int(c.kind);
    }
  }
}

// The first two texts contain NUL bytes and so are built with explicit lengths, since a plain
// literal would end at the first NUL. In the second, 22 covers 19 characters of text and three
// NULs, the last being the literal's own terminator. The fourth opens with a valid line, so the
// error has to count lines from 1 and name the second.
TEST(FileContexts, RefusesBadInput) {
  struct Bad {
    std::string text;
    const char* fragment;
  } bad[] = {
      {std::string("\x8a\xff\x7c\xf9\x01\x00\x00\x00", 8), "compiled file_contexts.bin"},
      {std::string("/a u:object_r:x:s0\n\0\0", 22), "binary"},
      {"/a -x u:object_r:x:s0\n", "line 1: unknown file type"},
      {"/ok u:object_r:x:s0\n/a b c d\n", "line 2"},
      {"/a(unclosed u:object_r:x:s0\n", "bad pattern"},
  };
  for (const Bad& b : bad) {
    try {
      // Only FormatError counts as a refusal. Returning normally reaches the failure below, and
      // another exception type is not caught here.
      FileContexts::parse("fc", b.text);
      ADD_FAILURE() << "accepted: " << b.text;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(b.fragment), std::string::npos) << e.what();
      // rfind with position 0 can match only at the very start, so this checks that the message
      // begins with the name given to parse.
      EXPECT_EQ(std::string(e.what()).rfind("fc: ", 0), 0u) << e.what();
    }
  }
}

TEST(FileContexts, ShippedAospFileLoads) {
  // The path is built from the source folder set at compile time, so the test does not depend on
  // the working directory.
  FileContexts fc = FileContexts::load(std::string(BRELVANE_SOURCE_DIR) + "/data/file_contexts_AOSP");
  // The result is compared as an optional, so a path without a match differs from the label and
  // fails here with no separate check. The paths are matched as text and need not exist on the
  // machine running the test.
  EXPECT_EQ(fc.lookup("/system/bin/sh", FileKind::Regular), "u:object_r:shell_exec:s0");
  EXPECT_EQ(fc.lookup("/system/bin/linker64", FileKind::Regular), "u:object_r:system_linker_exec:s0");
  EXPECT_EQ(fc.lookup("/system/bin/app_process32", FileKind::Regular), "u:object_r:zygote_exec:s0");
  EXPECT_EQ(fc.lookup("/system/lib/libc.so", FileKind::Regular), "u:object_r:system_lib_file:s0");
  EXPECT_EQ(fc.lookup("/system/framework/x.jar", FileKind::Regular), "u:object_r:system_file:s0");
  EXPECT_EQ(fc.lookup("/system/bin/toybox", FileKind::Regular), "u:object_r:toolbox_exec:s0");
}

}  // namespace
