#include <nlohmann/json.hpp>

#include "config.h"
#include "platform/paths.h"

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
  w.endObject();
}

bool readConfigMembers(const nlohmann::json& obj, Config& c) {
  return readMember(obj, "protocol", c.Protocol) && readMember(obj, "host", c.Host) &&
         readMember(obj, "port", c.Port) && readMember(obj, "token", c.Token) &&
         readMember(obj, "device", c.Device) && readMember(obj, "baud", c.Baud);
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

std::pair<Config, bool> ConfigStore::Load() {
  std::lock_guard lock(mu_);
  std::string text;
  // A settings file is a few hundred bytes; anything over the limit is not
  // one, and is treated like any other broken file.
  if (!platform::readWholeFile(path_, text, kConfigFileLimit)) return {defaultConfig(), false};
  std::optional<nlohmann::json> j = parseExactlyOne(text);
  if (!j || !j->is_object()) return {defaultConfig(), false};
  Config c;
  if (!readConfigMembers(*j, c)) return {defaultConfig(), false};
  if (!c.Validate().empty()) return {defaultConfig(), false};
  return {std::move(c), true};
}

std::string ConfigStore::Save(const Config& c) {
  std::lock_guard lock(mu_);
  if (std::string err = platform::createFolders(platform::parentFolder(path_)); !err.empty())
    return err;
  std::string text = configFileText(c);
  // A stray temporary file from an earlier failed save or a crash goes first.
  std::string tmp = path_ + ".tmp";
  platform::removeFile(tmp);
  std::string err = platform::writeNewFile(tmp, text);
  if (err.empty()) err = platform::replaceFile(tmp, path_);
  // The temporary file holds the token too: do not leave it lying about.
  if (!err.empty()) platform::removeFile(tmp);
  return err;
}

}  // namespace zelvar
