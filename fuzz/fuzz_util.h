#pragma once
// Scratch space for fuzz targets whose parsers read files or write folders: one private
// folder per process (in /dev/shm when it exists), emptied after every input.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzzutil {

namespace fs = std::filesystem;

inline const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // libFuzzer may end with _Exit, so folders of earlier, dead runs are removed here.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(base, ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind("brelvane-fuzz-", 0) != 0) continue;
      int pid = std::atoi(n.c_str() + 14);
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
    }
    fs::path d = base / ("brelvane-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return d;
  }();
  return dir;
}

// The input as a file named `name` in the scratch folder.
inline std::string writeInput(const std::string& name, const uint8_t* data, size_t size) {
  fs::path p = scratch() / name;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  if (!f) std::abort();
  return p.string();
}

// An empty folder `name` in the scratch folder (whatever an earlier input left is removed).
inline std::string freshDir(const std::string& name) {
  fs::path p = scratch() / name;
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p.string();
}

// An empty output folder "box/out" for an extraction. After the run, checkBoxed() aborts
// (a finding) when anything besides "out" appeared in "box": a name or link led outside.
inline std::string boxedOutDir() {
  fs::path box = freshDir("box");
  fs::create_directories(box / "out");
  return (box / "out").string();
}

inline void checkBoxed() {
  for (auto& e : fs::directory_iterator(scratch() / "box"))
    if (e.path().filename() != "out") {
      std::fprintf(stderr, "escape: extraction created %s outside its folder\n", e.path().c_str());
      std::abort();
    }
}

}  // namespace fuzzutil
