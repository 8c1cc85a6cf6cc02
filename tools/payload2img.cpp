// payload2img.exe — the partition images of an A/B OTA payload (payload.bin or OTA zip).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "formats/io/digest.h"
#include "formats/io/error.h"
#include "formats/payload/extract.h"
#include "formats/payload/signature.h"
#include "formats/super/from_groups.h"
#include "tools/cli.h"

using namespace brelvane;
using namespace brelvane::payload;

namespace {

const char* const kTool = "payload2img.exe";

const char* const kUsage =
    "usage: payload2img.exe [--list] [--partitions NAME[,NAME...]] [--source FOLDER] [--key PUBLIC.pem]\n"
    "                       [--progress] INPUT OUTDIR\n"
    "Writes each partition of an A/B OTA payload as OUTDIR/NAME.img and, when the payload has dynamic\n"
    "partitions, OUTDIR/super.txt for superimg.exe --repack-super. INPUT is a payload.bin or an\n"
    "OTA zip that stores one. Every operation's data and each image's SHA-256 are checked.\n"
    "  --list              print each partition's name, size, operation kinds and SHA-256, then whether\n"
    "                      the payload is full or incremental; write nothing\n"
    "                      (OUTDIR may then be left out)\n"
    "  --partitions A,B    only these partitions\n"
    "  --source FOLDER     the old build's images (NAME.img), for an incremental payload\n"
    "  --key PUBLIC.pem    refuse a payload that this key did not sign\n"
    "  --progress          print \"progress: P%\" lines on stdout as the images are written\n";

struct Args {
  bool list = false, progress = false;
  std::vector<std::string> partitions;
  std::string source, key;
  std::vector<std::string> positional;
};

std::vector<std::string> splitNames(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// An empty problem when the arguments are sound.
std::string parse(const std::vector<std::string>& args, Args& a) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i], value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      inlineValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (inlineValue) return !value.empty();
      if (i + 1 >= args.size() || args[i + 1].empty()) return false;
      value = args[++i];
      return true;
    };
    if (arg == "--list" && !inlineValue) {
      a.list = true;
    } else if (arg == "--progress" && !inlineValue) {
      a.progress = true;
    } else if (arg == "--partitions" || arg == "--source" || arg == "--key") {
      if (!takeValue()) return arg + " needs a value";
      if (arg == "--partitions") {
        for (auto& n : splitNames(value)) {
          if (n.empty()) return "--partitions has an empty name";
          a.partitions.push_back(n);
        }
      } else {
        (arg == "--source" ? a.source : a.key) = value;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return "unknown option " + arg;
    } else if (arg.empty()) {
      return "empty argument";
    } else {
      a.positional.push_back(arg);
    }
  }
  const size_t want = a.list ? 1 : 2;
  return a.positional.size() < want || a.positional.size() > 2 ? "-" : "";
}

std::string hex(const std::string& bytes) {
  return bytes.empty() ? "-" : hexBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void list(const std::vector<const Partition*>& parts) {
  for (const Partition* p : parts) {
    std::string kinds;
    std::vector<uint32_t> seen;
    for (const auto& op : p->ops) {
      if (std::find(seen.begin(), seen.end(), op.kind) != seen.end()) continue;
      seen.push_back(op.kind);
      kinds += (kinds.empty() ? "" : ",") + kindName(op.kind);
    }
    std::printf("%s %llu %s %s\n", p->name.c_str(), static_cast<unsigned long long>(p->newInfo.size),
                kinds.empty() ? "-" : kinds.c_str(), hex(p->newInfo.hash).c_str());
  }
  // Whether extracting these needs the old build's images (--source).
  const bool incremental =
      std::any_of(parts.begin(), parts.end(), [](const Partition* p) { return p->incremental(); });
  std::printf("payload: %s\n", incremental ? "incremental" : "full");
}

// OUTDIR/super.txt from the payload's dynamic partitions, so that superimg.exe --repack-super
// builds a super image of the images just written. Only when every one of them was written.
void writeSuperDescription(const Payload& payload, const std::vector<std::string>& selected,
                           const std::string& outDir) {
  const DynamicPartitions& dynamic = payload.manifest().dynamic;
  if (!dynamic.present || dynamic.groups.empty()) return;
  std::vector<super::GroupSpec> groups;
  std::string missing;
  for (const DynamicGroup& g : dynamic.groups) {
    groups.push_back(super::GroupSpec{g.name, g.size, g.partitions});
    for (const std::string& p : g.partitions) {
      const auto& all = payload.manifest().partitions;
      const bool inPayload =
          std::any_of(all.begin(), all.end(), [&](const Partition& q) { return q.name == p; });
      const bool chosen =
          selected.empty() || std::find(selected.begin(), selected.end(), p) != selected.end();
      if (!inPayload || !chosen) missing += (missing.empty() ? "" : ", ") + p;
    }
  }
  if (!missing.empty()) {
    std::printf("super.txt not written: the dynamic partitions %s have no image here\n", missing.c_str());
    return;
  }
  const std::string path = (std::filesystem::path(outDir) / super::kDescriptionName).string();
  super::writeDescription(path, super::descriptionFromGroups(path, groups, dynamic.snapshotEnabled));
  std::printf(
      "super.txt: %zu group%s of dynamic partitions%s (superimg.exe --repack-super %s OUTPUT --size BYTES)\n",
      groups.size(), groups.size() == 1 ? "" : "s", dynamic.snapshotEnabled ? ", virtual A/B" : "",
      outDir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (helpAsked(args, kUsage)) return 0;
  Args a;
  std::string problem = parse(args, a);
  if (problem == "-") return usageError(kTool, "", kUsage);
  if (!problem.empty()) return usageError(kTool, problem, kUsage);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    Payload payload = Payload::open(a.positional[0]);
    if (!a.key.empty()) verifySignatures(payload, a.key);
    std::puts(describeSignatures(payload).c_str());
    if (!a.key.empty()) std::printf("signature: verified with %s\n", a.key.c_str());
    if (a.list) {
      list(selectPartitions(payload, a.partitions));
      return 0;
    }
    ExtractOptions options;
    options.partitions = a.partitions;
    options.sourceDir = a.source;
    options.say = [](const std::string& line) { std::puts(line.c_str()); };
    if (a.progress)
      options.progress = [](int percent) { std::printf("progress: %d%%\n", percent); };
    else if (::isatty(2))
      options.progress = [](int percent) { brelvane::percentOnTerminal(kTool, percent); };
    extractPayload(payload, a.positional[1], options);
    writeSuperDescription(payload, a.partitions, a.positional[1]);
  } catch (const std::exception& e) {
    return failure(kTool, e);
  }
  return 0;
}
