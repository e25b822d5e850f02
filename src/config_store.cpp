#include <nlohmann/json.hpp>

#include "config.h"
#include "platform/paths.h"
#include "text.h"

namespace zelvar {

namespace {
constexpr const char* kFileName = "config.json";
constexpr const char* kAppFolder = "Zelvar GPS bridge";
}  // namespace

void writeConfigJSON(JsonWriter& w, const Config& c) {
  w.beginObject();
  w.member("protocol", c.Protocol);
  w.member("host", c.Host);
  w.member("port", c.Port);
  if (!c.Token.empty()) w.member("token", c.Token);
  if (c.Protocol == "serial") {
    w.member("device", c.Device);
    w.member("baud", c.Baud);
  }
  if (c.Backup) {
    w.key("backup");
    writeConfigJSON(w, *c.Backup);
  }
  w.endObject();
}

bool readConfigMembers(const nlohmann::json& obj, Config& c) {
  return readMember(obj, "protocol", c.Protocol) && readMember(obj, "host", c.Host) &&
         readMember(obj, "port", c.Port) && readMember(obj, "token", c.Token) &&
         readMember(obj, "device", c.Device) && readMember(obj, "baud", c.Baud);
}

bool readBackupMember(const nlohmann::json& obj, std::shared_ptr<const Config>& backup, bool& clearToken) {
  backup.reset();
  const nlohmann::json* m = findMember(obj, "backup");
  if (!m || m->is_null()) return true;
  if (!m->is_object()) return false;
  Config b;
  if (!readConfigMembers(*m, b) || !readMember(*m, "clear_token", clearToken)) return false;
  backup = std::make_shared<const Config>(std::move(b));
  return true;
}

std::string configFileText(const Config& c) {
  std::string out;
  JsonWriter w(out);
  w.setIndent(2);
  writeConfigJSON(w, c);
  return out;
}

std::unique_ptr<ConfigStore> newConfigStore(const std::string& folder) {
  if (!folder.empty()) return std::make_unique<ConfigStore>(platform::joinPath(folder, kFileName));
  // Without a user settings folder the current folder takes its place.
  std::string dir = platform::userConfigDir();
  const std::string base = dir.empty() ? std::string(".") : std::move(dir);
  return std::make_unique<ConfigStore>(
      platform::joinPath(platform::joinPath(base, kAppFolder), kFileName));
}

namespace {

// Why the file at path holds no usable settings, as the end of a sentence;
// empty when it does (c then holds them, validated) or when there is no file
// (missing is then set). A backup that cannot be used is dropped from c,
// with why in backupProblem.
std::string examine(const std::string& path, Config& c, bool& missing, std::string* backupProblem = nullptr) {
  missing = false;
  std::string text;
  platform::fileRead got = platform::readWholeFile(path, text, kConfigFileLimit);
  switch (got.what) {
    case platform::fileRead::ok: break;
    case platform::fileRead::missing: missing = true; return {};
    case platform::fileRead::notRegular: return "it is not a regular file";
    // A settings file is a few hundred bytes; anything over the limit is not
    // one.
    case platform::fileRead::tooLarge: return "it is larger than 1 MiB, far too large for a settings file";
    case platform::fileRead::failed: return withoutControls(got.error);
  }
  if (trimSpace(text).empty()) return "it is empty";
  // What a crash of the disk's file system often leaves behind.
  if (text.find('\0') != std::string::npos) return "it contains NUL bytes";
  std::optional<nlohmann::json> j = parseExactlyOne(text);
  if (!j) return "it is not valid JSON";
  if (!j->is_object()) return "it does not hold a JSON object";
  Config scratch;
  for (const char* name : {"protocol", "host", "token", "device"})
    if (!readMember(*j, name, scratch.Protocol)) return std::string("its \"") + name + "\" is not a text";
  for (const char* name : {"port", "baud"})
    if (!readMember(*j, name, scratch.Port)) return std::string("its \"") + name + "\" is not a valid number";
  Config read;
  if (!readConfigMembers(*j, read)) return "a member has the wrong type";
  if (std::string msg = read.Validate(); !msg.empty()) return msg;
  // The main input never goes with its backup: a backup that cannot be used
  // is left out.
  bool clearToken = false;
  std::string why;
  if (!readBackupMember(*j, read.Backup, clearToken))
    why = "Its \"backup\" member is not a settings object.";
  else
    why = read.ValidateBackup();
  if (!why.empty()) {
    read.Backup.reset();
    if (backupProblem)
      *backupProblem = "The backup GPS in the settings file " + withoutControls(path) +
                       " is left out; the main input runs as saved. " + why;
  }
  c = std::move(read);
  return {};
}

// The whole message for a file that holds no usable settings.
std::string problemText(const std::string& path, std::string_view reason) {
  std::string out = "Could not read the settings file " + withoutControls(path) + ": ";
  out += reason;
  if (out.back() != '.') out += '.';
  out += " Saving new settings keeps it as ";
  out += kFileName;
  out += kUnreadableSuffix;
  out += '.';
  return out;
}

}  // namespace

std::string ConfigStore::folder() const {
  std::string dir = platform::parentFolder(path_);
  return dir.empty() ? std::string(".") : dir;
}

std::pair<Config, bool> ConfigStore::Load(std::string* problem, std::string* backupProblem) {
  std::lock_guard lock(mu_);
  Config c;
  bool missing = false;
  if (backupProblem) backupProblem->clear();
  std::string why = examine(path_, c, missing, backupProblem);
  if (problem) *problem = why.empty() ? std::string() : problemText(path_, why);
  if (missing || !why.empty()) return {defaultConfig(), false};
  return {std::move(c), true};
}

std::string ConfigStore::Save(const Config& c, bool* kept) {
  std::lock_guard lock(mu_);
  if (kept) *kept = false;
  if (std::string err = platform::createFolders(platform::parentFolder(path_)); !err.empty())
    return err;
  std::string text = configFileText(c);
  // A stray temporary file from an earlier failed save or a crash goes first.
  std::string tmp = path_ + ".tmp";
  platform::removeFile(tmp);
  std::string err = platform::writeNewFile(tmp, text);
  // A file that holds no usable settings is kept aside rather than replaced
  // (a folder of that name is left alone: the rename below then fails). The
  // rename moves a symbolic link itself, never what it points to.
  if (err.empty()) {
    Config old;
    bool missing = false;
    if (!examine(path_, old, missing).empty() && !platform::isFolderEntry(path_)) {
      err = platform::replaceFile(path_, path_ + kUnreadableSuffix);
      if (err.empty() && kept) *kept = true;
    }
  }
  if (err.empty()) err = platform::replaceFile(tmp, path_);
  // The temporary file holds the token too: do not leave it lying about.
  if (!err.empty()) platform::removeFile(tmp);
  return err;
}

}  // namespace zelvar
