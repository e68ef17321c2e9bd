#pragma once
// Salted slow hashes of account passwords (PBKDF2-HMAC-SHA256). The clear password is never stored.
#include <string>
#include <vector>

namespace RavenquillService {

constexpr int default_pbkdf2_iterations = 600000;

struct password_record_t {
  std::vector<unsigned char> salt;  // 16 random bytes
  std::vector<unsigned char> hash;  // 32 bytes
  int iterations = 0;
};

// A fresh random salt each call. False only when the crypto library fails.
bool hash_password(const std::string& password, int iterations, password_record_t& out);

// Recomputes the hash with the record's salt and iterations; compares in constant time.
bool verify_password(const std::string& password, const password_record_t& record);

}  // namespace RavenquillService
