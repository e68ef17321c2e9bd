// The cache and notes files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/bookmarks/bookmark_xml.h"
#include "core/client/ravenquill_client.h"
#include "core/common/crypto.h"
#include "core/common/key_settings.h"
#include "core/common/text.h"
#include "core/common/xml_node.h"
#include "tests/client/client_test_util.h"
#include "tests/support/temp_dir.h"

using namespace Core_RavenquillClient;
using namespace rq_client_test;
namespace fs = std::filesystem;

namespace {

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own temporary folder, reached through the process-wide data_folder that the
// client reads. TearDown clears data_folder so that no later client writes into a folder the
// fixture has already removed.
class CacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    client_kind = Core_Bookmarks::ClientFirefox;
    // data_folder holds a wide string and the temp dir reports UTF-8, so the path is converted
    // here.
    data_folder = Core_Common::utf8_to_wide(dir.path());
  }
  void TearDown() override { data_folder.clear(); }

  // A client signed in as user/password holding a snapshot.
  void fill(RavenquillClient& c, const std::wstring& user, const std::wstring& pw, int version) {
    // The result of set_user is ignored because the folder starts empty and there is no cache to
    // load yet. The snapshot fields below are then set by hand, in place of a server reply.
    c.set_user(user, pw);
    c.snapshot.version = version;
    c.snapshot.date = "2024-05-06 07:08:09";
    // tree_of goes through the XML text, so the tree holds the same positions a client has after
    // loading a cache.
    c.snapshot.tree = tree_of({"one", "two"});
    c.submit_client_type = "IE";
  }

  // These are the file names the client uses inside data_folder. Tests stat, read, overwrite or
  // replace them directly.
  std::string cache_path() const { return dir.file("ravenquill.dat"); }
  std::string notes_path() const { return dir.file("ravenquill_notes.dat"); }

  rq_test::temp_dir dir;
};

}  // namespace

// The writer lives in its own scope, so the reader sees only what reached the file. set_user alone
// must restore signed_in, version, date, client type and tree.
TEST_F(CacheTest, RoundTripRestoresTheSnapshot) {
  {
    RavenquillClient writer;
    fill(writer, L"Alice", L"pässwort", 17);
    ASSERT_TRUE(writer.save_snapshot());
  }
  RavenquillClient reader;
  ASSERT_TRUE(reader.set_user(L"Alice", L"pässwort"));
  EXPECT_TRUE(reader.signed_in);
  EXPECT_EQ(reader.snapshot.version, 17);
  EXPECT_EQ(reader.snapshot.date, "2024-05-06 07:08:09");
  EXPECT_EQ(reader.submit_client_type, "IE");
  EXPECT_EQ(menu_titles(reader.snapshot.tree), (std::vector<std::string>{"one", "two"}));
}

// The cache written after a reply stores the reply's tree as received; a later change of the
// snapshot is printed afresh, never taken from that earlier text.
TEST_F(CacheTest, AnAdoptedReplysTreeIsWrittenAndALaterChangeReplacesIt) {
  // A fresh client on each reload, so every value checked comes from the file and not from memory.
  const auto reload = [&] {
    RavenquillClient reader;
    EXPECT_TRUE(reader.set_user(L"Alice", L"pw-1"));
    return reader.snapshot;
  };
  RavenquillClient c;
  fill(c, L"Alice", L"pw-1", 3);
  // The client is marked signed in by hand so that on_soap_received takes the replies as it would
  // during a session.
  c.signed_in = true;
  struct step {
    const char* element;
    std::vector<std::string> titles;
  } steps[] = {{"Update", {"from update"}}, {"Commit", {"from commit", "two"}}};
  int version = 3;
  for (const step& st : steps) {
    SCOPED_TRACE(st.element);
    reply_fields fields;
    fields.element = st.element;
    // A Commit reply carries its own result attribute, set to OK here so it counts as accepted. An
    // Update reply has none.
    if (std::string(st.element) == "Commit") fields.commit_result = "OK";
    fields.version = ++version;
    fields.tree = tree_text(st.titles);
    Core_Common::soap_client_received_t received;
    received.payload = crafted_reply(fields);
    // operation is set to match the reply element, Sync for a Commit and Update for an Update.
    c.operation = std::string(st.element) == "Commit" ? ClientOperation::Sync : ClientOperation::Update;
    c.sync_sent_update = false;
    c.on_soap_received(received);
    EXPECT_FALSE(c.cache_write_failed);
    EXPECT_TRUE(c.adopted_tree_text.empty()) << "the reply's text is let go once the cache holds it";
    const BookmarkSnapshot saved = reload();
    EXPECT_EQ(saved.version, version);
    EXPECT_EQ(menu_titles(saved.tree), st.titles);
  }
  // The tree is changed directly rather than through a reply. The reload must show the new titles,
  // which proves save_snapshot printed the tree again.
  c.snapshot.tree = tree_of({"changed later"});
  c.snapshot.version = ++version;
  ASSERT_TRUE(c.save_snapshot());
  const BookmarkSnapshot saved = reload();
  EXPECT_EQ(saved.version, version);
  EXPECT_EQ(menu_titles(saved.tree), std::vector<std::string>{"changed later"});
}

TEST_F(CacheTest, BelongsToOneUserAndPassword) {
  RavenquillClient writer;
  fill(writer, L"Alice", L"secret", 3);
  ASSERT_TRUE(writer.save_snapshot());
  const std::pair<std::wstring, std::wstring> others[] = {
      {L"Bob", L"secret"}, {L"Alice", L"other"}, {L"alice", L"secret"}, {L"Alice", L""}, {L"Alice ", L"secret"}};
  for (const auto& [user, pw] : others) {
    RavenquillClient reader;
    EXPECT_FALSE(reader.set_user(user, pw)) << Core_Common::wide_to_utf8(user);
    EXPECT_FALSE(reader.signed_in);
    // A version of -1 and an empty tree are what a client holds when nothing was loaded.
    EXPECT_EQ(reader.snapshot.version, -1);
    EXPECT_TRUE(reader.snapshot.tree.empty());
  }
}

// The same name on another service is another account: neither its cache nor its notes are taken,
// and coming back to the first service finds them again. Files written before the service was
// recorded stay in use.
TEST_F(CacheTest, BelongsToOneService) {
  {
    RavenquillClient writer;
    writer.soap_pool().set_servlet_host("first.example", 8080);
    fill(writer, L"Alice", L"secret", 4);
    ASSERT_TRUE(writer.save_snapshot());
    ASSERT_TRUE(writer.save_notes("notes on the first service"));
  }
  RavenquillClient reader;
  // Here the host string carries its own port, and the second argument is the default port.
  reader.soap_pool().set_servlet_host("second.example:8080", 8080);
  EXPECT_FALSE(reader.set_user(L"Alice", L"secret"));
  EXPECT_FALSE(reader.signed_in);
  std::string notes = "stale";
  reader.load_notes(notes);
  EXPECT_EQ(notes, "");
  reader.soap_pool().set_servlet_host("first.example:9000", 8080);  // another port, another service
  EXPECT_FALSE(reader.set_user(L"Alice", L"secret"));

  reader.soap_pool().set_servlet_host("first.example", 8080);
  ASSERT_TRUE(reader.set_user(L"Alice", L"secret"));
  EXPECT_EQ(reader.snapshot.version, 4);
  reader.load_notes(notes);
  EXPECT_EQ(notes, "notes on the first service");

  // Without the record of services (files of an earlier version), the files are used.
  ASSERT_TRUE(fs::remove(dir.file("ravenquill.services")));
  reader.soap_pool().set_servlet_host("second.example", 8080);
  EXPECT_TRUE(reader.set_user(L"Alice", L"secret"));
  reader.load_notes(notes);
  EXPECT_EQ(notes, "notes on the first service");
}

TEST_F(CacheTest, DamagedFilesAreNotUsed) {
  RavenquillClient writer;
  fill(writer, L"Alice", L"secret", 3);
  ASSERT_TRUE(writer.save_snapshot());
  // The damaged copies are the good file with its last byte cut, its first byte dropped, the same
  // length in 'x', and empty. Every one must be refused.
  const std::string good = read_bytes(cache_path());
  const std::vector<std::string> damaged = {
      good.substr(0, good.size() - 1),  // one byte cut
      good.substr(1),
      std::string(good.size(), 'x'),
      "",
  };
  for (const std::string& bytes : damaged) {
    // The cache is overwritten in place for each case before a fresh client tries to load it.
    std::ofstream(cache_path(), std::ios::binary | std::ios::trunc) << bytes;
    RavenquillClient reader;
    EXPECT_FALSE(reader.set_user(L"Alice", L"secret")) << bytes.size();
    EXPECT_FALSE(reader.signed_in);
  }
}

TEST_F(CacheTest, EmptyTreeIsNeverWritten) {
  RavenquillClient c;
  fill(c, L"Alice", L"secret", 3);
  ASSERT_TRUE(c.save_snapshot());
  const std::string before = read_bytes(cache_path());
  c.snapshot.tree = Core_Bookmarks::BookmarkNode();
  c.snapshot.version = 99;
  // save_snapshot refuses an empty tree and leaves the file as it was. Version 99 never reaches
  // the disk, so the reload still finds 3.
  EXPECT_FALSE(c.save_snapshot());
  EXPECT_EQ(read_bytes(cache_path()), before);
  RavenquillClient reader;
  ASSERT_TRUE(reader.set_user(L"Alice", L"secret"));
  EXPECT_EQ(reader.snapshot.version, 3);
}

TEST_F(CacheTest, NoDataFolderNoFile) {
  RavenquillClient c;
  fill(c, L"Alice", L"secret", 3);
  // The folder does not exist, and the save does not create it. An empty data_folder fails the
  // same way.
  data_folder = Core_Common::utf8_to_wide(dir.file("missing"));
  EXPECT_FALSE(c.save_snapshot());
  EXPECT_FALSE(c.load_snapshot());
  data_folder.clear();
  EXPECT_FALSE(c.save_snapshot());
}

TEST_F(CacheTest, FilesAreReplacedAtomicallyAndOwnerOnly) {
  RavenquillClient c;
  fill(c, L"Alice", L"secret", 3);
  ASSERT_TRUE(c.save_snapshot());
  c.save_notes("notes");
  struct stat first, notes;
  ASSERT_EQ(::stat(cache_path().c_str(), &first), 0);
  ASSERT_EQ(::stat(notes_path().c_str(), &notes), 0);
  // Both files must have mode 0600: read and write for the owner, nothing for group or others.
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  EXPECT_EQ(notes.st_mode & 0777, 0600u);
  c.snapshot.version = 4;
  ASSERT_TRUE(c.save_snapshot());
  struct stat second;
  ASSERT_EQ(::stat(cache_path().c_str(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);  // a new file renamed over the old one, not rewritten in place
  EXPECT_EQ(second.st_mode & 0777, 0600u);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // The two entries are the cache and the notes file.
  EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

TEST_F(CacheTest, SignOutDeletesTheCache) {
  RavenquillClient c;
  fill(c, L"Alice", L"secret", 3);
  ASSERT_TRUE(c.save_snapshot());
  c.signed_in = true;
  // sign_out must delete the cache and reset the signed_in flag and the version. The set_user that
  // follows then has nothing to load.
  c.sign_out();
  EXPECT_FALSE(fs::exists(cache_path()));
  EXPECT_FALSE(c.signed_in);
  EXPECT_EQ(c.snapshot.version, -1);
  EXPECT_FALSE(c.set_user(L"Alice", L"secret"));
}

TEST_F(CacheTest, NotesBelongToTheirUser) {
  RavenquillClient c;
  c.set_user(L"Alice", L"pw");
  c.save_notes("note text for alice");
  std::string out = "stale";
  // The output starts as "stale" so the check also proves load_notes overwrites it.
  c.load_notes(out);
  EXPECT_EQ(out, "note text for alice");

  c.set_user(L"Bob", L"pw");
  out = "stale";
  c.load_notes(out);
  // Bob's key cannot read Alice's notes, and load_notes gives an empty string rather than keeping
  // the old value.
  EXPECT_EQ(out, "");  // another user's key

  c.set_user(L"Alice", L"pw");
  // Once the notes file is deleted, load_notes also gives an empty string.
  c.delete_notes();
  EXPECT_FALSE(fs::exists(notes_path()));
  c.load_notes(out);
  EXPECT_EQ(out, "");
}

TEST_F(CacheTest, EmptyNotesAreA26ByteFile) {
  RavenquillClient c;
  c.set_user(L"Alice", L"pw");
  c.save_notes("");
  // A note with no text still makes a 26-byte file, and it loads back as an empty string.
  EXPECT_EQ(fs::file_size(notes_path()), 26u);
  std::string out = "stale";
  c.load_notes(out);
  EXPECT_EQ(out, "");
}

// The file layout, read with other tools: AES-256-CFB by the openssl program, gzip by the gzip
// program, the document by xmllint, the content by base64.
TEST_F(CacheTest, LayoutReadsWithIndependentTools) {
  RavenquillClient c;
  fill(c, L"Alice", L"secret", 21);
  // Large enough that its text is encoded in several pieces, the last a part of one.
  std::vector<std::string> titles;
  // 4001 bookmarks make a tree text large enough to span several pieces when encoded.
  for (int i = 0; i < 4001; ++i) titles.push_back("bookmark number " + std::to_string(i));
  c.snapshot.tree = tree_of(titles);
  ASSERT_TRUE(c.save_snapshot());
  const std::string script = dir.file("decode.py");
  // The script decrypts and unpacks the cache with outside tools. It splits off the last 8 bytes
  // and hashes them with SHA-256, then XORs the two 16-byte halves to form the IV. It decrypts the
  // rest with AES-256-CFB, keyed by the SHA-256 of the cache key. Next it skips a header whose
  // length is the low 4 bits of the first byte plus 3, so a first byte of 0x05 skips 8 bytes.
  // Finally it gunzips the rest and checks the XML with xmllint.
  std::ofstream(script) << R"PY(
import base64, hashlib, subprocess, sys, re
data = open(sys.argv[1], 'rb').read()
key = hashlib.sha256(sys.argv[2].encode()).hexdigest()
d = hashlib.sha256(data[-8:]).digest()
iv = bytes(a ^ b for a, b in zip(d[:16], d[16:])).hex()
plain = subprocess.run(['openssl', 'enc', '-d', '-aes-256-cfb', '-K', key, '-iv', iv, '-nopad'],
                       input=data[:-8], capture_output=True, check=True).stdout
xml = subprocess.run(['gzip', '-dc'], input=plain[(plain[0] & 15) + 3:], capture_output=True, check=True).stdout
subprocess.run(['xmllint', '--noout', '-'], input=xml, check=True)
open(sys.argv[3], 'wb').write(xml)
text = xml.decode()
def field(name): return re.search('<%s>(.*?)</%s>' % (name, name), text, re.S).group(1)
tree = base64.b64decode(field('Content')).decode()
print(field('Username'), field('Password'), field('Version'), field('ClientType'), 'nodeset' in tree, text.startswith('<?xml'))
)PY";
  // The script takes three arguments: the cache file, the cache key from key_settings, and the
  // path where the decoded XML is written.
  const std::string cmd = "python3 " + script + " " + cache_path() + " '" + Core_Common::key_settings().cache_key + "' " +
                          dir.file("cache.xml");
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[512] = {0};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  // check=True makes any failing tool stop the script with an error, so a zero exit status means
  // every stage succeeded.
  ASSERT_EQ(::pclose(p), 0);
  // SHA-1 of "secret" as UTF-16LE, checked with: printf 's\0e\0c\0r\0e\0t\0' | sha1sum
  EXPECT_EQ(std::string(buf, n), "Alice 9a99487c6a7672bec616473f346643a7bcc1ea65 21 IE True True\n");
  // Byte for byte the document the element tree prints.
  Core_Common::xml_node_t doc(L"Ravenquill");
  Core_Common::xml_node_t* marks = doc.add_child(L"BookMarks");
  marks->set_child_text_wide(L"Username", L"Alice");
  marks->set_child_text_ansi(L"Password", "9a99487c6a7672bec616473f346643a7bcc1ea65");
  marks->set_child_text_int(L"Version", 21);
  marks->set_child_text_ansi(L"DateTime", c.snapshot.date);
  marks->set_child_text_ansi(L"ClientType", "IE");
  std::string tree_text, content, expected;
  Core_Bookmarks::to_xml_text(c.snapshot.tree, tree_text);
  Core_Common::base64_encode(content, tree_text.data(), tree_text.size());
  marks->add_child(L"Content")->set_text_utf8(content);
  doc.to_string(expected, false);
  EXPECT_EQ(read_bytes(dir.file("cache.xml")), expected);
}

TEST_F(CacheTest, AWriteThatFailsIsReportedAndLeavesNothingHalfWritten) {
  // Where the files should go stands a folder: renaming onto it fails, for root too.
  fs::create_directory(cache_path());
  fs::create_directory(notes_path());
  RavenquillClient c;
  fill(c, L"Alice", L"pw-123456", 3);
  EXPECT_FALSE(c.save_snapshot());
  // save_snapshot_logged reports the failure through cache_write_failed rather than through a
  // return value.
  c.save_snapshot_logged();
  EXPECT_TRUE(c.cache_write_failed);
  EXPECT_FALSE(c.save_notes("a note"));
  // No temporary file is left beside them, and nothing that loads.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // The only entries are the two directories, so no temporary file is left behind.
  EXPECT_EQ(entries, 2u);
  RavenquillClient again;
  EXPECT_FALSE(again.set_user(L"Alice", L"pw-123456"));
}

TEST_F(CacheTest, AnUnchangedStateIsNotWrittenAgain) {
  RavenquillClient c;
  fill(c, L"Alice", L"pw-123456", 3);
  ASSERT_TRUE(c.save_snapshot());
  struct stat before {};
  ASSERT_EQ(::stat(cache_path().c_str(), &before), 0);
  // The same inode after the second save shows the unchanged state was not written again.
  ASSERT_TRUE(c.save_snapshot());  // the same state: the file stays as it is
  struct stat after {};
  ASSERT_EQ(::stat(cache_path().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A new version makes the next save write a new file, which shows up as a new inode.
  c.snapshot.version = 4;  // a new state is written (atomically: a new file)
  ASSERT_TRUE(c.save_snapshot());
  ASSERT_EQ(::stat(cache_path().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
}
