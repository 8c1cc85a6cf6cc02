// fciv -sha1 FILE — prints the SHA-1 of FILE after a three-line banner, as the checksum
// script of the repack expects.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/io/digest.h"
#include "formats/io/error.h"
#include "formats/io/open.h"
#include "tools/cli.h"

using namespace std::string_literals;

namespace {

const char* const kTool = "fciv";

const char* const kUsage =
    "usage: fciv -sha1 FILE\n"
    "Prints three header lines, then the SHA-1 of FILE in lower-case hex and the file name.\n";

// Hashes the file in pieces of up to 1 MiB, so memory use does not grow with its size.
std::string sha1Hex(const std::string& path) {
  brelvane::Fd file = brelvane::openInput(path);
  const int fd = file.get();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  brelvane::Digest sha1(brelvane::Digest::Kind::Sha1);
  std::vector<unsigned char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that interrupts the read is no error; the same read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(path + ": read error: " + brelvane::sysError());
    if (n == 0) break;
    // A read may return less than the buffer holds, so only the n bytes just read are hashed.
    sha1.update(buf.data(), static_cast<size_t>(n));
  }
  return sha1.finishHex();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (brelvane::helpAsked(args, kUsage)) return 0;
  if (args.size() != 2 || args[0] != "-sha1" || args[1].empty())
    return brelvane::usageError(kTool, "", kUsage);
  try {
    // Hashed before anything is printed, so an unreadable file leaves no banner on stdout.
    std::string hex = sha1Hex(args[1]);
    std::printf("//\n// File Checksum Integrity Verifier version 2.05.\n//\n%s %s\n", hex.c_str(),
                args[1].c_str());
  } catch (const std::exception& e) {
    return brelvane::failure(kTool, e);
  }
  // Output to a pipe or file may still sit in the buffer here; if writing it out fails, the exit
  // code is 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
