// The string calls of the runtime: buffers are malloc'ed here and freed only here.
#include <cstdlib>
#include <cstring>
#include <string>

#include "firefox/xpcom/xpcom_strings.h"

namespace {

template <class C>
uint32_t length_of(const C* data) {
  // Counts units up to the first zero, so data must be terminated.
  uint32_t n = 0;
  while (data[n]) ++n;
  return n;
}

// Replaces the buffer by a copy of len units plus a terminator.
template <class S, class C>
nsresult assign(S& str, const C* data, uint32_t len) {
  // Null data is taken as empty whatever length is given.
  if (!data) len = 0;
  if (len == RQX_NULL_TERMINATED) len = length_of(data);
  // The new buffer is allocated before the old one is freed, so a failed allocation leaves str
  // unchanged; len 0 still allocates one unit for the terminator.
  C* copy = static_cast<C*>(std::malloc((static_cast<size_t>(len) + 1) * sizeof(C)));
  if (!copy) return NS_ERROR_OUT_OF_MEMORY;
  if (len) std::memcpy(copy, data, static_cast<size_t>(len) * sizeof(C));
  copy[len] = 0;
  std::free(str.data_);
  str.data_ = copy;
  str.length_ = len;
  return NS_OK;
}

void append_utf8(std::string& out, char32_t c) {
  // Example: U+00E9 becomes 0xC3 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t c) {
  // Example: U+1F600 less 0x10000 is 0xF600, giving 0xD83D then 0xDE00.
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// Decodes one UTF-8 sequence at s[i]; malformed input gives U+FFFD and skips one byte.
char32_t next_utf8(const unsigned char* s, size_t n, size_t& i) {
  unsigned char b = s[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  // Continuation count from the lead byte; a bare continuation byte or a lead above 0xF7 gives -1.
  int extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
  // True when fewer than extra bytes follow the lead.
  if (extra < 0 || n - i <= static_cast<size_t>(extra)) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three continuation bytes.
  char32_t c = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char t = s[i + k];
    if ((t & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (t & 0x3F);
  }
  static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past U+10FFFF and surrogates; C0 80 decodes to 0, below 0x80,
  // so it yields U+FFFD, and the lone 0x80 then yields another.
  if (c < minimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(extra) + 1;
  return c;
}

}  // namespace

extern "C" {

nsresult NS_StringContainerInit(nsStringContainer& container) {
  container.data_ = nullptr;
  container.length_ = 0;
  return NS_OK;
}

void NS_StringContainerFinish(nsStringContainer& container) {
  std::free(container.data_);
  container.data_ = nullptr;
  container.length_ = 0;
}

nsresult NS_StringSetData(nsAString& str, const char16_t* data, uint32_t len) { return assign(str, data, len); }

uint32_t NS_StringGetData(const nsAString& str, const char16_t** data, bool* terminated) {
  static const char16_t empty[1] = {0};
  // A null buffer reads as a static empty string, so callers always get a terminated pointer.
  if (data) *data = str.data_ ? str.data_ : empty;
  if (terminated) *terminated = true;
  return str.length_;
}

nsresult NS_CStringContainerInit(nsCStringContainer& container) {
  container.data_ = nullptr;
  container.length_ = 0;
  return NS_OK;
}

void NS_CStringContainerFinish(nsCStringContainer& container) {
  std::free(container.data_);
  container.data_ = nullptr;
  container.length_ = 0;
}

nsresult NS_CStringSetData(nsACString& str, const char* data, uint32_t len) { return assign(str, data, len); }

uint32_t NS_CStringGetData(const nsACString& str, const char** data, bool* terminated) {
  if (data) *data = str.data_ ? str.data_ : "";
  if (terminated) *terminated = true;
  return str.length_;
}

nsresult NS_UTF16ToCString(const nsAString& src, nsCStringEncoding encoding, nsACString& dest) {
  std::string out;
  const char16_t* s = src.data_;
  const uint32_t n = src.data_ ? src.length_ : 0;
  for (uint32_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    // Example: 0xD83D followed by 0xDE00 combines to U+1F600; a lone surrogate becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    // Any other encoding keeps ASCII and turns everything else into '?'.
    if (encoding == NS_CSTRING_ENCODING_UTF8 || encoding == NS_CSTRING_ENCODING_NATIVE_FILESYSTEM)
      append_utf8(out, c);
    else
      out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  // A size equal to RQX_NULL_TERMINATED would be read by assign as "measure it", so such sizes are
  // refused.
  if (out.size() >= RQX_NULL_TERMINATED) return NS_ERROR_OUT_OF_MEMORY;
  return assign(dest, out.data(), static_cast<uint32_t>(out.size()));
}

nsresult NS_CStringToUTF16(const nsACString& src, nsCStringEncoding encoding, nsAString& dest) {
  std::u16string out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src.data_);
  const size_t n = src.data_ ? src.length_ : 0;
  for (size_t i = 0; i < n;) {
    // Only the ASCII encoding maps bytes one by one, high bytes to '?'; every other encoding is
    // decoded as UTF-8.
    if (encoding == NS_CSTRING_ENCODING_ASCII) {
      out += s[i] < 0x80 ? static_cast<char16_t>(s[i]) : u'?';
      ++i;
    } else {
      append_utf16(out, next_utf8(s, n, i));
    }
  }
  if (out.size() >= RQX_NULL_TERMINATED) return NS_ERROR_OUT_OF_MEMORY;
  return assign(dest, out.data(), static_cast<uint32_t>(out.size()));
}

// A zero size becomes one byte, so an empty request still returns a usable pointer instead of a
// possible null that copy_text would treat as failure.
void* NS_Alloc(size_t size) { return std::malloc(size ? size : 1); }

void NS_Free(void* ptr) { std::free(ptr); }
}
