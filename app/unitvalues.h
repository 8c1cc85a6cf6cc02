#pragma once
// The values shared by all handlers of the main window's unit (zero at start).
// Sizes are 64-bit: images of 2 GiB and more are normal.
#include <cstdint>

namespace brelvane {

struct SizeRecordT {
  int64_t PackSizeMb = 0;     // size handed to the packer, and the gauge's 100 % mark
  int64_t EnteredSizeMb = 0;  // size read from the size box when a repack starts
};

inline int64_t FolderSizeTotal = 0;  // byte sum filled by AddFolderSize
inline int64_t ImageSizeBytes = 0;   // size of the image file last measured
inline SizeRecordT SizeRecord;

inline void resetUnitValues() {
  FolderSizeTotal = 0;
  ImageSizeBytes = 0;
  SizeRecord = {};
}

}  // namespace brelvane
