#include "platform/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/utf16_windows.h"

#include <cstdlib>
#include <vector>

// Every error text of the Boost and Asio calls must come as UTF-8 too.
#ifndef BOOST_SYSTEM_USE_UTF8
#error "the Windows build defines BOOST_SYSTEM_USE_UTF8"
#endif

namespace zelvar::platform {

namespace {

std::string errText(DWORD err) { return osErrorText(err); }

bool isSep(char c) { return c == '/' || c == '\\'; }

bool isDir(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Length of the root of a path, which cannot be created: "C:", "C:\",
// "\", "\\server\share\", "\\?\C:\" or "\\?\UNC\server\share\".
std::size_t rootLength(const std::string& p) {
  auto skipParts = [&](std::size_t i, int parts) {
    for (; parts > 0 && i < p.size(); --parts) {
      while (i < p.size() && !isSep(p[i])) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  };
  auto drive = [&](std::size_t i) -> std::size_t {
    if (p.size() >= i + 2 && p[i + 1] == ':') return (p.size() >= i + 3 && isSep(p[i + 2])) ? i + 3 : i + 2;
    return 0;
  };
  if (p.size() >= 4 && isSep(p[0]) && isSep(p[1]) && (p[2] == '?' || p[2] == '.') && isSep(p[3])) {
    if (std::size_t d = drive(4)) return d;
    return skipParts(4, 3);  // UNC\server\share
  }
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) return skipParts(2, 2);
  if (std::size_t d = drive(0)) return d;
  if (!p.empty() && isSep(p[0])) return 1;
  return 0;
}

}  // namespace

std::string userConfigDir() {
  // The AppData variable names the roaming application data folder; the
  // shell's known folder is asked when it is not set.
  if (const wchar_t* v = _wgetenv(L"APPDATA"); v && *v) return narrow(v);
  PWSTR p = nullptr;
  std::string dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &p)) && p) dir = narrow(p);
  CoTaskMemFree(p);
  return dir;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (isSep(folder.back()) || (folder.size() == 2 && folder[1] == ':')) return folder + name;
  return folder + "\\" + name;
}

std::string parentFolder(const std::string& path) {
  std::size_t root = rootLength(path);
  auto i = path.find_last_of("/\\");
  if (i == std::string::npos || i < root) return path.substr(0, root);
  auto j = path.find_last_not_of("/\\", i);
  if (j == std::string::npos || j < root) return path.substr(0, root);
  return path.substr(0, j + 1);
}

std::string createFolders(const std::string& folder) {
  if (folder.empty() || isDir(widen(folder))) return {};
  // Permissions come from the parent folder's access list on Windows; the
  // user's application data folder is private to the user.
  std::size_t pos = rootLength(folder);
  while (pos <= folder.size()) {
    std::size_t next = folder.find_first_of("/\\", pos);
    if (next == std::string::npos) next = folder.size();
    if (next > pos) {
      std::wstring part = widen(folder.substr(0, next));
      if (!CreateDirectoryW(part.c_str(), nullptr)) {
        DWORD err = GetLastError();
        if (err != ERROR_ALREADY_EXISTS) return errText(err);
        if (!isDir(part)) return errText(ERROR_DIRECTORY);
      }
    }
    pos = next + 1;
  }
  return {};
}

fileRead readWholeFile(const std::string& path, std::string& out, std::size_t limit) {
  out.clear();
  auto failed = [](DWORD err) {
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return fileRead{fileRead::missing, {}};
    return fileRead{fileRead::failed, errText(err)};
  };
  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS: it is looked at
  // first. Opening a pipe or a device never waits; what was opened must be a
  // file on a disk.
  std::wstring wide = widen(path);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return failed(GetLastError());
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {fileRead::notRegular, {}};
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(GetLastError());
  LARGE_INTEGER size{};
  fileRead result;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    result = {fileRead::notRegular, {}};
  } else if (!GetFileSizeEx(h, &size)) {
    result = failed(GetLastError());
  } else if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > limit) {
    result = {fileRead::tooLarge, {}};
  } else {
    char buf[8192];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
        result = failed(GetLastError());
        break;
      }
      if (n == 0) break;
      out.append(buf, n);
      if (out.size() > limit) {
        result = {fileRead::tooLarge, {}};
        break;
      }
    }
  }
  CloseHandle(h);
  if (!result) out.clear();
  return result;
}

bool isFolderEntry(const std::string& path) {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

std::string removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return errText(GetLastError());
  return {};
}

std::string writeNewFile(const std::string& path, std::string_view data) {
  // CREATE_NEW: never write through a file that someone left at this name.
  // The new file takes the access list of its folder (private to the user in
  // the application data folder).
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errText(GetLastError());
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(h, p, chunk, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return errText(err);
    }
    p += n;
    left -= n;
  }
  // The content must be on the disk before the rename makes it the file.
  if (!FlushFileBuffers(h)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return errText(err);
  }
  if (!CloseHandle(h)) return errText(GetLastError());
  return {};
}

std::string replaceFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return errText(GetLastError());
  return {};
}

}  // namespace zelvar::platform
