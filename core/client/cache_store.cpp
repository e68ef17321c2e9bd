// The cache files of the sync client: the last known server state of the signed-in user
// ("ravenquill.dat") and that user's notes ("ravenquill_notes.dat"). Both are written whole and
// atomically (temporary file, then rename), readable by the owner only.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/bookmarks/bookmark_xml.h"
#include "core/client/ravenquill_client.h"
#include "core/common/crypto.h"
#include "core/common/file.h"
#include "core/common/key_settings.h"
#include "core/common/text.h"
#include "core/common/xml_node.h"

namespace Core_RavenquillClient {

namespace {

const wchar_t* const kCacheFile = L"ravenquill.dat";
const wchar_t* const kNotesFile = L"ravenquill_notes.dat";

bool data_folder_exists() {
  if (data_folder.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(Core_Common::wide_to_utf8(data_folder)), ec);
}

std::wstring data_file(const wchar_t* name) {
  std::wstring path = data_folder;
  if (path.back() != L'/') path += L'/';
  return path + name;
}

// 40 lower-case hex digits of SHA-1 over the password as UTF-16LE; all zeros for an empty password.
// Empty when the digest cannot be computed: no cache is then written or accepted.
std::string password_digest(const std::wstring& password) {
  unsigned char digest[20] = {0};
  if (!password.empty()) {
    const std::u16string units = Core_Common::wide_to_utf16(password);
    std::string bytes;
    for (char16_t u : units) {
      bytes.push_back(static_cast<char>(u & 0xFF));
      bytes.push_back(static_cast<char>(u >> 8));
    }
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20)
      return std::string();
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The service is part of an account's identity: the same name on another service is another
// account, whose cache must not be taken for this one's. "ravenquill.services" names, per cache
// file, the service ("host:port") it was written for, one line each: "<file> <address>". A file
// without a line (written before the service was recorded) stays in use.
const wchar_t* const kServicesFile = L"ravenquill.services";

std::map<std::string, std::string> read_services() {
  std::map<std::string, std::string> out;
  std::string text;
  if (!Core_Common::read_whole_file(data_file(kServicesFile), text)) return out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    start = end + 1;
  }
  return out;
}

bool written_for(const wchar_t* file, const std::string& address) {
  const auto services = read_services();
  const auto it = services.find(Core_Common::wide_to_utf8(file));
  return it == services.end() || it->second == address;
}

bool note_service(const wchar_t* file, const std::string& address) {
  auto services = read_services();
  std::string& entry = services[Core_Common::wide_to_utf8(file)];
  if (entry == address) return true;
  entry = address;
  std::string text;
  for (const auto& [name, service] : services) text += name + " " + service + "\n";
  return Core_Common::write_file_atomic(data_file(kServicesFile), text.data(), text.size());
}

std::string notes_key(const std::wstring& user) {
  return Core_Common::key_settings().cache_key + Core_Common::wide_to_ansi(user);
}

}  // namespace

bool RavenquillClient::save_snapshot(std::string* tree_text) {
  if (snapshot.tree.type == Core_Bookmarks::TypeNone) return false;
  if (!data_folder_exists()) return false;

  const std::string digest = password_digest(password);
  if (digest.empty()) return false;
  // The document is compressed as it is made, in the bytes the element tree would print: its
  // Base64 content is a third larger than the tree's text (tens of megabytes at 100,000
  // bookmarks) and is never whole in memory. A text handed in is let go once encoded.
  std::string bytes;
  unsigned char sum[32];
  {
    std::string printed;
    if (!tree_text || tree_text->empty()) {
      Core_Bookmarks::to_xml_text(snapshot.tree, printed);
      tree_text = &printed;
    }
    std::string document;
    size_t content_at = 0;
    Core_Common::xml_writer_t w(document, false);
    w.open("Ravenquill");
    w.open("BookMarks");
    w.text_element("Username", Core_Common::wide_to_utf8(user_name));
    w.text_element("Password", Core_Common::ansi_to_utf8(digest));
    w.text_element("Version", std::to_string(snapshot.version));
    w.text_element("DateTime", Core_Common::ansi_to_utf8(snapshot.date));
    w.text_element("ClientType", Core_Common::ansi_to_utf8(submit_client_type));
    // A stand-in where the content goes (the tree is never empty, so the element has both tags).
    w.plain_text_element("Content", [&](std::string& out) {
      content_at = out.size();
      out += '=';
    });
    w.finish();
    Core_Common::gzip_stream_t stream;
    stream.add(document.data(), content_at);
    // Whole groups of three bytes per piece: the pieces' Base64 (ASCII, nothing to escape) joins
    // into the whole text's.
    const size_t piece = 3 * 65536;
    std::string encoded;
    for (size_t at = 0; at < tree_text->size(); at += piece) {
      encoded.clear();
      Core_Common::base64_append(encoded, tree_text->data() + at, std::min(piece, tree_text->size() - at));
      stream.add(encoded.data(), encoded.size());
    }
    stream.add(document.data() + content_at + 1, document.size() - content_at - 1);
    std::string().swap(*tree_text);
    if (!stream.finish(bytes, sum)) return false;
  }
  // The same state again (a sync that changed nothing): the file already holds it.
  const std::string state_digest(reinterpret_cast<char*>(sum), sizeof sum);
  std::error_code ec;
  const std::filesystem::path file(Core_Common::wide_to_utf8(data_file(kCacheFile)));
  if (state_digest == saved_digest_ && std::filesystem::exists(file, ec) &&
      written_for(kCacheFile, soap_pool().servlet_address())) {
    saved_fingerprint_ = snapshot_fingerprint();
    return true;
  }

  // The cache holds the user's bookmarks: never write it unencrypted.
  if (!Core_Common::encrypt_text(Core_Common::key_settings().cache_key, bytes)) return false;
  // The service first: a cache that could be taken for another service's is never on disk.
  if (!note_service(kCacheFile, soap_pool().servlet_address()) ||
      !Core_Common::write_file_atomic(data_file(kCacheFile), bytes.data(), bytes.size())) {
    saved_digest_.clear();
    return false;
  }
  saved_digest_ = state_digest;
  saved_fingerprint_ = snapshot_fingerprint();
  return true;
}

namespace {
size_t count_nodes(const Core_Bookmarks::BookmarkNode& node) {
  size_t n = 1;
  for (const auto& c : node.children) n += count_nodes(c);
  return n;
}
}  // namespace

std::string RavenquillClient::snapshot_fingerprint() const {
  return std::to_string(snapshot.version) + '\n' + snapshot.date + '\n' + submit_client_type + '\n' +
         Core_Common::wide_to_utf8(user_name) + '\n' + std::to_string(count_nodes(snapshot.tree));
}

namespace {
std::atomic<uint64_t> g_cache_reads{0};
}

uint64_t cache_files_read() { return g_cache_reads.load(std::memory_order_relaxed); }

bool RavenquillClient::load_snapshot() {
  cache_set_aside = false;
  saved_digest_.clear();
  saved_fingerprint_.clear();
  if (!data_folder_exists()) return false;
  std::string bytes;
  if (!written_for(kCacheFile, soap_pool().servlet_address())) return false;
  if (!Core_Common::read_whole_file(data_file(kCacheFile), bytes)) return false;
  g_cache_reads.fetch_add(1, std::memory_order_relaxed);
  // A cache that exists but cannot be read is moved aside (kept for inspection, never reused) and
  // the client starts as on a first sign-in; one of another user or password is simply not used.
  auto damaged = [&](const char* why) {
    const std::wstring path = data_file(kCacheFile);
    std::error_code ec;
    std::filesystem::rename(Core_Common::wide_to_utf8(path), Core_Common::wide_to_utf8(path) + ".damaged", ec);
    cache_set_aside = true;
    failure_detail = std::string("the cache file ") + Core_Common::wide_to_utf8(path) + " " + why +
                     (ec ? "; it could not be moved aside: " + ec.message() : "; it was set aside as ravenquill.dat.damaged");
    client_log(failure_detail);
    return false;
  };
  if (!Core_Common::decrypt_text(Core_Common::key_settings().cache_key, bytes)) return damaged("does not decrypt");
  std::string plain;
  if (!Core_Common::gunzip_text(plain, bytes.data(), bytes.size())) return damaged("does not decompress");
  std::string().swap(bytes);
  unsigned char sum[32];
  const bool summed = Core_Common::sha256(plain.data(), plain.size(), sum);

  Core_Common::xml_node_t doc;
  if (!doc.parse(plain)) return damaged("is not readable XML");
  std::string().swap(plain);
  const Core_Common::xml_node_t* marks = doc.child(L"BookMarks");
  if (!marks) return damaged("has no bookmarks");
  std::wstring name;
  if (!marks->child_text_wide(L"Username", name) || name != user_name) return false;
  std::string digest;
  const std::string expected = password_digest(password);
  if (expected.empty() || !marks->child_text_ansi(L"Password", digest) || digest != expected) return false;
  const Core_Common::xml_node_t* version = marks->child(L"Version");
  if (!version) return damaged("has no version");
  const int version_number = Core_Common::parse_number_rule32(version->text_utf8());
  std::string date, client_type;
  marks->child_text_ansi(L"DateTime", date);
  marks->child_text_ansi(L"ClientType", client_type);
  const Core_Common::xml_node_t* content_node = marks->child(L"Content");
  if (!content_node) return damaged("has no bookmark tree");
  std::string tree_text;
  const std::string& content = content_node->text_utf8();  // Base64: ASCII, no conversion needed
  Core_Common::base64_decode(tree_text, content.data(), content.size());
  doc.clear();  // the document is not needed beside the tree
  Core_Bookmarks::BookmarkNode tree;
  // A damaged tree makes the whole file unusable; it is never taken for an empty base.
  if (!Core_Bookmarks::from_xml_text(tree_text, tree) || tree.empty()) return damaged("holds a bookmark tree that does not read");
  std::string().swap(tree_text);

  snapshot.version = version_number;
  snapshot.date = std::move(date);
  snapshot.tree = std::move(tree);
  signed_in = true;
  submit_client_type = std::move(client_type);
  if (summed) saved_digest_.assign(reinterpret_cast<char*>(sum), sizeof sum);
  saved_fingerprint_ = snapshot_fingerprint();
  return true;
}

void RavenquillClient::delete_snapshot() {
  saved_digest_.clear();
  saved_fingerprint_.clear();
  if (!data_folder_exists()) return;
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(Core_Common::wide_to_utf8(data_file(kCacheFile))), ec);
}

bool RavenquillClient::save_notes(const std::string& notes) {
  if (!data_folder_exists()) return false;
  std::string text;
  if (!Core_Common::gzip_text(text, notes.data(), notes.size())) text = notes;
  std::string sealed = text;
  if (!Core_Common::encrypt_text(notes_key(user_name), sealed)) {  // never write the notes unencrypted
    client_log("The notes could not be encrypted; the notes file was not written.");
    return false;
  }
  if (!note_service(kNotesFile, soap_pool().servlet_address()) ||
      !Core_Common::write_file_atomic(data_file(kNotesFile), sealed.data(), sealed.size())) {
    client_log("The notes file could not be written in " + Core_Common::wide_to_utf8(data_folder));
    return false;
  }
  return true;
}

void RavenquillClient::load_notes(std::string& notes) {
  notes.clear();
  if (!data_folder_exists()) return;
  std::string text;
  if (!written_for(kNotesFile, soap_pool().servlet_address())) return;
  if (!Core_Common::read_whole_file(data_file(kNotesFile), text)) return;
  if (!Core_Common::decrypt_text(notes_key(user_name), text)) return;
  std::string plain;
  if (Core_Common::gunzip_text(plain, text.data(), text.size())) notes = std::move(plain);
}

void RavenquillClient::delete_notes() {
  if (!data_folder_exists()) return;
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(Core_Common::wide_to_utf8(data_file(kNotesFile))), ec);
}

}  // namespace Core_RavenquillClient
