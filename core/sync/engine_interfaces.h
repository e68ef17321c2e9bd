#pragma once
// What a sync engine needs from the edition around it: where the bookmarks are read and written,
// the user's answers, the notices, texts and the log. Front ends implement these; the engine holds
// the rules.
#include <cstddef>
#include <string>
#include <unordered_set>

#include "core/bookmarks/bookmark_node.h"
#include "core/sync/deletion_guard.h"
#include "core/sync/sync_states.h"

namespace Core_Sync {

// Answers of the conflict question at a first sign-in whose bookmarks differ from the account.
enum MergeMode : int {
  MergeLocalToServer = 0,  // a union of both sides
  UseServerReplaceLocal = 1,
  UseLocalReplaceServer = 2,
  AbortSignIn = 3,
};

class InterfaceConflictQuestion {
public:
  virtual ~InterfaceConflictQuestion() = default;
  // Runs modally; returns a MergeMode.
  virtual int ask_merge_mode(const std::wstring& title) = 0;
};

class InterfaceErrorNotice {
public:
  virtual ~InterfaceErrorNotice() = default;
  virtual void show_error(const std::wstring& title, const std::wstring& text) = 0;
  // A sync waits for the user (allow or restore the deletions); a notice that can carry the two
  // answers offers them.
  virtual void show_held(const std::wstring& title, const std::wstring& text) { show_error(title, text); }
};

// Optional: what the engine is busy with, for a progress display (texts translated).
class InterfaceSyncProgress {
public:
  virtual ~InterfaceSyncProgress() = default;
  virtual void phase(const std::wstring& text) = 0;  // empty: done
};

struct Note {
  std::wstring content;
  std::wstring title;
  std::string id;
};

class NotesRefreshObserver {
public:
  virtual ~NotesRefreshObserver() = default;
  virtual void refresh() = 0;
};

// The result of writing a tree into the edition's bookmarks.
struct SourceWrite {
  bool complete = true;
  std::wstring failure;          // why not complete, for the log and the user
  size_t kept_user_changes = 0;  // items the user changed after the read the write is based on; left alone
};

// The edition's bookmarks (a favourites folder, a browser profile).
class BookmarkSource {
public:
  virtual ~BookmarkSource() = default;
  // The bookmarks as they are now, without the notes folder. `known` is the account's tree the
  // engine last saw: a part the source deliberately did not read is taken from it rather than read
  // as emptied. False with a failure text when they could not be read. With `same` (the caller
  // kept the tree of the previous read): when the bookmarks are exactly as that read found them,
  // *same is set and tree is left as it is.
  virtual bool read(const Core_Bookmarks::BookmarkNode& known, Core_Bookmarks::BookmarkNode& tree,
                    std::wstring& failure, bool* same = nullptr) = 0;
  // A read after an earlier one whose tree the caller kept (previous: the tree this source's last
  // successful read gave, as it gave it or normalized). Unless the source says otherwise in
  // result, it is a plain read (see above, with same). A source that reads only what changed
  // takes the other nodes out of previous as they are there (previous is spent: it may lose nodes
  // or be emptied, also when the read fails), sets result.partial and lists in result.fresh the
  // identities of the nodes it made itself.
  struct ReadResult {
    bool same = false;
    bool partial = false;
    std::unordered_set<std::string> fresh;
  };
  virtual bool read_since(const Core_Bookmarks::BookmarkNode& known, Core_Bookmarks::BookmarkNode& previous,
                          Core_Bookmarks::BookmarkNode& tree, std::wstring& failure, ReadResult& result) {
    (void)previous;
    result = ReadResult();
    return read(known, tree, failure, &result.same);
  }
  // Writes tree. It is based on the last read: what the user changed after it stays as it is.
  virtual SourceWrite write(const Core_Bookmarks::BookmarkNode& tree) = 0;
  // The same, told the tree the last read gave (as the source gave it or normalized): a source may
  // leave alone what tree holds as that read found it.
  virtual SourceWrite write_since(const Core_Bookmarks::BookmarkNode& tree, const Core_Bookmarks::BookmarkNode& last_read) {
    (void)last_read;
    return write(tree);
  }
  // What the last successful read saw, as bytes a later run of the program can take up again
  // (resume_read); false when the source keeps nothing of the kind.
  virtual bool save_read(std::string& out) const {
    (void)out;
    return false;
  }
  // Takes bytes save_read gave in an earlier run as what the last read saw: a read_since given the
  // tree that read gave then reads only what changed since. False when they do not apply (another
  // folder or profile, damaged bytes); nothing is taken then.
  virtual bool resume_read(const std::string& bytes) {
    (void)bytes;
    return false;
  }
  // Watching the user's changes (off while signed out and while the engine writes).
  virtual void pause_watching() {}
  virtual void resume_watching() {}
};

// Texts, the log and the published state.
class EngineHost {
public:
  virtual ~EngineHost() = default;
  // "Section|text" keys of the edition's catalogue.
  virtual std::wstring translate(const std::wstring& key) const = 0;
  virtual void log(const std::wstring& line) = 0;
  virtual void publish(SyncState state, bool signed_in, const std::wstring& detail) = 0;
  // A state in words, for the error notice.
  virtual std::wstring state_text(SyncState state) const = 0;
  // The title of the engine's notices.
  virtual std::wstring notice_title() const = 0;
  virtual DeletionGuard deletion_guard() const { return DeletionGuard(); }
};

}  // namespace Core_Sync
