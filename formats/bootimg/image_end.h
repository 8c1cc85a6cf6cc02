#pragma once
// What ends a repacked image after its parts: the part file `tail` as it was, or, when the
// parts changed or a key is given, its AVB footer written again for the new image.
#include <memory>
#include <string>

#include "formats/bootimg/bootimg.h"
#include "formats/io/digest.h"
#include "formats/io/file.h"

namespace brelvane::bootimg {

class ImageEnd {
 public:
  // TAIL: the part file `tail`, opened before the output (null: there is none). AVB_KEY: a PEM
  // file to sign the footer's vbmeta with (empty: it is written unsigned). The footer and the
  // key are read and checked here, before the output exists.
  ImageEnd(const FileSource* tail, const std::string& avbKey);
  ~ImageEnd();
  ImageEnd(const ImageEnd&) = delete;
  ImageEnd& operator=(const ImageEnd&) = delete;

  // To be fed the body as it is written, for the footer's hash descriptor; null when there is
  // no footer to write again.
  Digest* bodyHash();

  // Ends OUT, whose body is written, puts it in place and reports it. BODY_UNCHANGED: the body
  // is the one unpacked, so the tail stays as it was (unless a key is given).
  void finish(OutputFile& out, bool bodyUnchanged, const std::string& output, const Say& say);

 private:
  struct Footer;
  void appendTail(OutputFile& out, const Say& say);
  void writeFooter(OutputFile& out, const std::string& output, const Say& say);
  const FileSource* tail_;
  std::string keyPath_;
  std::unique_ptr<Footer> footer_;
};

}  // namespace brelvane::bootimg
