#include "formats/fstree/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "formats/fstree/file_writer.h"
#include "formats/fstree/write_pool.h"
#include "formats/io/cores.h"
#include "formats/io/error.h"
#include "formats/io/fd.h"
#include "formats/io/folder_lock.h"
#include "formats/io/open.h"
#include "formats/io/pending.h"
#include "formats/io/space.h"
#include "formats/io/tree_writer.h"

namespace brelvane::fstree {

namespace {

constexpr uint64_t kMaxErrorLines = 100;       // a damaged image can fault on every entry
constexpr size_t kMaxPendingFiles = 64;        // written on other threads, not yet taken back
constexpr uint64_t kMaxHeldBytes = 32u << 20;  // decoded bytes of those files, held until written
constexpr unsigned kMaxWriters = 4;            // threads writing files; more wait on the same folders

void splitParent(const std::string& rel, std::string& parent, std::string& name) {
  size_t slash = rel.rfind('/');
  parent = slash == std::string::npos ? "" : rel.substr(0, slash);
  name = slash == std::string::npos ? rel : rel.substr(slash + 1);
}

char typeLetter(uint32_t mode) {
  switch (mode & kTypeMask) {
    case S_IFREG:
      return 'f';
    case S_IFDIR:
      return 'd';
    case S_IFLNK:
      return 'l';
    case S_IFCHR:
      return 'c';
    case S_IFBLK:
      return 'b';
    case S_IFIFO:
      return 'p';
    case S_IFSOCK:
      return 's';
    default:
      return 0;
  }
}

std::string octal(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%04o", v);
  return b;
}

Attrs attrsOf(const fsmeta::Entry& e) {
  Attrs a;
  a.mode = e.mode, a.uid = e.uid, a.gid = e.gid;
  a.atime = e.atime, a.atimeNs = e.atimeNs;
  a.mtime = e.mtime, a.mtimeNs = e.mtimeNs;
  return a;
}

using DirFd = std::shared_ptr<const Fd>;

struct Deferred {
  std::string rel;     // the entry's path
  std::string target;  // symlink target, or the first path of a hard link to a symlink
  bool hardLink = false;
  size_t entry = 0;  // index into meta.entries
};

class Extractor {
 public:
  Extractor(const View& fs, const std::string& outDir, const ExtractOptions& opts)
      : fs_(fs), outDir_(outDir), opts_(opts), root_(::geteuid() == 0) {}

  ExtractStats run() {
    watchSignals();
    const bool created = makeFolder(outDir_);
    rootFd_ = Fd(::open(outDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd_.get() < 0) fail(outDir_, "cannot open folder: " + sysError(errno));
    lockOutputFolder(rootFd_, outDir_);
    tree_ = TreeWriter(rootFd_.get());
    // The folder's free space, and the old metadata file's, which this run replaces.
    const auto space = freeSpaceFor(outPath(fsmeta::kFileName));
    if (opts_.bytesNeeded && space) {
      const std::optional<uint64_t> bound = fs_.writtenBound();
      uint64_t needed = UINT64_MAX;
      if (bound && *bound <= UINT64_MAX - fsmeta::kMaxMetaFileBytes)
        needed = *bound + fsmeta::kMaxMetaFileBytes;
      if (needed > space->bytes) needed = opts_.bytesNeeded(false);
      if (needed > space->bytes) needed = opts_.bytesNeeded(true);
      try {
        requireFreeSpace(outDir_, needed, space->bytes);
      } catch (const FormatError&) {
        if (created) ::rmdir(outDir_.c_str());
        throw;
      }
    }
    // An earlier extraction's metadata file goes before any file changes: a cut run must not
    // leave it beside files it does not describe.
    if (::unlinkat(rootFd_.get(), fsmeta::kFileName, 0) != 0 && errno != ENOENT)
      fail(outPath(fsmeta::kFileName), "cannot remove the earlier metadata file: " + sysError(errno));
    meta_.image = fs_.imageParams();
    meta_.erofs = fs_.erofsParams();
    metaText_ = fsmeta::serialize(meta_);
    metaBytes_ = metaText_.size();

    uint64_t fsBytes = fs_.bytesNeeded();
    if (fs_.source().size() < fsBytes)
      error(fs_.name() + ": image is truncated: " + std::to_string(fs_.source().size()) +
            " bytes, its file system needs " + std::to_string(fsBytes));

    Node root = fs_.node(fs_.rootId());
    if ((root.mode & kTypeMask) != S_IFDIR)
      fs_.fault("root inode " + std::to_string(root.id) + " is not a directory");
    visitedDirs_.insert(root.id);
    fsmeta::Entry top = recordOf(root, "");
    readXattrsInto(root, top);
    recordText_ = fsmeta::entryText(top);
    record(std::move(top), recordText_.size());
    dirs_.push_back(0);
    try {
      walk(DirFd(DirFd(), &rootFd_), "", root, 0);
    } catch (...) {
      retire(0);  // what came before the fault is said before it
      throw;
    }
    retire(0);
    pool_.reset();
    finishSymlinks();
    finishDirs();
    if (stats_.errors > kMaxErrorLines && opts_.error)
      opts_.error(std::to_string(stats_.errors - kMaxErrorLines) + " further errors not shown");
    dropFailedFiles();
    fsmeta::saveText(outDir_, metaText_);
    return stats_;
  }

 private:
  const View& fs_;
  std::string outDir_;
  const ExtractOptions& opts_;
  bool root_;
  Fd rootFd_;
  TreeWriter tree_{-1};
  FileWriter writer_{fs_, tree_, outDir_, root_};
  ExtractStats stats_;
  fsmeta::Metadata meta_;
  std::unordered_set<uint64_t> visitedDirs_;
  std::unordered_map<uint64_t, size_t> firstLink_;  // inode -> entry index of its first path
  std::vector<Deferred> symlinks_;
  std::vector<size_t> dirs_;  // entry indexes of folders, parents first
  bool encryptedSeen_ = false;
  uint64_t metaBytes_ = 0;  // of the metadata file so far
  std::string metaText_;    // the metadata file, each record added as it is recorded
  std::string recordText_;  // the record reserveRecord() measured

  // Files written on other threads, and what the extraction says or records after them:
  // taken back in order, so that the lines, the errors and the records are those of one
  // thread. A file is recorded when handed over and its record dropped if it fails.
  struct Later {
    std::string text;  // a line, an error, or the file's line when written
    bool isError = false;
    std::shared_ptr<FileJob> job;  // a file
    size_t entry = 0, recordBytes = 0;
    uint64_t id = 0;
    size_t textAt = 0;  // where its record starts in metaText_
    uint64_t held = 0;  // decoded bytes the file holds until written
  };
  std::unique_ptr<WritePool> pool_;
  bool poolTried_ = false;
  std::deque<Later> later_;
  size_t pendingFiles_ = 0;
  uint64_t heldBytes_ = 0;  // of the pending files
  struct Failed {
    size_t entry = 0, textAt = 0, textBytes = 0;
  };
  std::vector<Failed> failedFiles_;  // files recorded, then not written

  // Refuses an entry whose record would take the metadata file past what the packer reads.
  // EXTRA: bytes of fields filled in later (a link target). Returns the record's size now.
  size_t reserveRecord(const fsmeta::Entry& e, size_t extra = 0) {
    recordText_ = fsmeta::entryText(e);
    const size_t bytes = recordText_.size();
    // Files that fail on other threads give their records' bytes back.
    if (metaBytes_ + bytes + extra > fsmeta::kMaxMetaFileBytes && pendingFiles_) retire(0);
    if (metaBytes_ + bytes + extra > fsmeta::kMaxMetaFileBytes)
      fs_.fault("the record of /" + shortened(e.path) + " would take " + fsmeta::kFileName + " past " +
                std::to_string(fsmeta::kMaxMetaFileBytes) + " bytes, which the packer does not read");
    return bytes;
  }
  // BYTES: the size of its record, as reserveRecord() returned it.
  void record(fsmeta::Entry e, size_t bytes) {
    metaBytes_ += bytes;
    metaText_ += recordText_;
    meta_.entries.push_back(std::move(e));
  }

  void error(const std::string& what) {
    if (later_.empty()) return emitError(what);
    later_.push_back({what, true, nullptr});
  }
  void line(const std::string& what) {
    if (later_.empty()) return emitLine(what);
    later_.push_back({what, false, nullptr});
  }
  void emitError(const std::string& what) {
    if (++stats_.errors <= kMaxErrorLines && opts_.error) opts_.error(what);
  }
  void emitLine(const std::string& what) {
    if (opts_.line) opts_.line(what);
  }

  // Takes back what waits, in order, as far as the files written are done; waits for files
  // until at most MAX_PENDING remain, holding at most MAX_HELD decoded bytes.
  void retire(size_t maxPending, uint64_t maxHeld = UINT64_MAX) {
    while (!later_.empty()) {
      Later& l = later_.front();
      if (l.job) {
        if (!l.job->done.load(std::memory_order_acquire)) {
          if (pendingFiles_ <= maxPending && heldBytes_ <= maxHeld) return;
          pool_->wait(*l.job);
        }
        --pendingFiles_;
        heldBytes_ -= l.held;
        const std::shared_ptr<FileJob> job = std::move(l.job);
        Later taken = std::move(l);
        later_.pop_front();
        if (job->thrown) std::rethrow_exception(job->thrown);
        fileDone(taken, job->outcome, job->size);
        continue;
      }
      if (l.isError)
        emitError(l.text);
      else
        emitLine(l.text);
      later_.pop_front();
    }
  }

  void fileDone(const Later& l, const Outcome& o, uint64_t size) {
    if (o.kind == Outcome::Kind::Written) {
      ++stats_.files;
      stats_.bytes += size;
      return emitLine(l.text);
    }
    failedFiles_.push_back({l.entry, l.textAt, l.recordBytes});
    metaBytes_ -= l.recordBytes;
    auto it = firstLink_.find(l.id);
    if (it != firstLink_.end() && it->second == l.entry) firstLink_.erase(it);
    const std::string rel = meta_.entries[l.entry].path;
    emitError(o.kind == Outcome::Kind::NotCreated ? o.what : o.what + " (/" + shortened(rel) + " skipped)");
  }

  // Records of files that failed on another thread, out of the metadata file; no other
  // entry refers to them.
  void dropFailedFiles() {
    if (failedFiles_.empty()) return;
    std::sort(failedFiles_.begin(), failedFiles_.end(),
              [](const Failed& a, const Failed& b) { return a.entry < b.entry; });
    std::vector<fsmeta::Entry> kept;
    kept.reserve(meta_.entries.size() - failedFiles_.size());
    size_t next = 0;
    for (size_t i = 0; i < meta_.entries.size(); ++i) {
      if (next < failedFiles_.size() && failedFiles_[next].entry == i) {
        ++next;
        continue;
      }
      kept.push_back(std::move(meta_.entries[i]));
    }
    meta_.entries = std::move(kept);
    std::string text;
    size_t from = 0;
    for (const Failed& f : failedFiles_) {
      text.append(metaText_, from, f.textAt - from);
      from = f.textAt + f.textBytes;
    }
    text.append(metaText_, from, std::string::npos);
    metaText_ = std::move(text);
  }
  std::string outPath(const std::string& rel) const { return outDir_ + "/" + rel; }

  void readXattrsInto(const Node& in, fsmeta::Entry& e) {
    try {
      e.xattrs = fs_.xattrs(in);
      // One name, one value: an inode that lists a name twice is damaged, and which of its
      // values was meant cannot be known.
      std::unordered_set<std::string> names;
      for (const auto& [name, value] : e.xattrs) {
        if (!names.insert(name).second)
          fs_.fault("inode " + std::to_string(in.id) + " has the attribute " + printable(name) + " twice");
        if (const char* why = fsmeta::unpackableXattr(name, value))
          fs_.fault("inode " + std::to_string(in.id) + ": the attribute " + printable(name) + " " + why);
      }
    } catch (const FormatError& ex) {
      e.xattrs.clear();
      error(std::string(ex.what()) + " (attributes of /" + printable(e.path) + " not recorded)");
    }
  }

  void report(const fsmeta::Entry& e, const Node& in) { line(reportText(e, in)); }
  std::string reportText(const fsmeta::Entry& e, const Node& in) const {
    std::string s(1, e.type);
    s += " /" + printable(e.path);
    if (!e.hardLinkOf.empty()) s += " => /" + printable(e.hardLinkOf);
    if (e.type == 'l') s += " -> " + printable(e.linkTarget);
    if (opts_.inodeDetails)
      s += "  [inode " + std::to_string(in.id) + " mode " + octal(e.mode) + " uid " + std::to_string(e.uid) +
           " gid " + std::to_string(e.gid) + " size " + std::to_string(in.size) + " links " +
           std::to_string(in.links) + " xattrs " + std::to_string(e.xattrs.size()) + "]";
    return s;
  }

  // A path fit for one line of a message: a long one keeps its start and end.
  static std::string shortened(const std::string& rel) {
    if (rel.size() <= 256) return printable(rel);
    return printable(rel.substr(0, 120)) + "..." + printable(rel.substr(rel.size() - 120));
  }

  void walk(const DirFd& dirFd, const std::string& rel, const Node& dir, uint32_t depth) {
    std::vector<DirItem> list;
    try {
      list = fs_.list(dir, [&](const std::string& what) { error(what); });
    } catch (const FormatError& ex) {
      error(std::string(ex.what()) + " (folder /" + printable(rel) + " not read)");
      return;
    }
    std::unordered_set<std::string_view> seen;  // names in `list`
    for (DirItem& d : list) {
      std::string child = rel.empty() ? d.name : rel + "/" + d.name;
      if (const char* why = badEntryName(d.name)) {
        error(fs_.name() + ": folder /" + printable(rel) + ": entry name '" + printable(d.name) + "' " + why +
              "; skipped");
        continue;
      }
      if (!seen.insert(d.name).second) {
        error(fs_.name() + ": folder /" + printable(rel) + " names '" + printable(d.name) +
              "' twice; skipped");
        continue;
      }
      if (child.size() > fsmeta::kMaxPath) {
        error(fs_.name() + ": /" + shortened(child) + ": path longer than " +
              std::to_string(fsmeta::kMaxPath) + " bytes, which the packer does not take; skipped");
        continue;
      }
      if (rel.empty() && d.name == fsmeta::kFileName) {
        error(fs_.name() + ": /" + printable(d.name) + " has the name of the metadata file; skipped");
        continue;
      }
      try {
        entry(dirFd, child, d, depth);
      } catch (const FormatError& ex) {
        error(std::string(ex.what()) + " (/" + shortened(child) + " skipped)");
      }
      retire(SIZE_MAX);
    }
  }

  void entry(const DirFd& dirFd, const std::string& rel, const DirItem& d, uint32_t depth) {
    Node in = fs_.node(d.id);
    if (in.links == 0 || in.mode == 0 || typeLetter(in.mode) == 0)
      fs_.fault("inode " + std::to_string(d.id) + " is not in use or has an unknown type");
    if (in.encrypted && !encryptedSeen_) {
      encryptedSeen_ = true;
      retire(0);  // the warning goes out after what comes before it
      fs_.warn(fs_.name() + ": holds encrypted entries (fscrypt, e.g. /" + printable(rel) +
               "); without their keys, their names, contents and link targets are extracted as stored "
               "(encrypted), and their encryption contexts are kept in " +
               fsmeta::kFileName);
    }
    const std::string name = d.name;
    fsmeta::Entry e = recordOf(in, rel);
    readXattrsInto(in, e);

    if (e.type == 'd') {
      if (!visitedDirs_.insert(d.id).second)
        fs_.fault("folder inode " + std::to_string(d.id) + " appears twice (a directory loop)");
      if (depth + 1 > kMaxDepth)
        fs_.fault("folders nested deeper than " + std::to_string(kMaxDepth) + " levels");
      const size_t bytes = reserveRecord(e);
      DirFd sub;
      try {
        sub = std::make_shared<const Fd>(tree_.folder(dirFd->get(), name, 0700, outPath(rel)));
      } catch (const FormatError& ex) {
        return error(ex.what());
      }
      ++stats_.dirs;
      record(std::move(e), bytes);
      dirs_.push_back(meta_.entries.size() - 1);
      report(meta_.entries.back(), in);
      walk(sub, rel, in, depth + 1);
      return;
    }

    // A further name of an inode seen before is a hard link, whatever its link count says:
    // one inode's data is written once. A first name still being written may yet fail.
    if (pendingFiles_ && firstLink_.count(d.id)) retire(0);
    {
      auto it = firstLink_.find(d.id);
      if (it != firstLink_.end()) {
        // Copied, not referenced: adding entries may move the first one.
        const char firstType = meta_.entries[it->second].type;
        e.hardLinkOf = meta_.entries[it->second].path;
        e.linkTarget = meta_.entries[it->second].linkTarget;
        const std::string firstPath = e.hardLinkOf;
        const size_t bytes = reserveRecord(e);
        const bool nulTarget = e.linkTarget.find('\0') != std::string::npos;
        if (firstType != 'f' && firstType != 'l' && !root_) {
          record(std::move(e), bytes);  // the special file itself is only recorded
        } else if (firstType == 'l') {
          record(std::move(e), bytes);
          if (!nulTarget) symlinks_.push_back({rel, firstPath, true, meta_.entries.size() - 1});
        } else {
          if (!makeHardLink(dirFd->get(), name, firstPath, in.mode & kTypeMask, rel)) return;
          record(std::move(e), bytes);
        }
        ++stats_.hardLinks;
        report(meta_.entries.back(), in);
        return;
      }
    }

    // A symlink's record grows by its target, up to 4095 escaped bytes.
    size_t bytes = reserveRecord(e, e.type == 'l' ? 3 * 4095 + 6 : 0);
    switch (e.type) {
      case 'f': {
        std::shared_ptr<FileJob> job;
        if (!writeFile(dirFd, name, rel, in, e, job)) return;
        if (job) {  // written on another thread: its line waits for its outcome
          const size_t index = meta_.entries.size();
          firstLink_[d.id] = index;
          Later l{reportText(e, in),      false, job, index, bytes, d.id, metaText_.size(),
                  job->held ? in.size : 0};
          record(std::move(e), bytes);
          heldBytes_ += l.held;
          later_.push_back(std::move(l));
          ++pendingFiles_;
          pool_->submit(std::move(job));
          return;
        }
        ++stats_.files;
        break;
      }
      case 'l':
        e.linkTarget = fs_.symlinkTarget(in);
        recordText_ = fsmeta::entryText(e);
        bytes = recordText_.size();
        // An encrypted target holds NUL bytes no folder can keep: the record carries it.
        if (e.linkTarget.find('\0') == std::string::npos)
          symlinks_.push_back({rel, e.linkTarget, false, meta_.entries.size()});
        ++stats_.symlinks;
        break;
      default:
        makeSpecial(dirFd->get(), name, e);
        break;
    }
    firstLink_[d.id] = meta_.entries.size();
    record(std::move(e), bytes);
    report(meta_.entries.back(), in);
  }

  bool makeHardLink(int dirFd, const std::string& name, const std::string& firstRel, uint32_t type,
                    const std::string& rel) {
    try {
      if (tree_.hardLink(firstRel, type, dirFd, name, outPath(rel))) return true;
      error(outPath(rel) + ": cannot make a hard link to /" + printable(firstRel) + ": " + sysError(errno));
    } catch (const FormatError& ex) {
      error(ex.what());
    }
    return false;
  }

  // Writes the file here, or, when its data is all stretches of the image or was decoded
  // ahead and there are further cores, lists its pieces here and hands it to a writing thread
  // (JOB). False when it failed, which is reported.
  bool writeFile(const DirFd& dir, const std::string& name, const std::string& rel, const Node& in,
                 const fsmeta::Entry& e, std::shared_ptr<FileJob>& job) {
    const Attrs a = attrsOf(e);
    const bool plain = fs_.plainData(in);
    if (startPool()) {
      std::vector<Piece> pieces;
      std::shared_ptr<const void> held;
      std::string fault;
      try {
        if (plain) {
          fs_.forEachPiece(in, [&](const Piece& p) {
            if (p.bytes) throw std::logic_error("decoded bytes in a file said to be plain");
            pieces.push_back(p);
          });
        } else {
          held = fs_.heldPieces(in, [&](const Piece& p) { pieces.push_back(p); });
        }
      } catch (const FormatError& ex) {
        fault = ex.what();
      }
      if (!fault.empty()) {
        // As if read while written here: the file is made, then removed.
        return written(
            writer_.write(dir->get(), name, rel, in.size, a, [&](int) { throw FormatError(fault); }), rel,
            in);
      }
      if (plain || held) {  // else the view lists nothing: the file is read here
        // Decoded bytes waiting to be written are bounded as the files are.
        retire(kMaxPendingFiles - 1, held ? kMaxHeldBytes - std::min(in.size, kMaxHeldBytes) : UINT64_MAX);
        job = std::make_shared<FileJob>();
        job->dir = dir, job->name = name, job->rel = rel, job->size = in.size, job->attrs = a;
        job->pieces = std::move(pieces);
        job->held = std::move(held);
        return true;
      }
    }
    return written(writer_.write(dir->get(), name, rel, in.size, a,
                                 [&](int fd) {
                                   fs_.forEachPiece(in, [&](const Piece& p) { writer_.put(fd, p, rel); });
                                 }),
                   rel, in);
  }

  bool written(const Outcome& o, const std::string& rel, const Node& in) {
    switch (o.kind) {
      case Outcome::Kind::Written:
        stats_.bytes += in.size;
        return true;
      case Outcome::Kind::NotCreated:
        error(o.what);
        return false;
      case Outcome::Kind::Faulted:
        error(o.what + " (/" + shortened(rel) + " skipped)");
        return false;
    }
    return false;
  }

  // The writing threads, one for each core up to kMaxWriters, when there is more than one.
  bool startPool() {
    if (!poolTried_) {
      poolTried_ = true;
      try {
        if (const unsigned cores = usableCores(); cores > 1)
          pool_ = std::make_unique<WritePool>(fs_, tree_, outDir_, root_, std::min(cores, kMaxWriters));
      } catch (const std::system_error&) {
        // No threads to be had: every file is written here.
      }
    }
    return pool_ != nullptr;
  }

  void makeSpecial(int dirFd, const std::string& name, const fsmeta::Entry& e) {
    mode_t type = e.type == 'c' ? S_IFCHR : e.type == 'b' ? S_IFBLK : e.type == 'p' ? S_IFIFO : S_IFSOCK;
    ++stats_.specials;
    if (!root_) {  // recorded in the metadata file only
      ++stats_.specialsNotCreated;
      return;
    }
    if (!tree_.special(dirFd, name, type | 0600, makedev(e.devMajor, e.devMinor))) {
      ++stats_.specialsNotCreated;
      return;
    }
    ::fchownat(dirFd, name.c_str(), e.uid, e.gid, AT_SYMLINK_NOFOLLOW);
    ::fchmodat(dirFd, name.c_str(), e.mode, 0);
    timespec ts[2] = {{time_t(e.atime), long(e.atimeNs)}, {time_t(e.mtime), long(e.mtimeNs)}};
    ::utimensat(dirFd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }

  void finishSymlinks() {
    for (const Deferred& s : symlinks_) {
      std::string parent, name;
      splitParent(s.rel, parent, name);
      Fd dir = tree_.openFolder(parent);
      if (!dir.valid()) {
        error(outPath(s.rel) + ": cannot reach its folder: " + sysError(errno));
        continue;
      }
      try {
        if (s.hardLink && !tree_.hardLink(s.target, S_IFLNK, dir.get(), name, outPath(s.rel))) {
          error(outPath(s.rel) + ": cannot create symlink: " + sysError(errno));
          continue;
        }
        if (!s.hardLink) tree_.symlink(dir.get(), name, s.target, outPath(s.rel));
      } catch (const FormatError& ex) {
        error(ex.what());
        continue;
      }
      const fsmeta::Entry& e = meta_.entries[s.entry];
      if (root_) ::fchownat(dir.get(), name.c_str(), e.uid, e.gid, AT_SYMLINK_NOFOLLOW);
      timespec ts[2] = {{time_t(e.atime), long(e.atimeNs)}, {time_t(e.mtime), long(e.mtimeNs)}};
      ::utimensat(dir.get(), name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
  }

  // Folder modes and times last, deepest first, so adding entries cannot disturb them.
  void finishDirs() {
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      const fsmeta::Entry& e = meta_.entries[*it];
      Fd fd = tree_.openFolder(e.path);
      if (fd.get() < 0) continue;  // reported when it failed to be created
      applyOwnerMode(fd.get(), attrsOf(e), S_IRWXU, root_);
      applyTimes(fd.get(), attrsOf(e));
    }
  }
};

}  // namespace

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out;
}

fsmeta::Entry recordOf(const Node& in, const std::string& rel) {
  fsmeta::Entry e;
  e.path = rel;
  e.type = typeLetter(in.mode);
  e.mode = in.mode & kPermMask;
  e.uid = in.uid;
  e.gid = in.gid;
  e.atime = in.atime, e.atimeNs = in.atimeNs;
  e.mtime = in.mtime, e.mtimeNs = in.mtimeNs;
  e.ctime = in.ctime, e.ctimeNs = in.ctimeNs;
  e.crtime = in.crtime, e.crtimeNs = in.crtimeNs;
  e.flags = in.flags;
  e.devMajor = in.devMajor;
  e.devMinor = in.devMinor;
  return e;
}

ExtractStats extractAll(const View& fs, const std::string& outDir, const ExtractOptions& opts) {
  return Extractor(fs, outDir, opts).run();
}

}  // namespace brelvane::fstree
