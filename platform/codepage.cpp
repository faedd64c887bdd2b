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

  std::optional<std::string> Convert(const std::string& in) {
    if (m_cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
    std::string out(in.size() * 2 + 8, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    std::size_t done = 0;
    for (;;) {
      char* dst = out.data() + done;
      std::size_t dstLeft = out.size() - done;
      const std::size_t rc = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
      done = out.size() - dstLeft;
      if (rc != static_cast<std::size_t>(-1)) break;
      if (errno != E2BIG) return std::nullopt;  // invalid or incomplete input
      out.resize(out.size() * 2);
    }
    char* dst = out.data() + done;
    std::size_t dstLeft = out.size() - done;
    if (iconv(m_cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<std::size_t>(-1))
      return std::nullopt;
    out.resize(out.size() - dstLeft);
    return out;
  }

 private:
  iconv_t m_cd;
};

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
  thread_local Converter conv("GB18030", "UTF-8");
  return conv.Convert(utf8);
}

std::optional<std::string> Utf8FromCodePage(const std::string& cp) {
  if (IsAscii(cp)) return cp;
  thread_local Converter conv("UTF-8", "GB18030");
  return conv.Convert(cp);
}

std::optional<std::string> FsNameFromCodePage(const std::string& cp) {
  if (IsAscii(cp)) return cp;
  if (FsCodeset() == "UTF-8") return Utf8FromCodePage(cp);
  thread_local Converter conv(FsCodeset().c_str(), "GB18030");
  return conv.Convert(cp);
}

std::optional<std::string> CodePageFromFsName(const std::string& fsName) {
  if (IsAscii(fsName)) return fsName;
  if (FsCodeset() == "UTF-8") return CodePageFromUtf8(fsName);
  thread_local Converter conv("GB18030", FsCodeset().c_str());
  return conv.Convert(fsName);
}

}  // namespace velloran
