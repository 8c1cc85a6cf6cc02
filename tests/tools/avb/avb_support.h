#pragma once
// What the AVB tests share: keys made by openssl, the Python peer (avb_peer.py, on
// python3-cryptography) that makes fixtures and judges outputs, and the tools.
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace avbtest {

namespace fs = testsupport::fs;

// An RSA key of BITS made by openssl once per run ("ec" for an EC key).
fs::path key(const std::string& kind);

testsupport::RunResult peer(const std::vector<std::string>& args, const fs::path& cwd);
// Runs `avb_peer.py check FILE ARGS...`, fails the test when it does not hold, and returns
// its "name = value" lines.
std::map<std::string, std::string> peerCheck(const fs::path& file, const std::vector<std::string>& args);

testsupport::RunResult tool(const std::string& name, const std::vector<std::string>& args,
                            const fs::path& cwd);

// The stderr of a failed run is one line that names TOOL and holds WHAT.
void expectOneLine(const testsupport::RunResult& r, const std::string& tool, const std::string& what);

}  // namespace avbtest
