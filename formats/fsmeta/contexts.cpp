// Compiles the lines of a text file_contexts into PCRE2 patterns and finds the context for a path.
// parse() turns a line into a Spec, then fixes the precedence by the order in which it stores the
// specs; lookup() walks that order and stops at the first hit, so reordering specs_ changes
// results. A literal prefix taken from the pattern spares most failed matches a PCRE2 call.
// lookup() is const but writes into the match data its specs own, so concurrent calls on one
// object need a lock. The width macro has to come before pcre2.h, which picks its 8-bit names from
// it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "formats/fsmeta/contexts.h"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "formats/io/error.h"
#include "formats/io/open.h"

namespace brelvane::fsmeta {

// Owns two raw PCRE2 handles, so a copy would free them twice; specs are held and moved through
// unique_ptr.
struct FileContexts::Spec {
  std::string regex;
  std::string context;
  std::string prefix;  // literal text every match starts with (a cheap filter)
  FileKind kind = FileKind::Any;
  bool exact = false;
  pcre2_code* code = nullptr;
  pcre2_match_data* match = nullptr;
  // Also runs for a half-built spec when parse() fails on a line, so either handle may still be
  // null.
  ~Spec() {
    if (match) pcre2_match_data_free(match);
    if (code) pcre2_code_free(code);
  }
};

namespace {

constexpr uint64_t kMaxFileBytes = 16ull << 20;  // real ones are well under 1 MiB

// Android's test for "this spec is a plain path": no unescaped regex character.
bool hasMetaChars(const std::string& re) {
  for (size_t i = 0; i < re.size(); ++i) {
    switch (re[i]) {
      case '.':
      case '^':
      case '$':
      case '?':
      case '*':
      case '+':
      case '|':
      case '[':
      case '(':
      case '{':
        return true;
      case '\\':
        // The escaped character is literal and is skipped: "/init\.rc" counts as a plain path,
        // "/init.rc" as a regex.
        ++i;
        break;
      default:
        break;
    }
  }
  return false;
}

// The literal start of a pattern: characters up to the first regex construct, minus the
// last one when a quantifier follows it. Empty when the pattern has a top-level '|'.
std::string literalPrefix(const std::string& re) {
  // First pass: look for a '|' outside groups and classes. "/a|/b" has no common start and gives
  // an empty prefix, while "/(a|b)" goes on and gives "/".
  int depth = 0;
  bool inClass = false;
  for (size_t i = 0; i < re.size(); ++i) {
    char c = re[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (inClass) {
      if (c == ']') inClass = false;
      continue;
    }
    if (c == '[')
      inClass = true;
    else if (c == '(')
      ++depth;
    else if (c == ')')
      --depth;
    else if (c == '|' && depth == 0)
      return {};
  }
  std::string out;
  for (size_t i = 0; i < re.size(); ++i) {
    char c = re[i];
    if (c == '\\') {
      // A backslash before a letter or digit may be a class such as \d, so the literal part ends
      // there; "\." adds a plain dot.
      if (i + 1 >= re.size() || std::isalnum(static_cast<unsigned char>(re[i + 1]))) break;
      out += re[++i];
    } else if (c == '?' || c == '*' || c == '{') {
      if (!out.empty()) out.pop_back();  // the quantifier makes the last literal optional
      break;
    } else if (std::strchr(".^$+|[()", c)) {
      // '+' keeps the last literal, since one occurrence is still required: "/ab+" gives "/ab",
      // but "/ab*" gives "/a".
      break;
    } else {
      out += c;
    }
  }
  return out;
}

bool parseKind(const std::string& f, FileKind& k) {
  static const struct {
    const char* text;
    FileKind kind;
  } kinds[] = {{"--", FileKind::Regular},    {"-d", FileKind::Directory},   {"-l", FileKind::Symlink},
               {"-c", FileKind::CharDevice}, {"-b", FileKind::BlockDevice}, {"-p", FileKind::Fifo},
               {"-s", FileKind::Socket}};
  for (auto& e : kinds)
    if (f == e.text) {
      k = e.kind;
      return true;
    }
  return false;
}

}  // namespace

// Defaulted here and not in the header, because unique_ptr<Spec> needs the complete Spec to
// destroy it.
FileContexts::FileContexts() = default;
FileContexts::FileContexts(FileContexts&&) noexcept = default;
FileContexts& FileContexts::operator=(FileContexts&&) noexcept = default;
FileContexts::~FileContexts() = default;
size_t FileContexts::size() const { return specs_.size(); }

FileContexts FileContexts::load(const std::string& file) {
  return parse(file, readSmallFile(file, "file_contexts file", kMaxFileBytes));
}

FileContexts FileContexts::parse(const std::string& file, const std::string& text) {
  static const unsigned char kCompiledMagic[4] = {0x8a, 0xff, 0x7c, 0xf9};  // 0xf97cff8a LE
  if (text.size() >= 4 && std::memcmp(text.data(), kCompiledMagic, 4) == 0)
    fail(file, "is a compiled file_contexts.bin; give the text file_contexts instead");
  if (text.find('\0') != std::string::npos) fail(file, "is a binary file, not a text file_contexts");

  FileContexts fc;
  std::vector<std::unique_ptr<Spec>> regexSpecs, exactSpecs;
  std::istringstream lines(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(lines, line)) {
    ++lineNo;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty() || w[0][0] == '#') continue;
    auto bad = [&](const std::string& what) { fail(file, "line " + std::to_string(lineNo) + ": " + what); };
    auto spec = std::make_unique<Spec>();
    spec->regex = w[0];
    if (w.size() == 2) {
      spec->context = w[1];
    } else if (w.size() == 3) {
      if (!parseKind(w[1], spec->kind)) bad("unknown file type \"" + w[1] + "\"");
      spec->context = w[2];
    } else {
      bad("expected \"PATH_REGEX [FILE_TYPE] CONTEXT\"");
    }
    if (spec->context == "<<none>>") spec->context.clear();
    spec->exact = !hasMetaChars(spec->regex);
    spec->prefix = literalPrefix(spec->regex);

    // The group keeps a top-level '|' inside both anchors; "^a|b$" would accept anything that
    // starts with a or ends with b.
    std::string anchored = "^(?:" + spec->regex + ")$";
    int err = 0;
    PCRE2_SIZE errOffset = 0;
    spec->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(anchored.data()), anchored.size(), PCRE2_DOTALL,
                               &err, &errOffset, nullptr);
    if (!spec->code) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof msg);
      bad("bad pattern \"" + spec->regex + "\": " + reinterpret_cast<const char*>(msg));
    }
    pcre2_jit_compile(spec->code, PCRE2_JIT_COMPLETE);  // optional speed-up; falls back silently
    spec->match = pcre2_match_data_create_from_pattern(spec->code, nullptr);
    if (!spec->match) bad("out of memory compiling the pattern");
    (spec->exact ? exactSpecs : regexSpecs).push_back(std::move(spec));
  }
  // Lookup order: plain paths first, each kind from the last line to the first.
  for (auto it = exactSpecs.rbegin(); it != exactSpecs.rend(); ++it) fc.specs_.push_back(std::move(*it));
  // Regexes go behind all plain paths, so a later "/data/.*" does not override an earlier
  // "/data/app".
  for (auto it = regexSpecs.rbegin(); it != regexSpecs.rend(); ++it) fc.specs_.push_back(std::move(*it));
  return fc;
}

std::optional<std::string> FileContexts::lookup(const std::string& path, FileKind kind) const {
  for (const auto& s : specs_) {
    if (s->kind != FileKind::Any && s->kind != kind) continue;
    // A path shorter than the prefix compares unequal too and is skipped.
    if (path.compare(0, s->prefix.size(), s->prefix) != 0) continue;
    int rc =
        pcre2_match(s->code, reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0, 0, s->match, nullptr);
    // Zero or more is a match; negative codes stand for no match or an error, and the next spec is
    // tried.
    if (rc >= 0) return s->context;
  }
  return std::nullopt;
}

}  // namespace brelvane::fsmeta
