/*
 * Stages new parts inside the target folder and swaps them in by renaming, which avoids copying
 * their data. Each name created is recorded, and commit() moves exactly those names, a folder
 * going over whole with its contents. Files handed out by open() stay open until commit() closes
 * them, so callers must finish writing first. The target folder must exist already, since only one
 * folder level is created.
 */
#include "formats/bootimg/part_writer.h"

#include <sys/stat.h>

#include "formats/bootimg/parts_io.h"
#include "formats/io/error.h"

namespace brelvane::bootimg {

namespace {

void removeAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) fail(p.string(), "cannot remove what a stopped run left: " + ec.message());
}

bool present(const fs::path& p) {
  std::error_code ec;
  // The link itself is looked at, so a dangling link counts as present and is moved aside too.
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

PartWriter::PartWriter(fs::path dir)
    : dir_(std::move(dir)), stage_(dir_ / kStaging), earlier_(dir_ / kEarlier) {
  removeAll(stage_);
  removeAll(earlier_);
  if (::mkdir(stage_.c_str(), 0755) != 0) fail(stage_.string(), "cannot create folder: " + sysError());
}

PartWriter::~PartWriter() {
  if (committed_) return;
  open_.clear();
  std::error_code ec;
  fs::remove_all(stage_, ec);
}

void PartWriter::file(const std::string& name, const std::string& bytes) {
  OutputFile out((stage_ / name).string());
  names_.push_back(name);
  out.write(bytes.data(), bytes.size());
  out.commit();
}

OutputFile& PartWriter::open(const std::string& name) {
  // Held by pointer, so the returned reference survives growth of open_; it ends when commit()
  // clears the list.
  open_.push_back(std::make_unique<OutputFile>((stage_ / name).string()));
  names_.push_back(name);
  return *open_.back();
}

fs::path PartWriter::folder(const std::string& name) {
  fs::path p = stage_ / name;
  if (::mkdir(p.c_str(), 0755) != 0) fail(p.string(), "cannot create folder: " + sysError());
  names_.push_back(name);
  return p;
}

void PartWriter::commit() {
  // Files are finished before the first rename, so an exception here leaves the earlier parts in
  // their places.
  for (auto& f : open_) f->commit();
  open_.clear();
  // Complete: the earlier parts step aside, the new ones take their names.
  if (::mkdir(earlier_.c_str(), 0755) != 0) fail(earlier_.string(), "cannot create folder: " + sysError());
  for (const fs::path& p : partEntries(dir_)) {
    if (!present(p)) continue;
    std::error_code ec;
    fs::rename(p, earlier_ / p.filename(), ec);
    if (ec) fail(p.string(), "cannot move the earlier part aside: " + ec.message());
  }
  for (const std::string& name : names_) {
    std::error_code ec;
    fs::rename(stage_ / name, dir_ / name, ec);
    if (ec) fail((dir_ / name).string(), "cannot put the new part in place: " + ec.message());
  }
  // Set before the cleanup: the new parts are in place by now, even if a removal below throws.
  committed_ = true;
  removeAll(earlier_);
  removeAll(stage_);
}

}  // namespace brelvane::bootimg
