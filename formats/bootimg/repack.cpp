#include "formats/bootimg/bootimg.h"
#include "formats/bootimg/description.h"
#include "formats/bootimg/key_values.h"
#include "formats/bootimg/parts_io.h"
#include "formats/bootimg/repack_parts.h"
#include "formats/bootimg/vendor_description.h"
#include "formats/io/error.h"

namespace brelvane::bootimg {

void repack(const std::string& dirName, const std::string& output, const Say& say) {
  const fs::path dir(dirName);
  const fs::path descPath = dir / part::kDescription;
  auto text = readOptional(descPath);
  if (!text) fail(descPath.string(), "missing: unpack a boot image here first");
  KeyValues kv(descPath.string(), *text);
  if (imageKind(kv) == "vendor_boot") repackVendorBoot(dir, parseVendorDescription(kv), output, say);
  else repackBoot(dir, parseDescription(kv), output, say);
}

}  // namespace brelvane::bootimg
