#pragma once
// Payloads made at test time by make_payload.py (written from the public format), and
// payload2img.exe run on them.
#include <string>
#include <vector>

#include "support.h"

namespace payloadtest {

namespace fs = std::filesystem;

// Runs the generator: SCENARIO is "full" or "incremental"; FLAGS as make_payload.py takes
// them (--zip, --zip64, --unsigned, --mutate WHAT). Fails the test when it fails.
void generate(const std::string& scenario, const fs::path& out, const std::vector<std::string>& flags = {});

// A payload made once per test program for SCENARIO and FLAGS, shared by the tests that
// only read it.
const fs::path& shared(const std::string& scenario, const std::vector<std::string>& flags = {});

// The payload file the generator wrote into DIR (payload.bin or ota.zip).
fs::path payloadIn(const fs::path& dir);

testsupport::RunResult payload2img(const std::vector<std::string>& args);

// The names in DIR, sorted; empty when DIR does not exist.
std::vector<std::string> names(const fs::path& dir);

// Skips (or under CI fails) a test whose generator peers are missing.
#define REQUIRE_PAYLOAD_PEERS() \
  do {                          \
    REQUIRE_PEER("protoc");     \
    REQUIRE_PEER("bsdiff");     \
    REQUIRE_PEER("zstd");       \
    REQUIRE_PEER("openssl");    \
  } while (0)

}  // namespace payloadtest
