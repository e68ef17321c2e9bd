#pragma once
// String containers passed across the component boundary. The runtime owns their buffers: a
// component never frees or grows one itself, it goes through the calls below.
#include <cstdint>

#include "firefox/xpcom/xpcom_base.h"

// UTF-16 text (the browser's scripts speak UTF-16).
class nsAString {
public:
  nsAString() = default;
  nsAString(const nsAString&) = delete;
  nsAString& operator=(const nsAString&) = delete;

  char16_t* data_ = nullptr;  // null-terminated when not null
  uint32_t length_ = 0;
};

// Narrow text (bytes, UTF-8 here).
class nsACString {
public:
  nsACString() = default;
  nsACString(const nsACString&) = delete;
  nsACString& operator=(const nsACString&) = delete;

  char* data_ = nullptr;  // null-terminated when not null
  uint32_t length_ = 0;
};

// Containers a caller puts on its stack: Init before use, Finish after.
class nsStringContainer : public nsAString {};
class nsCStringContainer : public nsACString {};

enum nsCStringEncoding { NS_CSTRING_ENCODING_ASCII = 0, NS_CSTRING_ENCODING_UTF8 = 1, NS_CSTRING_ENCODING_NATIVE_FILESYSTEM = 2 };

constexpr uint32_t RQX_NULL_TERMINATED = UINT32_MAX;

extern "C" {
RQX_EXPORT nsresult NS_StringContainerInit(nsStringContainer& container);
RQX_EXPORT void NS_StringContainerFinish(nsStringContainer& container);
// Copies len units (RQX_NULL_TERMINATED: up to the terminator) into the string.
RQX_EXPORT nsresult NS_StringSetData(nsAString& str, const char16_t* data, uint32_t len);
RQX_EXPORT uint32_t NS_StringGetData(const nsAString& str, const char16_t** data, bool* terminated);

RQX_EXPORT nsresult NS_CStringContainerInit(nsCStringContainer& container);
RQX_EXPORT void NS_CStringContainerFinish(nsCStringContainer& container);
RQX_EXPORT nsresult NS_CStringSetData(nsACString& str, const char* data, uint32_t len);
RQX_EXPORT uint32_t NS_CStringGetData(const nsACString& str, const char** data, bool* terminated);

// UTF-16 to narrow text. UTF-8: lone surrogates become U+FFFD. ASCII: anything above 0x7F
// becomes '?'. Fails only when memory runs out.
RQX_EXPORT nsresult NS_UTF16ToCString(const nsAString& src, nsCStringEncoding encoding, nsACString& dest);
// Narrow text to UTF-16. UTF-8: malformed bytes become U+FFFD.
RQX_EXPORT nsresult NS_CStringToUTF16(const nsACString& src, nsCStringEncoding encoding, nsAString& dest);

// Memory handed out by the runtime (category values, for instance).
RQX_EXPORT void* NS_Alloc(size_t size);
RQX_EXPORT void NS_Free(void* ptr);
}
