// A small program the service tests start: it prints, sleeps or records its arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "print") {  // print N 'x' bytes in one write (stdio would split it at its buffer's size)
    std::string s(std::strtoul(argv[2], nullptr, 10), 'x');
    for (size_t done = 0; done < s.size();) {
      const ssize_t n = ::write(1, s.data() + done, s.size() - done);
      if (n <= 0) return 1;
      done += size_t(n);
    }
  } else if (mode == "utf8split") {  // a two-byte character straddling the 2400-byte chunk edge
    std::string s(2399, 'a');
    s += "\xc3\xa9"
         "b";
    fwrite(s.data(), 1, s.size(), stdout);
  } else if (mode == "pipesize") {  // how much its standard output holds unread
    printf("%d\n", ::fcntl(1, F_GETPIPE_SZ));
  } else if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
  } else if (mode == "slowfile") {  // prints a line, sleeps, then leaves a file: proof it ran to its end
    printf("started\n");
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    if (FILE* f = fopen("done.txt", "w")) fclose(f);
    printf("done\n");
  } else if (mode == "stderr") {
    fprintf(stdout, "out\n");
    fprintf(stderr, "err\n");
  } else {  // record the arguments
    std::string joined;
    for (int i = 1; i < argc; ++i) joined += (i > 1 ? "|" : "") + std::string(argv[i]);
    printf("%s\n", joined.c_str());
    if (FILE* f = fopen("args.txt", "w")) {
      fputs(joined.c_str(), f);
      fclose(f);
    }
  }
  return 0;
}
