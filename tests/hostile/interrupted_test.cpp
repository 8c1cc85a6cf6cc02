// A tool stopped by a signal in the middle of its output removes that output on the way out,
// so an interrupted run never leaves a file that a caller could take for a finished one.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support.h"

extern char** environ;

using namespace testsupport;

namespace {

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put16(std::string& s, uint16_t v) {
  for (int i = 0; i < 2; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A sparse image of one fill chunk: 8 GiB of a non-zero pattern, which takes a while to write.
std::string longFillImage() {
  const uint32_t blocks = 2u << 20;
  std::string s;
  put32(s, 0xed26ff3a);
  put16(s, 1);
  put16(s, 0);
  put16(s, 28);
  put16(s, 12);
  put32(s, 4096);
  put32(s, blocks);
  put32(s, 1);
  put32(s, 0);
  put16(s, 0xcac2);
  put16(s, 0);
  put32(s, blocks);
  put32(s, 16);
  put32(s, 0x5a5a5a5a);
  return s;
}

TEST(Interrupted, SignalledConverterLeavesNoOutput) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    writeFile(dir / "in.simg", longFillImage());
    const std::string tool = binTool("simg2img").string(), in = (dir / "in.simg").string(),
                      out = (dir / "out.img").string();
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(in.c_str()),
                    const_cast<char*>(out.c_str()), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ), 0);
    // Wait until the output is being written, then stop the tool.
    for (int i = 0; i < 500 && !(fs::exists(out) && fs::file_size(out) > (1u << 20)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(out)) << "the converter never started writing";
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the converter finished before it was stopped";
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(fs::exists(out)) << strsignal(sig);
  }
}

}  // namespace
