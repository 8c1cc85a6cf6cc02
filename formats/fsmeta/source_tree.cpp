/*
 * Turns a folder on disk into an indexed tree of nodes whose metadata is settled and ready to be
 * packed. scanTree pushes the root as node 0, lets Scanner add what the disk holds, merges the
 * metadata file's records by path, then makes one last pass that lays defaults, fs_config, labels
 * and a fixed time over each inode. Nodes refer to each other by index, since the vector moves its
 * elements as it grows. Names sharing an inode point at one holder node, and only the holder's
 * metadata is settled. openFile later reads a file's data through the folder descriptor kept in
 * the tree, so it needs a scanned tree.
 */
#include "formats/fsmeta/source_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

#include "formats/fsmeta/contexts.h"
#include "formats/fsmeta/fsconfig.h"
#include "formats/io/error.h"
#include "formats/io/open.h"

namespace brelvane::fsmeta {

namespace {

// Identifies a file on disk. The device is part of it because inode numbers repeat between file
// systems.
struct HostId {
  dev_t dev;
  ino_t ino;
  bool operator==(const HostId&) const = default;
};
struct HostIdHash {
  size_t operator()(const HostId& h) const { return std::hash<uint64_t>()(uint64_t(h.ino) * 31 + h.dev); }
};

// Fills the tree it refers to, and also adds nodes for scanTree after the scan, so the tree must
// outlive it.
class Scanner {
 public:
  Scanner(SourceTree& tree) : tree_(tree) {}

  // Takes over dirFd: closedir releases it, or the explicit close when fdopendir fails. The node
  // at index must already exist. Entries are listed, sorted and added first, and subfolders are
  // entered only afterwards.
  void scanDir(uint32_t index, int dirFd, uint32_t depth = 0) {
    DIR* d = fdopendir(dirFd);
    if (!d) {
      ::close(dirFd);
      fail(tree_.hostPath(index), "cannot read the folder: " + sysError());
    }
    std::vector<std::pair<std::string, struct stat>> entries;
    // readdir returns null both at the end and on failure, so errno must be zero before each call
    // for the check after the loop to tell them apart.
    errno = 0;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Only the top folder's metadata file is left out; a file of that name deeper down is packed
      // like any other.
      if (index == 0 && name == kFileName) continue;  // never packed
      struct stat st {};
      if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // closedir may overwrite errno, which the message still needs.
        int err = errno;
        closedir(d);
        errno = err;
        fail(join(index, name), "cannot read: " + sysError());
      }
      entries.emplace_back(std::move(name), st);
      errno = 0;
    }
    if (errno != 0) {
      int err = errno;
      closedir(d);
      errno = err;
      fail(tree_.hostPath(index), "cannot list the folder: " + sysError());
    }
    // Directory order varies between file systems. Sorting makes node order repeatable, leaves
    // children sorted as addNode appends them, and decides which name of a shared inode is met
    // first.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<std::pair<uint32_t, std::string>> subdirs;
    for (auto& [name, st] : entries) {
      if (name.size() > kMaxNameLen) {
        closedir(d);
        fail(join(index, name), "name longer than 255 bytes");
      }
      uint32_t child = addNode(index, name);
      // This reference holds only until the next addNode, which may move the nodes.
      Node& n = tree_.nodes[child];
      n.perm = st.st_mode & 07777;
      n.atime = st.st_atim.tv_sec, n.atimeNs = uint32_t(st.st_atim.tv_nsec);
      n.mtime = st.st_mtim.tv_sec, n.mtimeNs = uint32_t(st.st_mtim.tv_nsec);
      // Change and creation time start as the modification time; the host's own change time is not
      // used.
      n.ctime = n.crtime = n.mtime;
      n.ctimeNs = n.crtimeNs = n.mtimeNs;
      if (S_ISREG(st.st_mode)) {
        n.type = NodeType::File;
        n.size = uint64_t(st.st_size);
        n.fromFolder = true;
        if (st.st_nlink > 1) {
          // The first name met holds the inode and later ones point to it. With z and a/x as one
          // file, z is the holder, because a folder's own entries are added before its subfolders
          // are entered.
          auto [it, fresh] = hostLinks_.try_emplace(HostId{st.st_dev, st.st_ino}, child);
          if (!fresh) n.hardLinkOf = it->second;
        }
      } else if (S_ISDIR(st.st_mode)) {
        n.type = NodeType::Dir;
        subdirs.emplace_back(child, name);
      } else if (S_ISLNK(st.st_mode)) {
        n.type = NodeType::Symlink;
        // readlinkat cuts a long target silently, so the buffer has one spare byte. For a size of
        // 5 it holds 6, and a result of 6 means the target may have been cut and is refused.
        std::string target(size_t(st.st_size) + 1, '\0');
        ssize_t len = readlinkat(dirfd(d), name.c_str(), target.data(), target.size());
        if (len < 0 || size_t(len) >= target.size()) {
          closedir(d);
          fail(join(index, name), "cannot read the link target: " + sysError());
        }
        target.resize(size_t(len));
        n.linkTarget = std::move(target);
      } else {
        n.type = S_ISCHR(st.st_mode)    ? NodeType::CharDev
                 : S_ISBLK(st.st_mode)  ? NodeType::BlockDev
                 : S_ISFIFO(st.st_mode) ? NodeType::Fifo
                                        : NodeType::Socket;
        n.devMajor = major(st.st_rdev);
        n.devMinor = minor(st.st_rdev);
      }
    }
    // depth is this folder's level, with the top at 0. A folder at level 2048 may hold files but
    // no subfolders, which bounds the recursion.
    if (!subdirs.empty() && depth + 1 > kMaxDepth) {
      closedir(d);
      fail(join(index, subdirs.front().second),
           "folders nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    for (auto& [child, name] : subdirs) {
      // Opening relative to the parent's descriptor keeps the path short at any depth, and
      // O_NOFOLLOW refuses a folder replaced by a link since it was listed. The parent stays open
      // meanwhile, so one descriptor is held per level.
      int fd = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        closedir(d);
        fail(join(index, name), "cannot open the folder: " + sysError());
      }
      scanDir(child, fd, depth + 1);
    }
    closedir(d);
  }

  // Appends the node and its index in the parent's list. It may invalidate references into nodes,
  // and it does not sort, so a caller adding out of name order must sort the siblings itself.
  uint32_t addNode(uint32_t parent, const std::string& name) {
    uint32_t index = uint32_t(tree_.nodes.size());
    Node n;
    n.name = name;
    n.parent = parent;
    tree_.nodes.push_back(std::move(n));
    tree_.nodes[parent].children.push_back(index);
    return index;
  }

  std::string join(uint32_t dir, const std::string& name) const {
    std::string p = tree_.hostPath(dir);
    return p + "/" + name;
  }

 private:
  SourceTree& tree_;
  // Maps a file on disk to the node that holds its inode; that node is never a link itself.
  std::unordered_map<HostId, uint32_t, HostIdHash> hostLinks_;
};

// A letter not listed here, 'f' included, counts as a regular file.
NodeType typeOfRecord(char t) {
  switch (t) {
    case 'd':
      return NodeType::Dir;
    case 'l':
      return NodeType::Symlink;
    case 'c':
      return NodeType::CharDev;
    case 'b':
      return NodeType::BlockDev;
    case 'p':
      return NodeType::Fifo;
    case 's':
      return NodeType::Socket;
    default:
      return NodeType::File;
  }
}

FileKind kindOf(NodeType t) {
  switch (t) {
    case NodeType::Dir:
      return FileKind::Directory;
    case NodeType::Symlink:
      return FileKind::Symlink;
    case NodeType::CharDev:
      return FileKind::CharDevice;
    case NodeType::BlockDev:
      return FileKind::BlockDevice;
    case NodeType::Fifo:
      return FileKind::Fifo;
    case NodeType::Socket:
      return FileKind::Socket;
    default:
      return FileKind::Regular;
  }
}

// Gives record paths the form relPath produces: "/app/x.apk" becomes "app/x.apk", and "/" becomes
// "", the root's key. Slashes inside the path stay as they are.
std::string trimSlashes(const std::string& p) {
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return {};
  size_t e = p.find_last_not_of('/');
  return p.substr(b, e - b + 1);
}

// Accepts a single path component only. It guards names that come from records, which no file
// system has vetted.
bool validName(const std::string& n) {
  return !n.empty() && n.size() <= kMaxNameLen && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

// Replaces a value in place, so the same name is not added twice.
void setXattr(Node& n, const std::string& name, const std::string& value) {
  for (auto& [k, v] : n.xattrs)
    if (k == name) {
      v = value;
      return;
    }
  n.xattrs.emplace_back(name, value);
}

void eraseXattr(Node& n, const std::string& name) {
  std::erase_if(n.xattrs, [&](auto& kv) { return kv.first == name; });
}

// Takes over the record's metadata, replacing the whole xattr list. Type, size and link target
// stay as the node has them, and device numbers are copied only to device nodes.
void applyRecord(Node& n, const Entry& e) {
  n.perm = e.mode & 07777;
  n.uid = e.uid, n.gid = e.gid;
  n.atime = e.atime, n.atimeNs = e.atimeNs;
  n.mtime = e.mtime, n.mtimeNs = e.mtimeNs;
  n.ctime = e.ctime, n.ctimeNs = e.ctimeNs;
  n.crtime = e.crtime, n.crtimeNs = e.crtimeNs;
  n.flags = e.flags;  // the writer keeps those its format stores
  n.xattrs = e.xattrs;
  if (n.type == NodeType::CharDev || n.type == NodeType::BlockDev)
    n.devMajor = e.devMajor, n.devMinor = e.devMinor;
}

}  // namespace

std::string SourceTree::relPath(uint32_t index) const {
  // Runs for every entry several times: sized first, then filled from the end.
  size_t length = 0;
  for (uint32_t i = index; i != 0; i = nodes[i].parent) length += nodes[i].name.size() + 1;
  if (length == 0) return {};
  // The string starts as all slashes, so only names need writing. For "bin/sh" the length is 3 + 4
  // = 7, giving 6 characters: "sh" goes in at 4, the slash at 3 is stepped over, and "bin" goes in
  // at 0.
  std::string out(length - 1, '/');
  size_t end = out.size();
  for (uint32_t i = index; i != 0; i = nodes[i].parent) {
    const std::string& name = nodes[i].name;
    end -= name.size();
    out.replace(end, name.size(), name);
    if (end > 0) --end;  // the '/' before it
  }
  return out;
}

std::string SourceTree::hostPath(uint32_t index) const {
  std::string rel = relPath(index);
  return rel.empty() ? folder : folder + "/" + rel;
}

std::unique_ptr<FileSource> SourceTree::openFile(uint32_t index, uint64_t size) const {
  const std::string rel = relPath(index);
  const std::string path = rel.empty() ? folder : folder + "/" + rel;
  // O_NONBLOCK keeps the open from hanging if the file has been replaced by a fifo; the type check
  // below then refuses it.
  Fd fd(openBeneath(root->get(), rel, O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == EXDEV)
      fail(path, "became a symbolic link, or lies beyond one, while the folder was packed");
    fail(path, "cannot open: " + sysError());
  }
  struct stat st {};
  // Checks the opened descriptor rather than the path, so what is checked is what will be read.
  if (fstat(fd.get(), &st) != 0) fail(path, "cannot stat: " + sysError());
  if (!S_ISREG(st.st_mode)) fail(path, "is no longer a regular file");
  auto file = std::make_unique<FileSource>(std::move(fd), path);
  if (file->size() != size)
    fail(path, "changed size while the folder was packed (" + std::to_string(size) +
                   " bytes when read, now " + std::to_string(file->size()) + ")");
  return file;
}

SourceTree scanTree(const std::string& folder, const TreeOptions& opt) {
  SourceTree tree;
  tree.folder = folder;
  while (tree.folder.size() > 1 && tree.folder.back() == '/') tree.folder.pop_back();
  struct stat st {};
  if (stat(tree.folder.c_str(), &st) != 0) fail(folder, "cannot open the folder: " + sysError());
  if (!S_ISDIR(st.st_mode)) fail(folder, "is not a folder");
  Node root;
  root.type = NodeType::Dir;
  root.perm = st.st_mode & 07777;
  root.atime = st.st_atim.tv_sec, root.atimeNs = uint32_t(st.st_atim.tv_nsec);
  root.mtime = root.ctime = root.crtime = st.st_mtim.tv_sec;
  root.mtimeNs = root.ctimeNs = root.crtimeNs = uint32_t(st.st_mtim.tv_nsec);
  // The root must be in place before the scan, because addNode writes to its parent's node.
  tree.nodes.push_back(std::move(root));

  Scanner scanner(tree);
  tree.root = std::make_shared<const Fd>(openFolder(tree.folder));
  // scanDir closes the descriptor it is given, while tree.root has to stay open for openFile.
  int fd = ::dup(tree.root->get());
  if (fd < 0) fail(folder, "cannot open the folder: " + sysError());
  scanner.scanDir(0, fd);

  Metadata meta = load(tree.folder);
  tree.image = meta.image;
  tree.erofs = meta.erofs;

  std::unordered_map<std::string, uint32_t> byPath;
  byPath.reserve(tree.nodes.size() * 2);
  // The root is found under "", the same key trimSlashes gives for "/".
  for (uint32_t i = 0; i < tree.nodes.size(); ++i) byPath.emplace(tree.relPath(i), i);

  if (opt.mountPoint) {
    tree.mountPoint = trimSlashes(*opt.mountPoint);
  } else {
    // A recorded "/system" becomes "system"; an empty one or "/" falls back to "system". Only an
    // explicit option can select the image root with "".
    std::string recorded = trimSlashes(meta.image.lastMounted);
    tree.mountPoint = recorded.empty() ? "system" : recorded;
  }
  const std::string& mount = tree.mountPoint;
  const std::string metaFile = tree.folder + "/" + kFileName;
  // Runs parallel to tree.nodes, so it must grow with each node added below.
  std::vector<bool> recorded(tree.nodes.size(), false);
  // Records are applied in file order. A parent or link target absent from the folder must come
  // before the records that need it, or those are skipped.
  for (const Entry& e : meta.entries) {
    std::string path = trimSlashes(e.path);
    NodeType type = typeOfRecord(e.type);
    // ext4 keeps 12 bits of major and 20 of minor, as Linux itself does.
    if ((type == NodeType::CharDev || type == NodeType::BlockDev) &&
        (e.devMajor > 0xFFF || e.devMinor > 0xFFFFF))
      fail(metaFile, "\"" + e.path + "\" has the device number " + std::to_string(e.devMajor) + "," +
                         std::to_string(e.devMinor) +
                         ", which ext4 cannot store (major up to 4095, minor up to 1048575)");
    auto it = byPath.find(path);
    int64_t linkTo = -1;
    // A name the folder holds is packed as the folder holds it: one file with another name
    // only when the two are one file on disk (an edit that replaced one of them parted them),
    // and with the record's own metadata either way.
    if (!e.hardLinkOf.empty() && it == byPath.end()) {
      auto t = byPath.find(trimSlashes(e.hardLinkOf));
      if (t == byPath.end()) continue;  // the linked file was removed from the folder
      if (tree.nodes[t->second].type != NodeType::File)
        fail(metaFile, "\"" + e.path + "\" is a hard link to \"" + e.hardLinkOf + "\", which is not a file");
      // Follows links to the inode's holder, so that a link to a link does not form a chain.
      linkTo = t->second;
      while (tree.nodes[size_t(linkTo)].hardLinkOf >= 0) linkTo = tree.nodes[size_t(linkTo)].hardLinkOf;
    }
    uint32_t index;
    if (it != byPath.end()) {
      index = it->second;
      if (tree.nodes[index].type != type) continue;  // the folder's entry wins over a stale record
    } else {
      // Entries a folder cannot hold (links, devices, fifos, sockets) come from the record.
      if (linkTo < 0 && (type == NodeType::File || type == NodeType::Dir)) continue;
      size_t slash = path.rfind('/');
      std::string parentPath = slash == std::string::npos ? std::string() : path.substr(0, slash);
      std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      auto p = byPath.find(parentPath);
      if (p == byPath.end() || tree.nodes[p->second].type != NodeType::Dir) continue;
      if (!validName(name)) fail(metaFile, "bad entry name in \"" + e.path + "\"");
      index = scanner.addNode(p->second, name);
      Node& n = tree.nodes[index];
      // A link's target was checked to be a file, so the node is one too, whatever type the record
      // gives.
      n.type = linkTo >= 0 ? NodeType::File : type;
      n.hardLinkOf = linkTo;
      n.linkTarget = e.linkTarget;
      if (n.type == NodeType::Symlink && (n.linkTarget.empty() || n.linkTarget.size() > 4095))
        fail(metaFile, "symlink \"" + e.path + "\" has a missing or too long target");
      recorded.push_back(false);
      // Lets later records find this node as a link target or as an entry already present.
      byPath.emplace(path, index);
      auto& siblings = tree.nodes[p->second].children;
      // addNode put the new child last; this restores the name order of the list.
      std::sort(siblings.begin(), siblings.end(),
                [&](uint32_t a, uint32_t b) { return tree.nodes[a].name < tree.nodes[b].name; });
      // A link created here carries no metadata of its own; the holder's settles it.
      if (linkTo >= 0) continue;
    }
    // Every name of a file shares its inode: the record belongs to the name that holds it.
    while (tree.nodes[index].hardLinkOf >= 0) index = uint32_t(tree.nodes[index].hardLinkOf);
    // When several names of one inode exist in the folder and have records, the last record
    // applied wins.
    applyRecord(tree.nodes[index], e);
    recorded[index] = true;
  }

  // Afterwards each link points straight at a node whose hardLinkOf is -1.
  for (Node& n : tree.nodes)
    while (n.hardLinkOf >= 0 && tree.nodes[size_t(n.hardLinkOf)].hardLinkOf >= 0)
      n.hardLinkOf = tree.nodes[size_t(n.hardLinkOf)].hardLinkOf;

  TreeStats& s = tree.stats;
  // Later steps override earlier ones, so their order sets their strength. Links are only counted,
  // which also keeps shared data from being added to dataBytes twice.
  for (uint32_t i = 0; i < tree.nodes.size(); ++i) {
    Node& n = tree.nodes[i];
    if (n.hardLinkOf >= 0) {
      ++s.hardLinks;
      continue;
    }
    std::string rel = tree.relPath(i);
    // With mount "system", "bin/sh" becomes "system/bin/sh" and the root becomes "system"; with an
    // empty mount the relative path is used alone.
    std::string cfgPath = mount.empty() ? rel : rel.empty() ? mount : mount + "/" + rel;
    // Without a record, owner and mode come from the defaults, replacing even the mode read from
    // disk. The times from disk stay.
    if (!recorded[i]) {
      Ownership o = androidDefault(cfgPath, n.type == NodeType::Dir);
      n.uid = o.uid, n.gid = o.gid, n.perm = o.mode;
      if (o.capabilities) setXattr(n, "security.capability", capabilityXattr(o.capabilities));
      ++s.withDefaults;
    } else {
      ++s.fromMetadata;
    }
    if (opt.fsConfig) {
      // A matching line settles capabilities too: one that lists none removes those set by a
      // record or a default. Without a match nothing changes.
      if (auto o = opt.fsConfig->find(cfgPath)) {
        n.uid = o->uid, n.gid = o->gid, n.perm = o->mode;
        if (o->capabilities)
          setXattr(n, "security.capability", capabilityXattr(o->capabilities));
        else
          eraseXattr(n, "security.capability");
      }
    }
    if (opt.contexts) {
      std::string labelPath = "/" + cfgPath;
      if (auto label = opt.contexts->lookup(labelPath, kindOf(n.type))) {
        // An empty label removes the attribute, while no match keeps the recorded one. The stored
        // value ends in a zero byte, as getxattr returns it.
        if (label->empty())
          eraseXattr(n, "security.selinux");
        else
          setXattr(n, "security.selinux", *label + std::string(1, '\0'));
      }
    }
    if (opt.timestamp) {
      n.atime = n.mtime = n.ctime = n.crtime = *opt.timestamp;
      n.atimeNs = n.mtimeNs = n.ctimeNs = n.crtimeNs = 0;
    }
    for (auto& kv : n.xattrs)
      if (kv.first == "security.selinux") ++s.labelled;
    switch (n.type) {
      case NodeType::File:
        ++s.files;
        s.dataBytes += n.size;
        break;
      case NodeType::Dir:
        ++s.dirs;
        break;
      case NodeType::Symlink:
        ++s.symlinks;
        break;
      default:
        ++s.special;
        break;
    }
  }
  // Checked through byPath, so an entry that exists only in the metadata file is covered as well.
  if (auto lf = byPath.find("lost+found"); lf != byPath.end() && tree.nodes[lf->second].type != NodeType::Dir)
    fail(tree.hostPath(lf->second), "lost+found at the top of the folder must be a folder");
  return tree;
}

}  // namespace brelvane::fsmeta
