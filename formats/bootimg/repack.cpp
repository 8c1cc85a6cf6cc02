/*
 * Checks the output path against everything a repack reads, then parses the description and passes
 * it to the boot or vendor_boot writer. The checks have to come first: parts are read from their
 * files only while the image is written, so an output that replaced an input would spoil its own
 * source.
 */
#include "formats/bootimg/bootimg.h"
#include "formats/bootimg/description.h"
#include "formats/bootimg/key_values.h"
#include "formats/bootimg/parts_io.h"
#include "formats/bootimg/repack_parts.h"
#include "formats/bootimg/vendor_description.h"
#include "formats/io/error.h"
#include "formats/io/open.h"

namespace brelvane::bootimg {

void repack(const std::string& dirName, const std::string& output, const Say& say,
            const std::string& avbKey) {
  const PartFolder dir{fs::path(dirName)};
  const fs::path descPath = dir / part::kDescription;
  auto text = dir.readText(part::kDescription, "header description");
  if (!text) fail(descPath.string(), "missing: unpack a boot image here first");
  std::vector<std::string> inputs;
  for (const fs::path& p : partEntries(dirName)) {
    // An image written into the ramdisk folder, for example, would be an added file at the next
    // build.
    if (isInside(output, p.string()))
      fail(output, "lies inside " + p.string() + ", which is being packed; write the image elsewhere");
    inputs.push_back(p.string());
  }
  if (!avbKey.empty()) inputs.push_back(avbKey);
  checkOutputs(inputs, {output});
  KeyValues kv(descPath.string(), *text);
  // Any kind other than vendor_boot takes the boot path here.
  if (imageKind(kv) == "vendor_boot")
    repackVendorBoot(dir, parseVendorDescription(kv), output, avbKey, say);
  else
    repackBoot(dir, parseDescription(kv), output, avbKey, say);
}

}  // namespace brelvane::bootimg
