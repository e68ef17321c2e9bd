/*
 * Derives a 32-byte PBKDF2-HMAC-SHA256 value from a password, a 16-byte salt and an iteration
 * count. hash_password builds a new record with a random salt, and verify_password recomputes the
 * value with a stored record's salt and count.
 */
#include "service/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace RavenquillService {

namespace {

bool derive(const std::string& password, const std::vector<unsigned char>& salt, int iterations,
            std::vector<unsigned char>& out) {
  // A zero or negative count, or an empty salt, fails instead of deriving, so a record holding
  // such values never verifies.
  if (iterations < 1 || salt.empty()) return false;
  out.assign(32, 0);
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                           out.data()) == 1;
}

}  // namespace

bool hash_password(const std::string& password, int iterations, password_record_t& out) {
  password_record_t r;
  r.iterations = iterations;
  r.salt.assign(16, 0);
  if (RAND_bytes(r.salt.data(), static_cast<int>(r.salt.size())) != 1) return false;
  if (!derive(password, r.salt, iterations, r.hash)) return false;
  // out changes only after both the salt and the hash have succeeded.
  out = std::move(r);
  return true;
}

bool verify_password(const std::string& password, const password_record_t& record) {
  std::vector<unsigned char> computed;
  if (!derive(password, record.salt, record.iterations, computed)) return false;
  // A stored hash of another length fails before any comparison. CRYPTO_memcmp takes the same time
  // wherever the bytes differ.
  return computed.size() == record.hash.size() &&
         CRYPTO_memcmp(computed.data(), record.hash.data(), computed.size()) == 0;
}

}  // namespace RavenquillService
