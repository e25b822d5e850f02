#pragma once
// The per-user settings folder and the few file operations that the settings
// store needs. Paths are UTF-8 text on every platform. Every operation that
// can fail answers an empty text on success, otherwise the operating system's
// error text.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvar::platform {

// The per-user configuration folder: %AppData% on Windows, $XDG_CONFIG_HOME
// or ~/.config on Linux, ~/Library/Application Support on macOS. Empty when it
// cannot be determined.
std::string userConfigDir();

// folder and name joined with the platform's separator.
std::string joinPath(const std::string& folder, const std::string& name);
// The folder part of path (empty when path names no folder).
std::string parentFolder(const std::string& path);

// Creates folder and any missing parents, with permissions 0755. An existing
// folder is fine.
std::string createFolders(const std::string& folder);

// What readWholeFile found; converts to true when the file was read.
struct fileRead {
  enum outcome { ok, missing, notRegular, tooLarge, failed };
  outcome what = ok;
  std::string error;  // failed: the operating system's error text
  explicit operator bool() const { return what == ok; }
};

// The whole content of a regular file of at most limit bytes into out. What
// is not a regular file (a FIFO, a device, a folder) is never read and never
// waited for: it is opened without blocking, if at all. A file longer than
// limit is not read either (one that grows while read: at most a little
// more than limit).
fileRead readWholeFile(const std::string& path, std::string& out, std::size_t limit);

// True when path itself is a folder (a symbolic link to one is not).
bool isFolderEntry(const std::string& path);

// Deletes a file.
std::string removeFile(const std::string& path);

// Creates a file that must not exist yet, readable and writable by its owner
// only (0600), writes data and flushes it to the disk before closing.
std::string writeNewFile(const std::string& path, std::string_view data);

// Renames from to to in one step, replacing an existing to, and makes the
// rename itself durable: after a crash either the old or the new file is
// there.
std::string replaceFile(const std::string& from, const std::string& to);

}  // namespace zelvar::platform
