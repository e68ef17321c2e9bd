#pragma once
// What a sync engine is doing or why it stopped, as every front end shows it.
namespace Core_Sync {

enum SyncState {
  NotSignedIn = 0,
  WaitingForSync = 1,
  Syncing = 2,
  SyncOk = 3,
  ServerError = 4,
  IncorrectPassword = 5,
  ClientOutOfDate = 6,
  ConnectionFailed = 7,
  BookmarkWritingFailed = 8,
  // A sync stopped before committing and waits for the user to allow it (mass deletion).
  WaitingForConfirmation = 9,
  // The edition's bookmarks (the favourites folder, the profile) could not be read; nothing was sent.
  BookmarkReadingFailed = 10
};

}  // namespace Core_Sync
