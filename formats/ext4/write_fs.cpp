/*
 * Runs the stages of making an image in order: plan, map the regions, create the writer, emit,
 * finish, summarise. The plan is the state they share, and it is complete before a writer exists.
 */
#include "formats/ext4/write_fs.h"

#include <string>

#include "formats/ext4/write_emit.h"
#include "formats/ext4/write_plan.h"
#include "formats/ext4/write_regions.h"

namespace brelvane::ext4 {

namespace {

WriteSummary summarise(const WritePlan& p) {
  WriteSummary s;
  s.blockCount = p.geo.blockCount;
  s.freeBlocks = p.freeBlocks;
  s.inodeCount = uint32_t(p.geo.inodeCount);
  // Inodes up to maxIno count as used, reserved ones included, so the remainder is free.
  s.freeInodes = uint32_t(p.geo.inodeCount - p.maxIno);
  s.blockSize = p.geo.blockSize;
  s.inodeSize = p.geo.inodeSize;
  s.groups = p.geo.groupCount;
  s.journalBlocks = p.journalBlocks;
  s.compat = p.feat.compat, s.incompat = p.feat.incompat, s.roCompat = p.feat.ro;
  s.blocksPerGroup = p.geo.blocksPerGroup;
  s.inodesPerGroup = p.geo.inodesPerGroup;
  s.notes = p.shape.notes;
  if (p.leanInodes)
    s.notes.push_back("the source's inode count does not leave room for the files at this size; " +
                      std::to_string(p.geo.inodeCount) + " inodes, as many as the entries need");
  s.sharedBlocks = p.sharedBlocks;
  s.shareIndexBytes = p.shareIndexBytes;
  return s;
}

}  // namespace

WriteSummary writeExt4(const SourceTree& tree, const WriteOptions& options, const WriterFactory& makeWriter,
                       const Progress& progress) {
  WritePlan plan = planExt4(tree, options);
  ImageRegions image = mapRegions(plan);
  auto writer = makeWriter(plan.geo.blockSize, plan.geo.blockCount, imageSpans(plan, image));
  emitImage(plan, image, *writer, progress);
  // Reached only if emitImage returned normally; an exception there leaves the writer unfinished
  // and no summary is returned.
  writer->finish();
  return summarise(plan);
}

}  // namespace brelvane::ext4
