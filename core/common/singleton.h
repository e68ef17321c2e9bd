#pragma once

namespace Core_Common {

// Marks a class of which exactly one instance exists per process. The instance is reached through
// one global pointer that the creating code sets and the destroying code clears.
template <class T>
class Singleton {
protected:
  Singleton() = default;
  ~Singleton() = default;
};

}  // namespace Core_Common
