// Unpacking a super image into partition images and super.txt.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>

#include "formats/io/error.h"
#include "formats/io/file.h"
#include "formats/io/open.h"
#include "formats/sparse/sparse_image.h"
#include "formats/sparse/sparse_source.h"
#include "formats/super/copy.h"
#include "formats/super/description.h"
#include "formats/super/progress.h"
#include "formats/super/read_super.h"
#include "formats/super/super.h"

namespace brelvane::super {

namespace fs = std::filesystem;

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Creates only the last part of the path; the parent must exist. Creating first and asking
// questions after EEXIST avoids a gap between a check and the creation. A link to a folder is
// accepted, since is_directory() follows links, and an error while looking counts as not a folder.
void makeFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return;
  if (errno != EEXIST) fail(dir.string(), "cannot create folder: " + sysError());
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fail(dir.string(), "exists and is not a folder");
}

bool allSparse(const std::vector<std::string>& inputs) {
  for (const std::string& in : inputs)
    if (!isSparseImage(FileSource(in))) return false;
  return true;
}

// The device images and the metadata they hold. Several inputs are the sparse pieces of one
// image when together they hold a super of one block device; otherwise one image per device.
struct Devices {
  std::vector<std::unique_ptr<ByteSource>> sources;
  Metadata metadata;
};

// Settles what several inputs mean by trying: first as sparse pieces of one image, then as one
// image per block device. The result has one source per device, in the metadata's order, so an
// extent's device number indexes SOURCES directly.
Devices openDevices(const std::vector<std::string>& inputs, const Say& say) {
  Devices d;
  auto quiet = [](const std::string&) {};
  if (inputs.size() > 1 && allSparse(inputs)) {
    std::unique_ptr<ByteSource> whole;
    try {
      whole = std::make_unique<SparseImage>(inputs);
      // Read quietly, because this reading may be dropped; damage notices are logged only by the
      // second read, once the pieces are accepted. A super of several devices is turned down here,
      // as the inputs are then its separate device images.
      if (readMetadata(*whole, quiet).slots[0].devices.size() != 1) whole.reset();
    } catch (const FormatError&) {
      whole.reset();  // not pieces of one super: one image per block device, tried below
    }
    if (whole) {
      d.metadata = readMetadata(*whole, say);
      // The cast holds because WHOLE is only ever made as a SparseImage. The checksums are
      // verified outside the try, so a bad one ends the unpack and is not taken for a sign that
      // the inputs are separate devices.
      static_cast<const SparseImage&>(*whole).verifyChecksums();
      d.sources.push_back(std::move(whole));
      return d;
    }
  }
  for (const std::string& in : inputs) d.sources.push_back(openImage(in));
  // The metadata is read from the first input only, which is why the image of the first device has
  // to come first.
  d.metadata = readMetadata(*d.sources[0], say);
  const auto& devices = d.metadata.slots[0].devices;
  if (devices.size() != inputs.size()) {
    std::string names;
    for (const BlockDevice& b : devices) names += (names.empty() ? "" : ", ") + b.name;
    if (devices.size() > 1)
      fail(inputs[0], "the super spans " + num(devices.size()) + " block devices (" + names +
                          "); give the image of each, in this order");
    fail(inputs[1], "the super has one block device (" + names +
                        "); more images are only read as sparse pieces of that one");
  }
  // unpack() looks up sources by an extent's device number whichever slot the extent comes from,
  // so each slot must have as many devices as there are inputs.
  for (const Slot& s : d.metadata.slots)
    if (s.devices.size() != devices.size())
      fail(inputs[0], "the slots disagree on the number of block devices");
  for (const auto& src : d.sources) src->verifyChecksums();
  // An image may be larger than its device but not smaller, or extents near the end could lie
  // outside it.
  for (size_t i = 0; i < devices.size(); ++i)
    if (d.sources[i]->size() < devices[i].size)
      fail(inputs[i], "image of " + num(d.sources[i]->size()) + " bytes is smaller than block device " +
                          devices[i].name + " (" + num(devices[i].size) + " bytes)");
  return d;
}

// The partitions to write: each name once, from the first slot where it has extents.
struct Wanted {
  size_t slot;
  // Points into the Metadata given to partitionsToWrite(), which must stay alive and unchanged
  // while this is used.
  const Partition* partition;
};

// A partition empty in slot 0 but with extents in slot 1 is written from slot 1. Later slots with
// equal extents are passed over in silence; differing ones are only logged, because there is one
// NAME.img for all slots.
std::vector<Wanted> partitionsToWrite(const Metadata& m, const Say& say) {
  std::vector<Wanted> out;
  std::map<std::string, const Partition*> first;
  for (size_t s = 0; s < m.slots.size(); ++s)
    for (const Partition& p : m.slots[s].partitions) {
      if (p.extents.empty()) continue;
      auto it = first.find(p.name);
      if (it == first.end()) {
        first[p.name] = &p;
        out.push_back({s, &p});
      } else if (it->second->extents != p.extents) {
        say("slot " + num(s) + ": " + p.name + " has other extents than in an earlier slot; " + p.name +
            ".img holds the earlier slot's");
      }
    }
  return out;
}

// Removes the images of this run that were complete when a later step failed.
class WrittenFiles {
 public:
  // Runs during unwinding as well, so it uses the remove() that reports through an error code and
  // does not throw.
  ~WrittenFiles() {
    if (keep_) return;
    std::error_code ec;
    for (const auto& p : paths_) fs::remove(p, ec);
  }
  void add(const fs::path& p) { paths_.push_back(p); }
  void keep() { keep_ = true; }

 private:
  std::vector<fs::path> paths_;
  bool keep_ = false;
};

}  // namespace

void unpack(const std::vector<std::string>& inputs, const std::string& folder, const Say& say,
            const Percent& percent) {
  // Inputs are opened and checked and the outputs planned before the folder is touched, so a bad
  // image changes nothing there.
  Devices devices = openDevices(inputs, say);
  const Metadata& m = devices.metadata;
  const Slot& first = m.slots[0];
  say("super: metadata " + versionText(first) + (first.flags & kHeaderFlagVirtualAb ? " (virtual A/B)" : "") +
      ", " + num(m.geometry.slotCount) + " slot" + (m.geometry.slotCount == 1 ? "" : "s") +
      ", block device " + first.devices[0].name + " of " + num(first.devices[0].size) + " bytes");

  std::vector<Wanted> wanted = partitionsToWrite(m, say);
  const fs::path dir(folder);
  // super.txt stays at index 0; the code below finds it there.
  std::vector<std::string> outputs{(dir / kDescriptionName).string()};
  uint64_t total = 0;
  std::map<std::string, bool> written;
  for (const Wanted& w : wanted) {
    outputs.push_back((dir / (w.partition->name + ".img")).string());
    total += w.partition->bytes();
    written[w.partition->name] = true;
  }
  // Partitions without extents are listed, not written: an image of an earlier unpack at
  // their name would be laid out on repack, so it goes.
  std::vector<std::string> empty;
  // WRITTEN also marks the names already listed as empty, so a partition without extents in two
  // slots appears once.
  for (const Slot& s : m.slots)
    for (const Partition& p : s.partitions)
      if (!written[p.name]) {
        written[p.name] = true;
        empty.push_back(p.name);
      }
  // The images to write come first and the names without extents after them, so the removal loop
  // can start at outputs.size() and touch only the latter.
  std::vector<std::string> replaced = outputs;
  for (const std::string& name : empty) replaced.push_back((dir / (name + ".img")).string());
  makeFolder(dir);
  // Has to precede the removals below, which delete files for good.
  checkOutputs(inputs, replaced);
  removeStaleOutput(outputs[0]);  // an earlier super.txt must not describe this run's images
  for (size_t i = outputs.size(); i < replaced.size(); ++i) removeStaleOutput(replaced[i]);

  Progress progress(total, percent);
  WrittenFiles done;
  for (const Wanted& w : wanted) {
    const Partition& p = *w.partition;
    const fs::path path = dir / (p.name + ".img");
    OutputFile out(path.string());
    uint64_t at = 0;
    for (const Extent& e : p.extents) {
      const uint64_t bytes = e.sectors * kSectorSize;
      // Other extents have no source data: their range of the image is left unwritten. They still
      // count as progress, because TOTAL is the sum of whole partition sizes.
      if (e.type == kTargetLinear)
        copyRange(*devices.sources[e.device], e.start * kSectorSize, bytes, out, at,
                  [&](uint64_t n) { progress.advance(n); });
      else
        progress.advance(bytes);
      at += bytes;
    }
    // AT is now the sum of all extents, so a last extent without data still counts towards the
    // image's length.
    out.setSize(at);
    out.skip(at);
    out.commit();
    // Added only after commit(), so the list holds finished images of this run alone.
    done.add(path);
    say(p.name + ".img: " + num(at) + " bytes, " + num(p.extents.size()) + " extent" +
        (p.extents.size() == 1 ? "" : "s"));
  }
  for (const std::string& name : empty)
    say(name + ": no extents (listed in " + kDescriptionName + ", no image)");

  Description d;
  d.metadata = m;
  // super.txt is written last, once every image is complete. If that fails, DONE is not yet marked
  // to keep and removes the images.
  writeDescription(outputs[0], d);
  // From here on the images stay, even if one of the callbacks below throws.
  done.keep();
  progress.finish();
  say(std::string(kDescriptionName) + " written");
}

}  // namespace brelvane::super
