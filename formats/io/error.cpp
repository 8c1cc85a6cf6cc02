/*
 * Builds the library's error messages and wraps the compiler's checked arithmetic, where true
 * means the result did not fit.
 */
#include "formats/io/error.h"

#include <cstring>

namespace brelvane {

void fail(const std::string& file, const std::string& what) { throw FormatError(file + ": " + what); }

std::string sysError(int err) { return std::strerror(err); }

bool addOverflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }
bool mulOverflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace brelvane
