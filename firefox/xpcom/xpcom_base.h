#pragma once
// The component object model the browser hosts: result codes, interface and class IDs, and the
// root interface every other one derives from. Calling layout: QueryInterface, AddRef and Release
// are the first three slots of every operation table, as the browser expects.
#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define RQX_EXPORT __attribute__((visibility("default")))
#else
#define RQX_EXPORT
#endif

#define NS_IMETHOD virtual nsresult
#define NS_IMETHODIMP nsresult

using nsresult = uint32_t;
using nsrefcnt = uint32_t;

// Result codes.
constexpr nsresult NS_OK = 0;
constexpr nsresult NS_ERROR_NOT_IMPLEMENTED = 0x80004001u;
constexpr nsresult NS_NOINTERFACE = 0x80004002u;
constexpr nsresult NS_ERROR_NO_INTERFACE = NS_NOINTERFACE;
constexpr nsresult NS_ERROR_NULL_POINTER = 0x80004003u;
constexpr nsresult NS_ERROR_FAILURE = 0x80004005u;
constexpr nsresult NS_ERROR_OUT_OF_MEMORY = 0x8007000Eu;
constexpr nsresult NS_ERROR_INVALID_ARG = 0x80070057u;
constexpr nsresult NS_ERROR_NO_AGGREGATION = 0x80040110u;
constexpr nsresult NS_ERROR_NOT_AVAILABLE = 0x80040111u;
constexpr nsresult NS_ERROR_FACTORY_NOT_REGISTERED = 0x80040154u;

inline bool NS_FAILED(nsresult rv) { return (rv & 0x80000000u) != 0; }
inline bool NS_SUCCEEDED(nsresult rv) { return (rv & 0x80000000u) == 0; }

// A 128-bit interface or class ID.
struct nsID {
  uint32_t m0;
  uint16_t m1;
  uint16_t m2;
  uint8_t m3[8];

  bool Equals(const nsID& other) const {
    return m0 == other.m0 && m1 == other.m1 && m2 == other.m2 && std::memcmp(m3, other.m3, 8) == 0;
  }
};
using nsIID = nsID;
using nsCID = nsID;

inline bool operator==(const nsID& a, const nsID& b) { return a.Equals(b); }
inline bool operator!=(const nsID& a, const nsID& b) { return !a.Equals(b); }

#define RQX_IID(name, m0, m1, m2, b0, b1, b2, b3, b4, b5, b6, b7) \
  static constexpr nsIID name = {m0, m1, m2, {b0, b1, b2, b3, b4, b5, b6, b7}}

// {00000000-0000-0000-c000-000000000046}
class nsISupports {
public:
  RQX_IID(IID, 0x00000000, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

  NS_IMETHOD QueryInterface(const nsIID& iid, void** result) = 0;
  virtual nsrefcnt AddRef() = 0;
  virtual nsrefcnt Release() = 0;

protected:
  // Objects go away through Release only.
  ~nsISupports() = default;
};

#define NS_GET_IID(T) (T::IID)
