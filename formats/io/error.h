#pragma once
// The one error type of the format library: a message that names the file and the fault.
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace brelvane {

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FormatError("FILE: WHAT").
[[noreturn]] void fail(const std::string& file, const std::string& what);

// The system's text for an error number ("No such file or directory").
std::string sysError(int err = errno);

// Overflow-checked 64-bit arithmetic for sizes and offsets read from files.
bool addOverflows(uint64_t a, uint64_t b, uint64_t& out);
bool mulOverflows(uint64_t a, uint64_t b, uint64_t& out);

}  // namespace brelvane
