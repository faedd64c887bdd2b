#include "platform/codepage.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>

namespace velloran {

std::size_t CharLength(const std::string& s, std::size_t pos) {
  const std::size_t left = s.size() - pos;
  const auto b = static_cast<unsigned char>(s[pos]);
  if (!IsLeadByte(b) || left < 2) return 1;
  const auto second = static_cast<unsigned char>(s[pos + 1]);
  if (second >= 0x30 && second <= 0x39) return left >= 4 ? 4 : left;
  return 2;
}

bool IsCharBoundary(const std::string& s, std::size_t pos) {
  std::size_t i = 0;
  while (i < pos) i += CharLength(s, i);
  return i == pos;
}

namespace {

inline unsigned char FoldAscii(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Compares pat against s at position i, character by character: multi-byte characters must match
// exactly and have the same length in both, single ASCII bytes may be folded.
bool MatchAt(const std::string& s, std::size_t i, const std::string& pat, bool ignoreCase) {
  if (s.size() - i < pat.size()) return false;
  if (!ignoreCase) {
    if (std::memcmp(s.data() + i, pat.data(), pat.size()) != 0) return false;
  } else {
  std::size_t j = 0;
  while (j < pat.size()) {
    const std::size_t len = CharLength(pat, j);
    if (len == 1) {
      const auto a = static_cast<unsigned char>(s[i + j]);
      const auto b = static_cast<unsigned char>(pat[j]);
      if (FoldAscii(a) != FoldAscii(b)) return false;
      // A pattern's ASCII byte must not match the lead byte of a multi-byte character in s.
      if (IsLeadByte(a) && CharLength(s, i + j) > 1) return false;
    } else {
      if (CharLength(s, i + j) != len) return false;
      if (std::memcmp(s.data() + i + j, pat.data() + j, len) != 0) return false;
    }
    j += len;
  }
  }
  // The match must end on a character boundary of s.
  std::size_t k = i;
  while (k < i + pat.size()) k += CharLength(s, k);
  return k == i + pat.size();
}

}  // namespace

std::size_t FindText(const std::string& s, const std::string& pat, std::size_t from, bool ignoreCase) {
  if (pat.empty()) return std::string::npos;
  const auto first = static_cast<unsigned char>(pat[0]);
  const unsigned char firstFolded = ignoreCase ? FoldAscii(first) : first;
  const std::size_t last = s.size() - std::min(s.size(), pat.size());
  if (pat.size() > s.size()) return std::string::npos;
  for (std::size_t i = from; i <= last;) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // The common case: one ASCII byte; compare the first byte before the full match.
      if ((ignoreCase ? FoldAscii(b) : b) == firstFolded && MatchAt(s, i, pat, ignoreCase)) return i;
      ++i;
    } else {
      if (b == first && MatchAt(s, i, pat, ignoreCase)) return i;
      i += CharLength(s, i);
    }
  }
  return std::string::npos;
}

bool ReplaceAllInPlace(std::string& s, const std::string& pat, const std::string& with, bool ignoreCase) {
  std::size_t hit = FindText(s, pat, 0, ignoreCase);
  if (hit == std::string::npos) return false;
  std::string out;
  out.reserve(s.size() + with.size());
  std::size_t from = 0;
  do {
    out.append(s, from, hit - from);
    out += with;
    from = hit + pat.size();
    hit = FindText(s, pat, from, ignoreCase);
  } while (hit != std::string::npos);
  out.append(s, from, std::string::npos);
  s.swap(out);
  return true;
}

std::string ReplaceAll(const std::string& s, const std::string& pat, const std::string& with,
                       bool ignoreCase) {
  std::string out = s;
  ReplaceAllInPlace(out, pat, with, ignoreCase);
  return out;
}

std::string ReplaceFirst(const std::string& s, const std::string& pat, const std::string& with) {
  const std::size_t hit = FindText(s, pat, 0, false);
  if (hit == std::string::npos) return s;
  std::string out(s, 0, hit);
  out += with;
  out.append(s, hit + pat.size(), std::string::npos);
  return out;
}

namespace {

// One converter per direction and thread; iconv descriptors are not thread-safe.
class Converter {
 public:
  Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~Converter() {
    if (m_cd != reinterpret_cast<iconv_t>(-1)) iconv_close(m_cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Appends the conversion of in[0, size) to out; false for invalid or incomplete input.
  bool Append(const char* in, std::size_t size, std::string& out) {
    if (size == 0) return true;
    const std::size_t done = out.size();
    out.resize(done + size * 2 + 8);
    return Run(in, size, out, done);
  }

  std::optional<std::string> Convert(const std::string& in) {
    std::string out(in.size() * 2 + 8, '\0');
    if (!Run(in.data(), in.size(), out, 0)) return std::nullopt;
    return out;
  }

 private:
  // Converts in[0, size) into out from position done on, growing out as needed and cutting it to
  // what was written.
  bool Run(const char* in, std::size_t size, std::string& out, std::size_t done) {
    if (m_cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    std::size_t srcLeft = size;
    for (;;) {
      char* dst = out.data() + done;
      std::size_t dstLeft = out.size() - done;
      const std::size_t rc = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
      done = out.size() - dstLeft;
      if (rc != static_cast<std::size_t>(-1)) break;
      if (errno != E2BIG) return false;
      out.resize(out.size() * 2);
    }
    char* dst = out.data() + done;
    std::size_t dstLeft = out.size() - done;
    if (iconv(m_cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<std::size_t>(-1)) return false;
    out.resize(out.size() - dstLeft);
    return true;
  }

  iconv_t m_cd;
};

// Where the code page differs from glibc's GB18030. Code page 936 keeps the euro sign in the single
// byte 0x80 (GB18030 puts it at A2 E3). The two-byte codes below belong to private-use code points
// in code page 936 and GB18030-2005; glibc gives them to the vertical forms and CJK characters that
// Unicode added later and refuses the private-use points, so names holding them would not convert.
// Here they keep GB18030-2005's mapping both ways, which sends the later characters to their
// four-byte codes. Sorted by code point.
struct Mapping {
  char32_t codePoint;
  const char* bytes;
};
constexpr Mapping kMappings[] = {
    {0x20AC, "\x80"},
    // CJK characters that took FE59 ... FEA0.
    {0x9FB4, "\x82\x35\x90\x37"}, {0x9FB5, "\x82\x35\x90\x38"}, {0x9FB6, "\x82\x35\x90\x39"},
    {0x9FB7, "\x82\x35\x91\x30"}, {0x9FB8, "\x82\x35\x91\x31"}, {0x9FB9, "\x82\x35\x91\x32"},
    {0x9FBA, "\x82\x35\x91\x33"}, {0x9FBB, "\x82\x35\x91\x34"},
    // The private-use code points and their two-byte codes.
    {0xE78D, "\xA6\xD9"}, {0xE78E, "\xA6\xDA"}, {0xE78F, "\xA6\xDB"}, {0xE790, "\xA6\xDC"},
    {0xE791, "\xA6\xDD"}, {0xE792, "\xA6\xDE"}, {0xE793, "\xA6\xDF"}, {0xE794, "\xA6\xEC"},
    {0xE795, "\xA6\xED"}, {0xE796, "\xA6\xF3"}, {0xE816, "\xFE\x51"}, {0xE817, "\xFE\x52"},
    {0xE818, "\xFE\x53"}, {0xE81E, "\xFE\x59"}, {0xE826, "\xFE\x61"}, {0xE82B, "\xFE\x66"},
    {0xE82C, "\xFE\x67"}, {0xE831, "\xFE\x6C"}, {0xE832, "\xFE\x6D"}, {0xE83B, "\xFE\x76"},
    {0xE843, "\xFE\x7E"}, {0xE854, "\xFE\x90"}, {0xE855, "\xFE\x91"}, {0xE864, "\xFE\xA0"},
    // Vertical forms that took A6D9 ... A6F3.
    {0xFE10, "\x84\x31\x82\x36"}, {0xFE11, "\x84\x31\x82\x37"}, {0xFE12, "\x84\x31\x82\x38"},
    {0xFE13, "\x84\x31\x82\x39"}, {0xFE14, "\x84\x31\x83\x30"}, {0xFE15, "\x84\x31\x83\x31"},
    {0xFE16, "\x84\x31\x83\x32"}, {0xFE17, "\x84\x31\x83\x33"}, {0xFE18, "\x84\x31\x83\x34"},
    {0xFE19, "\x84\x31\x83\x35"},
    // CJK characters beyond the BMP that took FE51 ... FE91.
    {0x20087, "\x95\x32\x90\x31"}, {0x20089, "\x95\x32\x90\x33"}, {0x200CC, "\x95\x32\x97\x30"},
    {0x215D7, "\x95\x36\xB9\x37"}, {0x2298F, "\x96\x30\xBA\x35"}, {0x241FE, "\x96\x35\xB6\x30"},
};

// Quick tests that a text holds nothing of the table, without a branch per byte: a byte pair
// (a, b) may start a table entry only when first[a] & second[b] is not zero. Pairs that are not
// at a character start may pass as well; they only send the text the slower way.
struct PairClasses {
  unsigned char first[256] = {}, second[256] = {};
};

// UTF-8: E2 82 (U+20AC), E9 BE (U+9F80-U+9FBF), EE 9E-A1 (U+E780-U+E87F), EF B8 (U+FE00-U+FE3F),
// F0 A0-A4 (U+20000-U+24FFF).
constexpr PairClasses kUtf8Pairs = [] {
  PairClasses c;
  c.first[0xE2] = 1, c.second[0x82] |= 1;
  c.first[0xE9] = 2, c.second[0xBE] |= 2;
  c.first[0xEE] = 4;
  for (int b = 0x9E; b <= 0xA1; ++b) c.second[b] |= 4;
  c.first[0xEF] = 8, c.second[0xB8] |= 8;
  c.first[0xF0] = 16;
  for (int b = 0xA0; b <= 0xA4; ++b) c.second[b] |= 16;
  return c;
}();

// Code page: 80 followed by anything, A6 D9-F3, FE 51-A0, 82 35, 84 31, 95 32 or 36, 96 30 or 35.
constexpr PairClasses kCodePagePairs = [] {
  PairClasses c;
  c.first[0x80] = 1;
  for (int b = 0; b < 256; ++b) c.second[b] |= 1;
  c.first[0xA6] = 2;
  for (int b = 0xD9; b <= 0xF3; ++b) c.second[b] |= 2;
  c.first[0xFE] = 4;
  for (int b = 0x51; b <= 0xA0; ++b) c.second[b] |= 4;
  c.first[0x82] = 8, c.second[0x35] |= 8;
  c.first[0x84] = 16, c.second[0x31] |= 16;
  c.first[0x95] = 32, c.second[0x32] |= 32, c.second[0x36] |= 32;
  c.first[0x96] = 64, c.second[0x30] |= 64, c.second[0x35] |= 64;
  return c;
}();

// False only when no table entry can start anywhere in s (a final 0x80 counts as well).
bool MayHoldMapping(const std::string& s, const PairClasses& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (n == 0) return false;
  unsigned hits = c.first[p[n - 1]] & c.second[0];
  for (std::size_t i = 0; i + 1 < n; ++i) hits |= c.first[p[i]] & c.second[p[i + 1]];
  return hits != 0;
}

constexpr bool IsSorted() {
  for (std::size_t i = 1; i < std::size(kMappings); ++i)
    if (kMappings[i - 1].codePoint >= kMappings[i].codePoint) return false;
  return true;
}
static_assert(IsSorted(), "the lookup by code point needs the table sorted");

// The table's entry for the UTF-8 sequence at s[i] (all of them take three or four bytes), with
// its length; null otherwise. Lead bytes never occur inside a sequence, so a match here is a
// whole character of valid text.
const Mapping* MappingAtUtf8(const std::string& s, std::size_t i, std::size_t& length) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  char32_t cp;
  if (b(0) >= 0xE0 && b(0) < 0xF0 && left >= 3) {
    if ((b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return nullptr;
    cp = (char32_t{b(0)} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
    length = 3;
  } else if (b(0) == 0xF0 && left >= 4) {
    if ((b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return nullptr;
    cp = (char32_t{b(1)} & 0x3F) << 12 | (char32_t{b(2)} & 0x3F) << 6 | (b(3) & 0x3F);
    length = 4;
  } else {
    return nullptr;
  }
  // A quick range test first: most CJK text has none of these.
  if (!((cp >= 0x9FB4 && cp <= 0x9FBB) || cp == 0x20AC || (cp >= 0xE78D && cp <= 0xE864) ||
        (cp >= 0xFE10 && cp <= 0xFE19) || (cp >= 0x20087 && cp <= 0x241FE)))
    return nullptr;
  const Mapping* end = std::end(kMappings);
  const Mapping* m = std::lower_bound(std::begin(kMappings), end, cp,
                                      [](const Mapping& a, char32_t c) { return a.codePoint < c; });
  return m != end && m->codePoint == cp ? m : nullptr;
}

// The table's entry for the code-page character at s[i] of the given length, or null.
const Mapping* MappingAtCodePage(const std::string& s, std::size_t i, std::size_t length) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b != 0x80 && b != 0x82 && b != 0x84 && b != 0x95 && b != 0x96 && b != 0xA6 && b != 0xFE)
    return nullptr;
  for (const Mapping& m : kMappings)
    if (std::strlen(m.bytes) == length && std::memcmp(m.bytes, s.data() + i, length) == 0)
      return &m;
  return nullptr;
}

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x10000) {
    out += {char(0xE0 | cp >> 12), char(0x80 | (cp >> 6 & 0x3F)), char(0x80 | (cp & 0x3F))};
  } else {
    out += {char(0xF0 | cp >> 18), char(0x80 | (cp >> 12 & 0x3F)), char(0x80 | (cp >> 6 & 0x3F)),
            char(0x80 | (cp & 0x3F))};
  }
}

std::optional<std::string> CodePageFromUtf8Text(const std::string& utf8) {
  thread_local Converter conv("GB18030", "UTF-8");
  if (!MayHoldMapping(utf8, kUtf8Pairs)) return conv.Convert(utf8);
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Only these lead bytes start a sequence of the table.
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b != 0xE2 && b != 0xE9 && (b < 0xEE || b > 0xF0)) continue;
    std::size_t length = 0;
    const Mapping* m = MappingAtUtf8(utf8, i, length);
    if (!m) continue;
    if (!conv.Append(utf8.data() + from, i - from, out)) return std::nullopt;
    out += m->bytes;
    i += length - 1;
    from = i + 1;
  }
  if (!conv.Append(utf8.data() + from, utf8.size() - from, out)) return std::nullopt;
  return out;
}

std::optional<std::string> Utf8FromCodePageText(const std::string& cp) {
  thread_local Converter conv("UTF-8", "GB18030");
  if (!MayHoldMapping(cp, kCodePagePairs)) return conv.Convert(cp);
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < cp.size();) {
    const auto b = static_cast<unsigned char>(cp[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = CharLength(cp, i);
    if (const Mapping* m = MappingAtCodePage(cp, i, length)) {
      if (!conv.Append(cp.data() + from, i - from, out)) return std::nullopt;
      AppendUtf8(m->codePoint, out);
      from = i + length;
    }
    i += length;
  }
  if (!conv.Append(cp.data() + from, cp.size() - from, out)) return std::nullopt;
  return out;
}

const std::string& FsCodeset() {
  static const std::string codeset = [] {
    const char* cs = nl_langinfo(CODESET);
    std::string name = cs ? cs : "";
    if (name.empty() || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII")
      return std::string("UTF-8");
    return name;
  }();
  return codeset;
}

}  // namespace

std::optional<std::string> CodePageFromUtf8(const std::string& utf8) {
  if (IsAscii(utf8)) return utf8;
  return CodePageFromUtf8Text(utf8);
}

std::optional<std::string> Utf8FromCodePage(const std::string& cp) {
  if (IsAscii(cp)) return cp;
  return Utf8FromCodePageText(cp);
}

// A file system in another codeset goes through UTF-8, so the code page's own mappings hold there
// as well.
std::optional<std::string> FsNameFromCodePage(const std::string& cp) {
  if (IsAscii(cp)) return cp;
  std::optional<std::string> utf8 = Utf8FromCodePageText(cp);
  if (!utf8 || FsCodeset() == "UTF-8") return utf8;
  thread_local Converter conv(FsCodeset().c_str(), "UTF-8");
  return conv.Convert(*utf8);
}

std::optional<std::string> CodePageFromFsName(const std::string& fsName) {
  if (IsAscii(fsName)) return fsName;
  if (FsCodeset() == "UTF-8") return CodePageFromUtf8Text(fsName);
  thread_local Converter conv("UTF-8", FsCodeset().c_str());
  const std::optional<std::string> utf8 = conv.Convert(fsName);
  if (!utf8) return std::nullopt;
  return CodePageFromUtf8Text(*utf8);
}

}  // namespace velloran
