#pragma once
// Reading the metadata of a super image: the geometry and every slot, each from its primary
// copy or, where that is damaged, from its backup (the log says which).
#include <functional>
#include <string>

#include "formats/io/file.h"
#include "formats/super/metadata.h"

namespace brelvane::super {

using Say = std::function<void(const std::string&)>;

// The metadata of the device SRC holds; throws FormatError naming SRC when neither copy of
// the geometry or of a slot is sound, or when the tables contradict themselves or the device.
Metadata readMetadata(const ByteSource& src, const Say& say);

}  // namespace brelvane::super
