// Folder sums, deletes and renames on trees with symlinks, some pointing outside.
#include <sys/stat.h>

#include "app/unitvalues.h"
#include "fixture.h"
#include "services/folders.h"

using namespace brelvane;
namespace fs = testsupport::fs;
using testsupport::writeFile;

namespace {

class FolderTest : public ServiceTest {
 protected:
  // tree/a (3 bytes), tree/sub/b (5), tree/sub/deeper/c (7), links: to an outside file of
  // 1000 bytes, to the outside folder, an absolute link, and a loop to the tree itself.
  fs::path makeTree() {
    // Sits beside the working folder, not in it, so a sum or delete that follows abs-link leaves
    // the tree and shows up in the checks.
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    writeFile(outside / "big", std::string(1000, 'x'));
    const fs::path tree = work_ / "tree";
    fs::create_directories(tree / "sub" / "deeper");
    writeFile(tree / "a", "aaa");
    writeFile(tree / "sub" / "b", "bbbbb");
    writeFile(tree / "sub" / "deeper" / "c", "ccccccc");
    fs::create_symlink(outside / "big", tree / "abs-link");
    fs::create_symlink("../../outside", tree / "sub" / "dir-link");
    fs::create_directory_symlink("..", tree / "sub" / "loop");
    return tree;
  }
  // lstat describes the link itself, and its st_size is the length of the stored target path: 2
  // for the loop's "..". If the call fails, the zeroed struct gives 0.
  static int64_t linkSize(const fs::path& p) {
    struct stat s {};
    lstat(p.c_str(), &s);
    return s.st_size;
  }
};

TEST_F(FolderTest, SumCountsFilesOnceAndLinksAsLinks) {
  const fs::path tree = makeTree();
  // Measured at run time because abs-link's length varies with the temporary folder's path.
  // Following that link would add 1000 instead, and following the loop would count the 15 bytes of
  // files again.
  const int64_t links =
      linkSize(tree / "abs-link") + linkSize(tree / "sub" / "dir-link") + linkSize(tree / "sub" / "loop");
  EXPECT_EQ(AddFolderSize(q(tree)), 3 + 5 + 7 + links);
}

TEST_F(FolderTest, SumOfAMissingOrEmptyFolderIsZero) {
  EXPECT_EQ(AddFolderSize(q(work_ / "missing")), 0);
  // An empty folder gives the same 0, so the sum alone can't tell a caller whether the folder
  // exists.
  fs::create_directories(work_ / "empty");
  EXPECT_EQ(AddFolderSize(q(work_ / "empty")), 0);
}

TEST_F(FolderTest, DeleteRemovesLinksNeverTheirTargets) {
  const fs::path tree = makeTree();
  fs::permissions(tree / "sub" / "b", fs::perms::owner_read);  // read-only file
  DeleteFolderTree(q(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "big"));
  EXPECT_EQ(fs::file_size(dir_ / "outside" / "big"), 1000u);
}

// Neither a missing folder nor a link to a folder is a folder to empty.
TEST_F(FolderTest, DeleteOfAMissingFolderOrALinkToOneTouchesNothing) {
  const fs::path tree = makeTree();
  const int64_t before = AddFolderSize(q(tree));
  fs::create_directory_symlink(tree, work_ / "link-to-tree");
  DeleteFolderTree(q(work_ / "missing"));
  DeleteFolderTree(q(work_ / "link-to-tree"));
  EXPECT_TRUE(fs::is_symlink(work_ / "link-to-tree"));
  // An unchanged sum shows that no file content under the tree was lost through link-to-tree.
  EXPECT_EQ(AddFolderSize(q(tree)), before);
}

TEST_F(FolderTest, RenameNeverReplaces) {
  fs::create_directories(work_ / "system");
  fs::create_directories(work_ / "system_old" / "keep");
  EXPECT_FALSE(ShellRename("system", "system_old"));
  EXPECT_TRUE(fs::exists(work_ / "system"));
  EXPECT_TRUE(fs::exists(work_ / "system_old" / "keep"));
  // With the target gone the same call succeeds, so the refusal above came from the existing
  // folder.
  fs::remove_all(work_ / "system_old");
  EXPECT_TRUE(ShellRename("system", "system_old"));
  EXPECT_TRUE(fs::exists(work_ / "system_old"));
}

TEST_F(FolderTest, MeasureGivesTheLengthOrMinusOne) {
  writeFile(work_ / "img", std::string(4096, 'z'));
  EXPECT_EQ(measureFile("img"), 4096);
  // The -1 keeps a missing file apart from an empty one, whose length is 0.
  EXPECT_EQ(measureFile("missing"), -1);
}

}  // namespace
