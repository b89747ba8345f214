// Files on disk. Game paths are code-page bytes with '\' or '/' separators, relative to the
// working folder (the game folder) or absolute; the resolver turns them into UTF-8 paths and
// matches each folder and file name regardless of ASCII case (an exact match first), as a
// game made on Windows expects.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Resolves a game path to the UTF-8 path of an existing file or folder; 1 when found.
int files_resolve(const char* game_path, std::string& native);
// Resolves as far as the path exists and keeps the missing rest as given (for creating).
int files_resolve_for_create(const char* game_path, std::string& native);

struct FileStream;

// Opens an existing regular file for reading; null when it does not exist or cannot be read.
FileStream* files_open_read(const char* game_path);
// The same for a UTF-8 path on disk (no resolving).
FileStream* files_open_native(const char* native_path);
// Opens a file for writing and reading, empty. The bytes go to a temporary file in the same
// folder; files_close replaces the file with it (synced, then renamed) only when every
// write succeeded, so a failure or a crash leaves the previous file whole. The temporary is
// named ".ostrevan-" and six letters or digits and is locked while it is written; the
// temporaries that killed processes left in the folder are removed first.
FileStream* files_open_write(const char* game_path);
// Removes from a folder the temporaries of files_open_write that processes left when they
// were killed (regular files of this user with that name that nothing holds locked); 1, or
// 0 when the folder does not resolve.
int files_remove_leftovers(const char* game_path);
size_t files_read(FileStream* stream, void* buffer, size_t bytes);
size_t files_write(FileStream* stream, const void* buffer, size_t bytes);
// Origin 0 set, 1 current, 2 end. Returns 0, or -1.
int files_seek(FileStream* stream, int64_t offset, int origin);
int64_t files_tell(FileStream* stream);
// Size of the file in bytes, or -1.
int64_t files_size(FileStream* stream);
// Closes the stream (committing a write); 0, or -1 when a write stream could not be
// committed (the previous file then stays as it was).
int files_close(FileStream* stream);
// Called by files_close of a write with the temporary's path just before it is renamed
// into place (null: nothing is called); tests run other threads' work at that moment.
extern std::atomic<void (*)(const char*)> g_files_before_rename;

// Renames a file over its target (replacing it at once) and syncs the target's folder, so
// the rename outlives a crash; 1 or 0.
int files_rename_replace(const char* from_game_path, const char* to_game_path);
// Deletes a file (not a folder); 1 or 0.
int files_remove(const char* game_path);
// 1 when the path names an existing file or folder; '*' and '?' in the last component match
// any run of characters and any one character.
int files_find(const char* game_path);
// 1 when the path names an existing folder.
int files_is_folder(const char* game_path);
// Creates the folder and every missing parent; 1 when the folder exists afterwards.
int files_make_folders(const char* game_path);

// The last write, rename or folder creation of this thread that failed since
// files_failure_clear: the path on disk (in the game's code page) and the system's reason; 0
// when there was none.
void files_failure_clear();
int files_failure(std::string& path, std::string& reason);

struct FilesEntry {
  std::string name;         // in the game's code page
  std::string native_path;  // full UTF-8 path
  int is_folder;
};
// Lists a folder's entries sorted by name as Windows does (upper-cased names compared byte by
// byte; "." and ".." left out); 1, or 0 when the folder cannot be read.
int files_list(const char* game_path, std::vector<FilesEntry>& out);
// 1 when the UTF-8 path names a regular file (links followed); *executable (when given)
// receives 1 when any execute bit is set.
int files_is_regular(const char* native_path, int* executable);
// The absolute, symlink-free form of a UTF-8 path; 1 or 0.
int files_full_path(const char* native_path, std::string& out);
