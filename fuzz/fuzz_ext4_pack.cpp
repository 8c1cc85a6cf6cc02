// The packer's round trip on a folder the input describes: packed into memory, extracted by
// our reader, it must come back entry for entry.
#include <cstdio>
#include <cstdlib>

#include "ext4_pack_roundtrip.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  packtrip::Choices choices = packtrip::choicesFromInput(data, size);
  std::string dir = fuzzutil::freshDir("tree"), out = fuzzutil::freshDir("out");
  packtrip::makeTree(dir, choices);
  std::vector<uint8_t> image;
  std::string problem;
  try {
    problem = packtrip::roundTrip(dir, out, image);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "round trip: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
